// Child processes. Every program that qor starts goes through this wrapper.
//
// A program is started directly from its argument words: argv[0] is the
// program, the other words are its arguments, and no shell is involved, so
// nothing in a word is interpreted (no pipes, redirection, variables or
// globbing). An argv[0] without a '/' is looked up in the directories of the
// PATH environment variable; one with a '/' is used as a path, relative to the
// working directory.
//
// The child inherits the environment, less the variables of
// kSecretVariables, and the working directory. Its standard input, output
// and error are the null device, and it gets no other descriptor of this
// process: descriptors 3 and up are closed in the child whatever their
// close-on-exec flag. The child starts with an empty signal
// mask and every signal at its default action.
//
// Descriptors opened elsewhere in the program must still be close-on-exec
// (O_CLOEXEC, SOCK_CLOEXEC, pipe2/accept4 with the flag): this wrapper covers
// its own children, not a program that some library might start.
//
// Every function is thread-safe and may run at the same time on any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace qor {

// The environment variables through which qor is given its secrets (the
// machine key, the configurator's password and token, the update
// account's password and key). The programs qor starts, such as the
// commands run after a transfer, never see them.
inline constexpr std::array<std::string_view, 5> kSecretVariables = {
    "QOR_MACHINE_KEY", "QOR_CONFIGURATOR_PASSWORD", "QOR_CONFIGURATOR_TOKEN",
    "QOR_UPDATE_PASSWORD", "QOR_UPDATE_KEY",
};

// How a waited-for child ended.
struct ExitStatus {
  bool exited = true;  // false when a signal ended it
  int code = 0;        // exit code; meaningful when exited
  int signal = 0;      // signal number; meaningful when !exited

  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// Starts argv and waits for it to end, without a time limit. Returns how it
// ended, or an error when it could not be started: argv empty or argv[0]
// empty ("no program to start"), a word holding a NUL byte, a program that
// is not found or not executable ("unable to start {name}: <reason>").
// A non-zero exit or a signal is not an error here; see ExitStatus.
Result<ExitStatus> RunProcess(const std::vector<std::string>& argv);

// As RunProcess, but the program gets at most timeout to end: one still
// running then is killed (SIGKILL) and collected, and the error is
// "{name} did not end within <n> s" (or "<n> ms").
Result<ExitStatus> RunProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts argv as RunProcess does, in a new process group whose id is the
// child's pid (so that the child and whatever it starts can be signalled
// together), and returns that pid at once. The caller must collect the child
// with CollectProcess; until then its pid and group id stay its own.
Result<pid_t> StartProcessGroup(const std::vector<std::string>& argv);

// Waits up to limit (no limit when limit is negative) for the child pid
// (one of this process's children) to end, without collecting it: true once it
// has ended, false when it still runs after limit.
bool AwaitProcessEnd(pid_t pid, std::chrono::milliseconds limit);

// Collects the child pid, started by StartProcessGroup, waiting for it
// without a time limit; how it ended.
Result<ExitStatus> CollectProcess(pid_t pid);

// Starts argv and returns its process id at once, with the same start errors
// as RunProcess. The child is never waited for by the caller: a reaper
// thread of this module collects it when it ends, so no ended child stays
// in the process table. The caller must not wait for the returned pid.
Result<pid_t> StartProcess(const std::vector<std::string>& argv);

}  // namespace qor

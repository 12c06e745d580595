// Post-transfer commands: the two command lines that a send or receive
// folder runs after every transfer, and the word splitter that they share
// with the batch file.
//
// A command line is split into words first and the placeholders are filled
// in afterwards, inside each word, so a value (a file name chosen by a
// server, for instance) always stays within the one argument where its
// placeholder stood: blanks or quotes in a value never make more arguments.
// The program is started directly, without a shell (core/process.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/timeutil.h"
#include "transfer/transfer.h"

namespace qor {

// The words of a command line, possibly none. Outside quotes, blanks and
// tabs separate words (runs of them make no empty words). A single or a
// double quote opens a quoted part that continues the current word; inside
// it every character, blanks and the other kind of quote included, is
// ordinary; its closing quote ends the word, which is kept even when empty
// ("x''y" gives "x" and "y"; "''" gives one empty word). A quote still open
// at the end keeps the rest of the line in the last word. There is no escape
// character. A byte that is not valid UTF-8 becomes U+FFFD.
std::vector<std::string> Tokens(std::string_view s);

// The values of the thirteen placeholders for one transfer. Times are shown
// with kDateTimeLayout in the zone they carry; the zero time shows as
// "01/01/0001 00:00:00".
struct CommandValues {
  std::string Path;        // "$Path": the application folder
  std::string Local;       // "$Local": local file path
  std::string Remote;      // "$Remote": remote file path
  int64_t Process = 0;     // "$Process": process number of the job
  int64_t TransferID = 0;  // "$TransferID": number of the transfer in its job
  std::string Mode;        // "$Mode": the transfer mode's text
  std::string Mailbox;     // "$Mailbox": the mailbox's name
  std::string User;        // "$User": the mailbox's user
  Time Started;            // "$Started"
  Time Ended;              // "$Ended"
  Time ChangedTime;        // "$ChangedTime": modification time when listed
  int Status = 0;          // "$Status": 0 success, 1 failure
  int64_t Size = 0;        // "$Size": bytes when listed
};

// command with its placeholders replaced in one left-to-right pass: at each
// "$" the placeholders are tried in the order of CommandValues (exact case),
// and an inserted value is never scanned again, so "$Mode" inside a local
// path stays as it is. Gives the text that the messages show.
std::string ParseCommands(std::string_view command, const CommandValues& values);

// The program and its arguments for command: Tokens(command), then
// ParseCommands on each word. Every word of the line stays exactly one
// argument whatever the values hold; an empty value gives an empty
// argument.
std::vector<std::string> CommandWords(std::string_view command, const CommandValues& values);

// The placeholder values of t: its fixed fields, its start, end and status
// (read under its mutex), its mailbox's Name and User (read under the
// records lock; empty without a mailbox) and appPath.
CommandValues CommandValuesOf(const Transfer& t);

// ParseCommands(command, CommandValuesOf(t)).
std::string ParseCommands(std::string_view command, const Transfer& t);

// How long a synchronous command runs before a warning says that it is
// still running (once per command; it is waited for all the same).
inline constexpr std::chrono::minutes kSyncCommandWarning{10};

// For tests only: the time after which that warning comes, from now on.
void SetSyncCommandWarningForTesting(std::chrono::milliseconds after);

// The post-transfer step of the ended transfer t, run by its agent on the
// agent's thread: starts the words of t.RunAsync without waiting for them,
// then runs the words of t.RunSync to their end (no time limit), in a
// process group of its own; an empty line is skipped. Each event is added to
// t's messages and logged with the prefix "[ProcessID-TransferID] [mailbox
// name]": starts as information, failures (a program that cannot be
// started, a non-zero exit code, an end by a signal) as warnings, which do
// not count toward the exit status, and so is a synchronous command that
// still runs after kSyncCommandWarning. After StopSyncCommands the
// synchronous command is not started: a warning says so. The transfer's
// status is never changed. The caller holds no lock; this takes t's mutex,
// the records lock and the lock of the running commands only briefly and
// none while a command runs.
void RunTransferCommands(Transfer& t);

// RunTransferCommands(t), unless t's commands were claimed already
// (Transfer::ClaimCommands): they run once, whoever asks first.
void RunTransferCommandsOnce(Transfer& t);

// For the end of a stop, once the running transfers had their time: no
// synchronous command starts any more, and each one still running gets
// SIGTERM to its process group, with a warning that names it. Thread-safe;
// a second call only ends what started meanwhile.
void StopSyncCommands();

}  // namespace qor

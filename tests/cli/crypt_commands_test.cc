/*
 * Runs the built program's encryptfile, decryptfile and encrypt commands through RunQor and checks
 * their exit status, standard output and the files they leave. A file goes through encryptfile and
 * then decryptfile under the same key and must come back byte for byte. A failed run must leave
 * the output path as it was, with no temporary file beside it. encrypt prints a stored form that
 * Decrypt with MachineKey turns back into the text. The last test drives encrypt through a
 * pseudo-terminal to check the prompt, that the typed text is not echoed, and that echo returns
 * after a normal end and after SIGTERM.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypt.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

// The explicit length of 28 takes the 27 written characters plus the literal's closing NUL.
// Without it the string would stop at the embedded NUL. CRLF, LF, NUL and 0xff bytes together show
// that the round trip keeps every byte as it is.
const std::string kPlain = std::string("line one\r\nline two\n\0binary\xff", 28);

TEST(CryptCommandsTest, EncryptFileExpandsPathAndDecryptFileRestores) {
  TempDir app;
  WriteFile(app.Join("plain.txt"), kPlain);
  // encryptfile expands "$Path" to the app folder, so "$Path/plain.enc" is written as
  // app.Join("plain.enc").
  auto enc = RunQor(app.path(), {"encryptfile", "-in", "$Path/plain.txt", "-out", "$Path/plain.enc", "-key", "k1"});
  EXPECT_EQ(enc.status, 0) << enc.out;
  std::string file = ReadFile(app.Join("plain.enc"));
  // Encryption adds a fixed 56 bytes whatever the input size, and the file starts with the 8-byte
  // header checked next.
  ASSERT_EQ(file.size(), kPlain.size() + 56);
  EXPECT_EQ(file.substr(0, 8), std::string("\0ZCrypt1", 8));
  struct stat st;
  ASSERT_EQ(stat(app.Join("plain.enc").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The output is created with mode 0755 minus the process umask; for example, with umask 022 the
  // mode stays 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // "-key=k1" is the one-argument spelling of "-key k1".
  auto dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("plain.enc"), "-out", app.Join("back.txt"),
                                 "-key=k1"});
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(ReadFile(app.Join("back.txt")), kPlain);

  // decryptfile takes "$Path" literally: here it names a missing folder.
  auto literal = RunQor(app.path(), {"decryptfile", "-in", "$Path/plain.enc", "-out", "$Path/back2.txt"});
  EXPECT_EQ(literal.status, 1);
  EXPECT_EQ(literal.out, "open $Path/plain.enc: No such file or directory\n");
}

TEST(CryptCommandsTest, InputMayBeAPipe) {
  TempDir app;
  // A little over 3 MiB, fed through a pipe, so the program cannot learn the input's length before
  // it has read it all.
  std::string big(3 * 1048576 + 5, 'x');
  auto enc = RunQor(app.path(), {"encryptfile", "-in", "/dev/stdin", "-out", app.Join("a.enc"), "-key", "k"}, big);
  EXPECT_EQ(enc.status, 0) << enc.out;
  auto dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("b"), "-key", "k"});
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_TRUE(ReadFile(app.Join("b")) == big);
}

// "-key -" takes the key from one line of standard input, so that it never
// stands on the command line; its line end is not part of it.
TEST(CryptCommandsTest, KeyFromStandardInput) {
  TempDir app;
  WriteFile(app.Join("a"), kPlain);
  // Only the first of the two input lines is the key, and its "\r\n" is dropped.
  auto enc = RunQor(app.path(), {"encryptfile", "-in", app.Join("a"), "-out", app.Join("a.enc"), "-key", "-"},
                    "key from input\r\nnext line\n");
  EXPECT_EQ(enc.status, 0) << enc.out << enc.err;
  // Decrypting with the bare text "key from input" proves that neither the CR nor the second line
  // became part of the key.
  auto dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("b"), "-key",
                                 "key from input"});
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_TRUE(ReadFile(app.Join("b")) == kPlain);
  // A last line without its line end counts as well.
  dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("c"), "-key=-"},
               "key from input");
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_TRUE(ReadFile(app.Join("c")) == kPlain);
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator yields entries in no set order, so the names are sorted before they are
  // compared.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CryptCommandsTest, FailedRunLeavesNoOutputAndExistingOutputAsItWas) {
  TempDir app;
  WriteFile(app.Join("a"), kPlain);
  ASSERT_EQ(RunQor(app.path(), {"encryptfile", "-in", app.Join("a"), "-out", app.Join("a.enc"), "-key", "k"}).status,
            0);
  std::string good = ReadFile(app.Join("a.enc"));
  std::string altered = good;
  // Flipping one bit of byte 30, past the 8-byte header, must fail with the same message as a
  // wrong key.
  altered[30] ^= 0x20;
  TempDir files;
  WriteFile(files.Join("a.enc"), good);
  WriteFile(files.Join("altered.enc"), altered);
  // 40 bytes is less than the 56-byte overhead, so the file is rejected as invalid before any key
  // check.
  WriteFile(files.Join("short.enc"), good.substr(0, 40));
  std::filesystem::create_directory(files.Join("folder"));
  const std::string mismatch = ": the key does not match the one it was encrypted with, or the file was altered\n";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"wrong key", {"decryptfile", "-in", files.Join("a.enc"), "-key", "other"},
       "Unable to decrypt {" + files.Join("a.enc") + "}" + mismatch},
      {"altered body", {"decryptfile", "-in", files.Join("altered.enc"), "-key", "k"},
       "Unable to decrypt {" + files.Join("altered.enc") + "}" + mismatch},
      {"40-byte file", {"decryptfile", "-in", files.Join("short.enc"), "-key", "k"}, "crypt: invalid file\n"},
      // A folder opens for reading and fails at the first read.
      {"unreadable input", {"encryptfile", "-in", files.Join("folder"), "-key", "k"},
       "read " + files.Join("folder") + ": Is a directory\n"},
  };
  // Every case runs twice: once with no output file, and once over an existing output that must
  // keep its content.
  for (const bool existing : {false, true}) {
    for (const Case& c : cases) {
      // A new folder per run, so Names sees only what this run left behind.
      TempDir out_dir;
      const std::string out = out_dir.Join("out");
      if (existing) WriteFile(out, "previous content");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-out", out});
      auto r = RunQor(app.path(), args);
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, c.out) << c.what;
      // Nothing written, nothing left under a temporary name.
      EXPECT_EQ(Names(out_dir.path()), existing ? std::vector<std::string>{"out"} : std::vector<std::string>{})
          << c.what;
      if (existing) {
        EXPECT_EQ(ReadFile(out), "previous content") << c.what;
      }
    }
  }
}

// A complete run replaces an existing output in place and keeps its mode;
// through a link the linked file is replaced and the link stays.
TEST(CryptCommandsTest, CompleteRunReplacesExistingOutput) {
  TempDir app;
  WriteFile(app.Join("a"), kPlain);
  WriteFile(app.Join("old"), "previous content");
  // The target keeps mode 0640 and is reached only through the link, so the test can show that the
  // replacement writes through the link and keeps the mode.
  ASSERT_EQ(chmod(app.Join("old").c_str(), 0640), 0);
  ASSERT_EQ(symlink(app.Join("old").c_str(), app.Join("link").c_str()), 0);
  ASSERT_EQ(RunQor(app.path(), {"encryptfile", "-in", app.Join("a"), "-out", app.Join("a.enc"), "-key", "k"}).status,
            0);
  auto r = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("link"), "-key", "k"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(app.Join("old")) == kPlain);
  struct stat st;
  // lstat looks at the link itself: it must still be a symbolic link, not a regular file put in
  // its place.
  ASSERT_EQ(lstat(app.Join("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(app.Join("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CryptCommandsTest, RefusedCommands) {
  TempDir app;
  WriteFile(app.Join("a"), "content");
  symlink(app.Join("a").c_str(), app.Join("link").c_str());
  const std::string a = app.Join("a");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string input = "";  // standard input; empty: it ends at once
  };
  // Status 1 is a refusal with its message on standard output; status 2 is an argument error that
  // prints nothing there. The same "-key -" gives 1 when the input holds an empty line and 2 when
  // the input ends at once.
  const Case cases[] = {
      {{"encryptfile", "-out", "x"}, 1, "Input file not provided\n"},
      {{"encryptfile", "-in", a}, 1, "Output file not provided\n"},
      {{"decryptfile", "-out", "x"}, 1, "Input file not provided\n"},
      {{"decryptfile", "-in", a}, 1, "Output file not provided\n"},
      // Encrypted under the empty key, a file would be protected by
      // nothing.
      {{"encryptfile", "-in", a, "-out", app.Join("x")}, 1,
       "Key not provided (-key KEY, or -key - to read it from standard input)\n"},
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-key", ""}, 1,
       "Key not provided (-key KEY, or -key - to read it from standard input)\n"},
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-key", "-"}, 1,
       "Key not provided (-key KEY, or -key - to read it from standard input)\n", "\n"},
      {{"encryptfile", "-in", app.Join("missing"), "-out", app.Join("x"), "-key", "k"}, 1,
       "open " + app.Join("missing") + ": No such file or directory\n"},
      // The output would truncate the input before it is read.
      {{"encryptfile", "-in", a, "-out", a, "-key", "k"}, 1, "Input and output are the same file\n"},
      {{"encryptfile", "-in", "$Path/a", "-out", app.Join("link"), "-key", "k"}, 1,
       "Input and output are the same file\n"},
      {{"decryptfile", "-in", app.Join("link"), "-out", a}, 1, "Input and output are the same file\n"},
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-bogus"}, 2, ""},
      // Standard input ended before a key: no file is made.
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-key", "-"}, 2, ""},
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-key", "k", "extra"}, 2, ""},
      {{"encrypt"}, 1, "Text to encrypt not provided\n"},
      {{"encrypt", "-"}, 1, "No value of the text on standard input: the input ended\n"},
      // A second word would have been dropped: a text with blanks is quoted.
      {{"encrypt", "pass", "word"}, 2, ""},
  };
  for (const Case& c : cases) {
    auto r = RunQor(app.path(), c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
  }
  // None of the refusals touched the input file or created "x".
  EXPECT_EQ(ReadFile(a), "content");
  EXPECT_FALSE(Exists(app.Join("x")));
}

TEST(CryptCommandsTest, EncryptPrintsStoredSecretForm) {
  TempDir app;
  // The texts include an empty one, one with a trailing blank, and "-", which needs "--" so it is
  // not read as an option.
  for (const std::string text : {"", "pass word ", "p@ss", "-"}) {
    // From the command line ("--" before a text that begins with a dash),
    // and from standard input, which the terminal would not echo.
    auto first = RunQor(app.path(), {"encrypt", "--", text});
    // The same text is read from standard input, with its line end removed.
    auto second = RunQor(app.path(), {"encrypt", "-"}, text + "\n");
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(first.status, 0);
    ASSERT_EQ(first.out.back(), '\n');
    std::string stored = first.out.substr(0, first.out.size() - 1);
    // The stored form holds 28 bytes plus the text, written four characters per started group of
    // three bytes. For example, "p@ss" gives 4 * ((28 + 4 + 2) / 3) = 44 characters.
    EXPECT_EQ(stored.size(), 4 * ((28 + text.size() + 2) / 3)) << text;
    // Two encryptions of the same text must differ.
    EXPECT_NE(first.out, second.out) << text;
    auto back = Decrypt(stored, MachineKey());
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, text);
  }
}

// From a terminal the value is asked for and not echoed, and the terminal
// echoes again once it is read.
TEST(CryptCommandsTest, EncryptAsksATerminalWithoutEcho) {
  TempDir app;
  const std::string link = app.Join("qor");
  // The program is run through a link named qor in the app folder, started directly with execl
  // rather than through RunQor.
  ASSERT_EQ(::symlink(QOR_BINARY, link.c_str()), 0);
  // Opens a pseudo-terminal pair: the test keeps the master side, and the child opens the slave
  // side named by ptsname.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  int output[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 then copies the write end onto
  // descriptor 1 without that flag, so standard output alone reaches the pipe.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);
    // Exit code 126 marks a failed open and 127 a failed exec, so a setup failure cannot look like
    // a normal program exit.
    if (tty < 0) _exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 2);
    ::dup2(output[1], 1);
    ::execl(link.c_str(), link.c_str(), "encrypt", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(output[1]);
  // What the terminal shows: the prompt, then (once the line is typed)
  // only its line end.
  std::string shown;
  // Each call waits at most 10 ms for terminal output and appends whatever arrives to shown.
  auto read_terminal = [&] {
    char buf[256];
    pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<size_t>(n));
    }
  };
  // The test types only after the prompt appears; typing earlier could be echoed before the
  // program turns echo off.
  ASSERT_TRUE(testing::WaitUntil([&] {
    read_terminal();
    return shown.find("(not shown): ") != std::string::npos;
  })) << shown;
  const std::string typed = "t0p secret\n";
  // Writing to the master side is what typing into the terminal does.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string printed;
  int status = 0;
  // Both the terminal and the pipe are drained on each pass until the child has exited.
  const bool ended = testing::WaitUntil([&] {
    read_terminal();
    pollfd p = {output[0], POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(output[0], buf, sizeof buf);
      if (n > 0) printed.append(buf, static_cast<size_t>(n));
    }
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
  // On a timeout the child is killed and reaped so the test does not leave a running process
  // behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end: " << shown;
  }
  // Output still in the pipe after the child exited is read until nothing is left.
  for (char buf[256]; ::poll(std::array<pollfd, 1>{{{output[0], POLLIN, 0}}}.data(), 1, 0) == 1;) {
    const ssize_t n = ::read(output[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The typed text must never appear on the terminal, so echo was off while the line was read.
  EXPECT_EQ(shown.find("t0p"), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("Value of the text (not shown): ", 0), 0u) << shown;
  // The last character, the line end, is dropped before decrypting.
  auto clear = Decrypt(printed.substr(0, printed.size() - 1), MachineKey());
  ASSERT_TRUE(clear.ok()) << printed;
  EXPECT_EQ(*clear, "t0p secret");
  // The terminal echoes again.
  auto echoes = [&terminal] {
    // O_NOCTTY keeps the test process from taking the terminal as its own controlling terminal
    // while it checks the ECHO flag.
    const int tty = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    const bool on = tty >= 0 && ::tcgetattr(tty, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    if (tty >= 0) ::close(tty);
    return on;
  };
  EXPECT_TRUE(echoes());
  ::close(output[0]);

  // Stopped by a signal while it waits for the line, it leaves the
  // terminal echoing too.
  const pid_t stopped = ::fork();
  ASSERT_GE(stopped, 0);
  if (stopped == 0) {
    // Whatever the test's own caller ignores.
    ::signal(SIGTERM, SIG_DFL);
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);
    if (tty < 0) _exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 2);
    ::execl(link.c_str(), link.c_str(), "encrypt", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  shown.clear();
  ASSERT_TRUE(testing::WaitUntil([&] {
    read_terminal();
    return shown.find("(not shown): ") != std::string::npos;
  })) << shown;
  // While the program waits for the line, echo is off.
  EXPECT_FALSE(echoes());
  ASSERT_EQ(::kill(stopped, SIGTERM), 0);
  if (!testing::WaitUntil([&] { return ::waitpid(stopped, &status, WNOHANG) == stopped; })) {
    ::kill(stopped, SIGKILL);
    ::waitpid(stopped, &status, 0);
    FAIL() << "SIGTERM did not end the program";
  }
  // The program must end by SIGTERM itself, not by an exit code, and must still leave echo on.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(echoes());
  ::close(master);
}

}  // namespace
}  // namespace qor

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

const std::string kPlain = std::string("line one\r\nline two\n\0binary\xff", 28);

TEST(CryptCommandsTest, EncryptFileExpandsPathAndDecryptFileRestores) {
  TempDir app;
  WriteFile(app.Join("plain.txt"), kPlain);
  auto enc = RunQor(app.path(), {"encryptfile", "-in", "$Path/plain.txt", "-out", "$Path/plain.enc", "-key", "k1"});
  EXPECT_EQ(enc.status, 0) << enc.out;
  std::string file = ReadFile(app.Join("plain.enc"));
  ASSERT_EQ(file.size(), kPlain.size() + 56);
  EXPECT_EQ(file.substr(0, 8), std::string("\0ZCrypt1", 8));
  struct stat st;
  ASSERT_EQ(stat(app.Join("plain.enc").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  auto dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("plain.enc"), "-out", app.Join("back.txt"),
                                 "-key=k1"});
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(ReadFile(app.Join("back.txt")), kPlain);

  // decryptfile takes "$Path" literally: here it names a missing folder.
  auto literal = RunQor(app.path(), {"decryptfile", "-in", "$Path/plain.enc", "-out", "$Path/back2.txt"});
  EXPECT_EQ(literal.status, 1);
  EXPECT_EQ(literal.out, "open $Path/plain.enc: No such file or directory\n");
}

TEST(CryptCommandsTest, NoKeyMeansTheEmptyKeyAndInputMayBeAPipe) {
  TempDir app;
  std::string big(3 * 1048576 + 5, 'x');
  auto enc = RunQor(app.path(), {"encryptfile", "-in", "/dev/stdin", "-out", app.Join("a.enc")}, big);
  EXPECT_EQ(enc.status, 0) << enc.out;
  auto dec = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("b"), "-key", ""});
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_TRUE(ReadFile(app.Join("b")) == big);
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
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
  altered[30] ^= 0x20;
  TempDir files;
  WriteFile(files.Join("a.enc"), good);
  WriteFile(files.Join("altered.enc"), altered);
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
      {"unreadable input", {"encryptfile", "-in", files.Join("folder")},
       "read " + files.Join("folder") + ": Is a directory\n"},
  };
  for (const bool existing : {false, true}) {
    for (const Case& c : cases) {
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
  ASSERT_EQ(chmod(app.Join("old").c_str(), 0640), 0);
  ASSERT_EQ(symlink(app.Join("old").c_str(), app.Join("link").c_str()), 0);
  ASSERT_EQ(RunQor(app.path(), {"encryptfile", "-in", app.Join("a"), "-out", app.Join("a.enc")}).status, 0);
  auto r = RunQor(app.path(), {"decryptfile", "-in", app.Join("a.enc"), "-out", app.Join("link")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(app.Join("old")) == kPlain);
  struct stat st;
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
  };
  const Case cases[] = {
      {{"encryptfile", "-out", "x"}, 1, "Input file not provided\n"},
      {{"encryptfile", "-in", a}, 1, "Output file not provided\n"},
      {{"decryptfile", "-out", "x"}, 1, "Input file not provided\n"},
      {{"decryptfile", "-in", a}, 1, "Output file not provided\n"},
      {{"encryptfile", "-in", app.Join("missing"), "-out", app.Join("x")}, 1,
       "open " + app.Join("missing") + ": No such file or directory\n"},
      // The output would truncate the input before it is read.
      {{"encryptfile", "-in", a, "-out", a}, 1, "Input and output are the same file\n"},
      {{"encryptfile", "-in", "$Path/a", "-out", app.Join("link")}, 1, "Input and output are the same file\n"},
      {{"decryptfile", "-in", app.Join("link"), "-out", a}, 1, "Input and output are the same file\n"},
      {{"encryptfile", "-in", a, "-out", app.Join("x"), "-bogus"}, 2, ""},
      {{"encrypt"}, 1, "Text to encrypt not provided\n"},
  };
  for (const Case& c : cases) {
    auto r = RunQor(app.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
  }
  EXPECT_EQ(ReadFile(a), "content");
  EXPECT_FALSE(Exists(app.Join("x")));
}

TEST(CryptCommandsTest, EncryptPrintsStoredSecretForm) {
  TempDir app;
  for (const std::string text : {"", "pass word ", "p@ss"}) {
    auto first = RunQor(app.path(), {"encrypt", text, "ignored"});
    auto second = RunQor(app.path(), {"encrypt", text});
    EXPECT_EQ(first.status, 0);
    ASSERT_EQ(first.out.back(), '\n');
    std::string stored = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(stored.size(), 4 * ((28 + text.size() + 2) / 3)) << text;
    EXPECT_NE(first.out, second.out) << text;
    auto back = Decrypt(stored, MachineKey());
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, text);
  }
}

}  // namespace
}  // namespace qor

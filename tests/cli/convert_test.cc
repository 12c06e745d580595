/*
 * Tests a converter that rewrites an input file into an output file with either LF or CR LF line
 * ends. The first tests call ConvertFileEndLine directly and cover the conversion cases, the mode
 * of a newly created output, refusing an output that is the input, and the error text when reading
 * fails. The last test runs the "convert" command through RunQor and checks its options, exit
 * status, standard output and resulting files.
 */
#include "cli/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/line_ends.h"
#include "support/test_support.h"

namespace qor {
namespace {

using namespace std::string_literals;
using testing::ReadFile;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

// Only LF gains or loses a CR: "a\r\nb\nc\r" becomes "a\r\nb\r\nc\r" for windows, so an existing
// CR LF is not doubled and a lone CR stays as it is.
TEST(ConvertTest, Table) {
  TempDir dir;
  const size_t mib = 1 << 20;
  // A CR LF pair whose CR is the last byte of the first 1 MiB read.
  std::string straddle = std::string(mib - 1, 'x') + "\r\ny";
  // Each case writes "in" afresh and converts into the same "out", which every case overwrites.
  struct Case {
    const char* note;
    std::string input;
    std::string_view eol;
    std::string output;
  } cases[] = {
      {"CR LF to linux", "a\r\nb\r\n", kLinuxLineEnd, "a\nb\n"},
      {"LF to windows", "a\nb\n", kWindowsLineEnd, "a\r\nb\r\n"},
      {"CR LF to windows unchanged", "a\r\nb\r\n", kWindowsLineEnd, "a\r\nb\r\n"},
      {"lone CR kept", "a\rb\r", kWindowsLineEnd, "a\rb\r"},
      {"mixed to linux", "a\r\nb\nc\r", kLinuxLineEnd, "a\nb\nc\r"},
      {"mixed to windows", "a\r\nb\nc\r", kWindowsLineEnd, "a\r\nb\r\nc\r"},
      {"NUL and non-ASCII copied", "\0\xe9\n"s, kWindowsLineEnd, "\0\xe9\r\n"s},
      {"empty file", "", kWindowsLineEnd, ""},
      {"CR LF across the buffer boundary", straddle, kWindowsLineEnd, straddle},
      {"CR LF across the buffer boundary to linux", straddle, kLinuxLineEnd, std::string(mib - 1, 'x') + "\ny"},
      {"lone CR at the buffer boundary kept", std::string(mib - 1, 'x') + "\ry", kLinuxLineEnd,
       std::string(mib - 1, 'x') + "\ry"},
  };
  for (const Case& c : cases) {
    WriteFile(dir.Join("in"), c.input);
    Status s = ConvertFileEndLine(dir.Join("in"), dir.Join("out"), c.eol);
    ASSERT_TRUE(s.ok()) << c.note << ": " << s.message();
    // EXPECT_TRUE on == prints only the note on failure, not the strings, some of which are over a
    // megabyte.
    EXPECT_TRUE(ReadFile(dir.Join("out")) == c.output) << c.note;
  }
}

TEST(ConvertTest, NewOutputIsCreatedWithMode0755) {
  TempDir dir;
  WriteFile(dir.Join("in"), "a\n");
  // A zero umask lets the test see the mode the converter asks for. It is restored before any
  // ASSERT can return early and leave the process umask at zero.
  mode_t old = umask(0);
  Status s = ConvertFileEndLine(dir.Join("in"), dir.Join("out"), kLinuxLineEnd);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  struct stat st;
  ASSERT_EQ(stat(dir.Join("out").c_str(), &st), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Opening the output truncates it, so an output that is the input in any
// spelling must be refused before it is opened.
TEST(ConvertTest, RefusesOutputThatIsTheInput) {
  TempDir dir;
  std::string in = dir.Join("in");
  WriteFile(in, "keep\r\nme\r\n");
  ASSERT_EQ(link(in.c_str(), dir.Join("hard").c_str()), 0);
  ASSERT_EQ(symlink(in.c_str(), dir.Join("soft").c_str()), 0);
  // The four names are the path itself, the path with "./", a hard link and a symlink. All of them
  // reach the same file, so comparing strings would not catch them. The message quotes the output
  // name exactly as given.
  for (const std::string& out : {in, dir.path() + "/./in", dir.Join("hard"), dir.Join("soft")}) {
    Status s = ConvertFileEndLine(in, out, kLinuxLineEnd);
    EXPECT_EQ(s.message(), "input file {" + in + "} and output file {" + out + "} are the same file");
    // The input still holds its CR LF text, so the output was never opened for writing.
    EXPECT_EQ(ReadFile(in), "keep\r\nme\r\n") << out;
  }
}

TEST(ConvertTest, UnreadableInputLeavesOutputAlone) {
  TempDir dir;
  WriteFile(dir.Join("out"), "old");
  EXPECT_EQ(ConvertFileEndLine(dir.Join("none"), dir.Join("out"), kLinuxLineEnd).message(),
            "open " + dir.Join("none") + ": No such file or directory");
  // A directory can be opened, but the first read fails with EISDIR.
  EXPECT_EQ(ConvertFileEndLine(dir.path(), dir.Join("out"), kLinuxLineEnd).message(),
            "read " + dir.path() + ": Is a directory");
  // Opens as a regular file, then fails at the first read.
  EXPECT_EQ(ConvertFileEndLine("/proc/self/mem", dir.Join("out"), kLinuxLineEnd).message(),
            "read /proc/self/mem: Input/output error");
  // None of the failed conversions touched an existing output.
  EXPECT_EQ(ReadFile(dir.Join("out")), "old");
  // A failed conversion to a new name creates no file, so the directory below holds only "out".
  EXPECT_EQ(ConvertFileEndLine("/proc/self/mem", dir.Join("new"), kLinuxLineEnd).message(),
            "read /proc/self/mem: Input/output error");
  // Nothing left behind under any name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}


TEST(ConvertCommandTest, OptionsAndMessages) {
  TempDir app;
  std::string in = app.Join("in.txt"), out = app.Join("out.txt");
  // The format value is matched without regard to case ("LINUX" works). An empty "-format=" counts
  // as missing, not as invalid.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;     // standard output
    std::string output;  // the output file afterwards ("-" when it must not exist)
  } cases[] = {
      {{"-in", in, "-out", out}, 0, "", "a\r\nb\r\nc\r"},  // windows by default
      {{"-in", in, "-out", out, "-format", "LINUX"}, 0, "", "a\nb\nc\r"},
      {{"--in=" + in, "--out=" + out, "--format=linux"}, 0, "", "a\nb\nc\r"},
      {{"-out", out}, 1, "Input file not provided\n", "-"},
      {{"-in", in}, 1, "Output file not provided\n", "-"},
      {{"-in", in, "-out", out, "-format="}, 1, "File format not provided\n", "-"},
      {{"-in", in, "-out", out, "-format", "mac"}, 1, "File format not valid (valid: windows or linux)\n", "-"},
      {{"-in", in, "-out", in}, 1,
       "input file {" + in + "} and output file {" + in + "} are the same file\n", "-"},
  };
  // Unlinking "out" before each run means a file left by an earlier case cannot pass the existence
  // check or the content check.
  for (const Case& c : cases) {
    WriteFile(in, "a\r\nb\nc\r");
    unlink(out.c_str());
    auto r = RunQor(app.path(), [&] {
      std::vector<std::string> args = {"convert"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }());
    // The last argument labels the case in failure messages.
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    if (c.output == "-") {
      EXPECT_FALSE(testing::Exists(out)) << c.args.back();
    } else {
      EXPECT_EQ(ReadFile(out), c.output) << c.args.back();
    }
    // The input is unchanged after every case, including the case where the output names the
    // input.
    EXPECT_EQ(ReadFile(in), "a\r\nb\nc\r") << c.args.back();
  }
}

}  // namespace
}  // namespace qor

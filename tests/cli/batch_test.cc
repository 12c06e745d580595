// The batch file loader: the line format, the four operations and their
// modes, "$Path" on the local side, the line errors in their order, and the
// refusal of a whole file at an over-long line or a read error.
#include "cli/batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;
using testing::WriteFile;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Mailboxes.emplace();
    for (const char* name : {"A", "B"}) {
      auto mb = std::make_shared<Mailbox>();
      mb->Name = name;
      ASSERT_TRUE(config_.AddMailbox(mb).ok());
    }
  }

  Result<BatchTable> Load(const std::string& content) {
    std::string path = dir_.Join("batch.txt");
    WriteFile(path, content);
    return LoadBatch(path, config_);
  }
  std::string LoadError(const std::string& content) {
    auto r = Load(content);
    EXPECT_FALSE(r.ok()) << content;
    return r.message();
  }

  TempDir dir_;
  Config config_;
  testing::ScopedAppPath app_path_{"/app"};
};

TEST_F(BatchTest, LinesBecomeTransfersPerMailboxInFileOrder) {
  const std::string file =
      "# comment\n"
      "\n"
      "A PUT /l/a.txt /r/a.txt\n"                          // upload, no backup
      "B get /r/first.txt /l/first.txt\n"                  // the other mailbox
      "A putdelete /l/b.txt /r/b.txt\n"                    // upload and delete
      "A PutDelete /l/c.txt /r/c.txt $Path/bk\n"           // backup given
      "A putdelete /l/d.txt /r/d.txt ''\n"                 // empty backup = none
      "A put $Path/out/e.txt $Path/x $Path/bk extra\n"     // put keeps mode with a backup
      "A Get /r/f.txt $Path/in/f.txt /ignored\n"           // download ignores field 5
      "A GetDelete /r/g.txt /l/g.txt\r\n"                  // CR LF line end
      "  A\tput\t'/l/my file.txt'  \"/r/x y\"\n"            // tabs and quotes
      "A put h.txt /r/h.txt bk";                           // no LF; bare local name
  auto r = Load(file);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].mailbox->Name, "A");
  EXPECT_EQ((*r)[1].mailbox->Name, "B");

  struct Want {
    std::string local, remote, backup;
    TransferMode mode;
  };
  const std::vector<Want> want_a = {
      {"/l/a.txt", "/r/a.txt", "", ModeUpload},
      {"/l/b.txt", "/r/b.txt", "", ModeUploadAndDelete},
      {"/l/c.txt", "/r/c.txt", "/app/bk/c.txt", ModeUploadWithBackup},
      {"/l/d.txt", "/r/d.txt", "", ModeUploadAndDelete},
      {"/app/out/e.txt", "$Path/x", "/app/bk/e.txt", ModeUpload},
      {"/app/in/f.txt", "/r/f.txt", "", ModeDownload},
      {"/l/g.txt", "/r/g.txt", "", ModeDownloadAndDelete},
      {"/l/my file.txt", "/r/x y", "", ModeUpload},
      {"h.txt", "/r/h.txt", "bk/h.txt", ModeUpload},
  };
  const auto& a = (*r)[0].transfers;
  ASSERT_EQ(a.size(), want_a.size());
  for (size_t k = 0; k < a.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a[k]->Mailbox, (*r)[0].mailbox);
    EXPECT_EQ(a[k]->Local, want_a[k].local);
    EXPECT_EQ(a[k]->Remote, want_a[k].remote);
    EXPECT_EQ(a[k]->Backup, want_a[k].backup);
    EXPECT_EQ(a[k]->Mode.value, want_a[k].mode.value);
    EXPECT_EQ(a[k]->EndLine, "");
    EXPECT_EQ(a[k]->RunSync, "");
    EXPECT_FALSE(a[k]->Test);
  }
  ASSERT_EQ((*r)[1].transfers.size(), 1u);
  EXPECT_EQ((*r)[1].transfers[0]->Local, "/l/first.txt");
  EXPECT_EQ((*r)[1].transfers[0]->Mode.value, ModeDownload.value);
}

TEST_F(BatchTest, OnlyCommentsGiveAnEmptyTable) {
  auto r = Load("# nothing\n   \n\t# to do\n");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->empty());
}

// Each error names its line (blank and comment lines count) and drops the
// transfers of earlier lines.
TEST_F(BatchTest, LineErrorsInTheirOrder) {
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"   \n\n   # note\nA send x y\n", "line 4: invalid operation {send}"},
      {"A put x y\nA put x\n", "line 2: invalid parameters, expected 4 found 3"},
      {"A put '' ''\n", "line 1: source file name not provided"},
      {"A put x ''\n", "line 1: remote file name not provided"},
      {"A get '' x\n", "line 1: remote file name not provided"},
      {"A get x ''\n", "line 1: source file name not provided"},
      {"a put x y\n", "line 1: mailbox {a} not found"},           // names are case-sensitive
      {"Z send '' ''\n", "line 1: mailbox {Z} not found"},        // mailbox before operation
      {"A Send '' ''\n", "line 1: invalid operation {Send}"},     // operation before fields
      {"''\n", "line 1: invalid parameters, expected 4 found 1"},
      // What cannot be seen is shown escaped: a byte-order mark that is not
      // the file's first bytes, a no-break space.
      {"A put x y\n\xEF\xBB\xBF" "A put x y\n", "line 2: mailbox {\\uFEFFA} not found"},
      {"\xC2\xA0" "A put x y\n", "line 1: mailbox {\\u00A0A} not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.file), c.message) << c.file;
}

// Editors on some systems begin a UTF-8 file with a byte-order mark.
TEST_F(BatchTest, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  for (const char* file : {"\xEF\xBB\xBF" "A put /l/a.txt /r/a.txt\r\n", "\xEF\xBB\xBF# note\nA put /l/a.txt /r/a.txt\n"}) {
    auto r = Load(file);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).mailbox->Name, "A");
    EXPECT_EQ(r->at(0).transfers.at(0)->Local, "/l/a.txt");
  }
}

// A line may hold kMaxBatchLine bytes with its LF; one more byte refuses the
// whole file, the good lines before it included.
TEST_F(BatchTest, OverLongLineRefusesTheFile) {
  auto line = [](size_t length) {
    std::string head = "A put /l/", tail = " /r";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  std::string path = dir_.Join("batch.txt");

  auto fits = Load("A put a b\n" + line(kMaxBatchLine - 1) + "\n");
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ((*fits)[0].transfers.size(), 2u);

  EXPECT_EQ(LoadError("A put a b\n" + line(kMaxBatchLine) + "\nA put c d\n"),
            "unable to load batch file {" + path + "}. Error: line 2 is longer than 65536 bytes");
  EXPECT_EQ(LoadError("A put a b\n" + line(kMaxBatchLine * 3)),
            "unable to load batch file {" + path + "}. Error: line 2 is longer than 65536 bytes");
}

TEST_F(BatchTest, UnreadableFiles) {
  std::string missing = dir_.Join("missing.txt");
  auto r = LoadBatch(missing, config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "unable to load batch file {" + missing + "}. Error: open " + missing +
                             ": No such file or directory");

  // A folder opens but cannot be read.
  r = LoadBatch(dir_.path(), config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "unable to load batch file {" + dir_.path() + "}. Error: line 1: read: Is a directory");
}


// A name is never cut at a NUL byte (which would name another file): a
// field that holds one is refused like a name not given.
TEST_F(BatchTest, NulInAFieldRefusesTheLine) {
  const std::string nul(1, '\0');
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"A put $Path/a.txt" + nul + "zz /r/a.txt", "line 1: source file name not provided"},
      {"A put /l/a.txt /r/a.txt" + nul + "zz", "line 1: remote file name not provided"},
      {"A get /r/a.txt" + nul + "zz /l/a.txt", "line 1: remote file name not provided"},
      {"A get /r/a.txt /l/a.txt" + nul + "zz", "line 1: source file name not provided"},
      {"A putdelete /l/a.txt /r/a.txt $Path/bk" + nul + "zz", "line 1: source file name not provided"},
      // Shown escaped: the name says which byte it holds.
      {"A pu" + nul + "t /l/a.txt /r/a.txt", "line 1: invalid operation {pu\\x00t}"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.line + "\n"), c.error) << c.error;
  // A download ignores its fifth field, NUL or not.
  EXPECT_TRUE(Load("A get /r/a.txt /l/a.txt x" + nul + "y\n").ok());
}

}  // namespace
}  // namespace qor

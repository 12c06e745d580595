/*
 * Table-driven tests of the setting checks: each case pairs an input with the exact message its
 * check returns, and an empty message means the value is accepted.
 */
#include "core/setting_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/app.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

// Joins times copies of piece, giving an empty string for a count of zero or less; the tables use
// it to build long multi-byte inputs.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

TEST(SettingChecksTest, MailboxNamesAndUsers) {
  const struct {
    std::string name, name_error, user_error;  // "" = taken
  } cases[] = {
      {"BANK 1", "", ""},
      {"Caixa Postal Ação", "", ""},
      {std::string(64, 'n'), "", ""},
      // Characters, not bytes, count: 64 of two bytes each.
      {Repeat("\xC3\xA3", 64), "", ""},
      {"", "it is empty", "it is empty"},
      // "start -mailbox A;B" names two mailboxes; a user may hold one.
      {"A;B", "it holds \";\", which separates the names that \"start -mailbox\" takes", ""},
      {"A\tB", "it holds a control character", "it holds a control character"},
      {"A\x7F", "it holds a control character", "it holds a control character"},
      {"A\xC2\x85", "it holds a control character", "it holds a control character"},
      {"A\xFF", "it is not UTF-8 text", "it is not UTF-8 text"},
      {std::string(65, 'n'), "it is longer than 64 characters", ""},
      {std::string(256, 'u'), "it is longer than 64 characters", "it is longer than 255 characters"},
  };
  // Both checks run on every name, so each row also shows where the user limit of 255 characters
  // and the mailbox limit of 64 disagree.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckMailboxName(c.name).message(), c.name_error) << c.name;
    EXPECT_EQ(CheckUserName(c.name).message(), c.user_error) << c.name;
  }
}

TEST(SettingChecksTest, FolderNameLengths) {
  // $Path in the folder names below stands for /app here, and the 4514 count in the error message
  // relies on that.
  testing::ScopedAppPath app("/app");
  const struct {
    std::string folder, error;
  } cases[] = {
      {"/" + std::string(255, 'a') + "/b", ""},
      // "/app" and 410 times "/" and ten letters.
      {"$Path" + Repeat("/dddddddddd", 410), "it has 4514 bytes, the system takes at most 4095 for a path"},
      {"$Path" + Repeat("/dddddddddd", 371), ""},
      {"/" + std::string(256, 'a'),
       "its element starting {" + std::string(32, 'a') + "} has 256 bytes, the system takes at most 255 for a name"},
      {"a/" + Repeat("\xC3\xA9", 150) + "/b",
       "its element starting {" + Repeat("\xC3\xA9", 16) + "} has 300 bytes, the system takes at most 255 for a name"},
  };
  // The 371 row comes to 4 + 371 × 11 = 4085 bytes, under 4095. For an element that is too long,
  // the message quotes its first 32 bytes, which is 16 of the two-byte letters in the last row.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFolderNameLength(c.folder).message(), c.error) << c.folder.size();
  }
}

// IsEndLine takes exactly "", "windows" and "linux". A different case or a leading blank makes a
// value fail.
TEST(SettingChecksTest, PatternsAndLineEnds) {
  EXPECT_TRUE(CheckPattern("^invoice-[0-9]+\\.txt$").ok());
  EXPECT_EQ(CheckPattern("(").message(), "missing ): (");
  for (const char* value : {"", "windows", "linux"}) EXPECT_TRUE(IsEndLine(value)) << value;
  for (const char* value : {"mac", "Windows", " linux"}) EXPECT_FALSE(IsEndLine(value)) << value;
}

}  // namespace
}  // namespace qor

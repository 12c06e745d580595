// Start-up and dispatch, observed by running the built qor in a temporary
// application folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

const char kUsage[] =
    "Usage of qor:\n"
    "  version\n"
    "       use to show current version\n"
    "  autoconfig <args>\n"
    "       use to automatically configure client settings\n"
    "  config <args>\n"
    "       use to configure client settings\n"
    "  start <args>\n"
    "       start mailboxes transfers\n"
    "  mailbox <args>\n"
    "       use to configure mailbox\n"
    "  sendfolder <args>\n"
    "       use to configure mailbox send file folder\n"
    "  receivefolder <args>\n"
    "       use to configure mailbox receive file folder\n"
    "  encryptfile <args>\n"
    "       use to encrypt files\n"
    "  decryptfile <args>\n"
    "       use to decrypt files\n"
    "  createkey <args>\n"
    "       use to create private keys\n"
    "  fileinfo <file1> <file2> ... <fileN>\n"
    "       use to show information about the file\n"
    "  convert <args>\n"
    "       use to convert file end line\n";

std::string ClientNameLine() {
  return std::string("qor-") + kProgramVersion + "-" + kBuildArch + "-" + kBuildOS + "\n";
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file under root whose name starts with "log.", at any depth.
std::vector<std::string> LogFiles(const std::string& root) {
  std::vector<std::string> found;
  DIR* dir = opendir(root.c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = root + "/" + name;
    if (IsFolder(path)) {
      for (auto& f : LogFiles(path)) found.push_back(f);
    } else if (name.rfind("log.", 0) == 0) {
      found.push_back(path);
    }
  }
  closedir(dir);
  return found;
}

TEST(StartupTest, WordOutsideTheTablePrintsUsage) {
  TempDir app;
  // Words are compared exactly: other letter case and the empty word are
  // outside the table, and so are the configurator's own arguments.
  for (const char* word : {"Start", "", "VERSION", "help", "-h"}) {
    auto r = RunQor(app.path(), {word, "x"});
    EXPECT_EQ(r.status, 1) << "[" << word << "]";
    EXPECT_EQ(r.out, kUsage) << "[" << word << "]";
    EXPECT_EQ(r.err, "") << "[" << word << "]";
  }
}

TEST(StartupTest, NoWordEndsWithStatusOne) {
  TempDir app;
  auto r = RunQor(app.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The configurator is not part of this build\n");
}

TEST(StartupTest, WithoutConfigCreatesFoldersAndWritesNoConfig) {
  TempDir app;
  auto r = RunQor(app.path(), {"version", "ignored", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ClientNameLine());
  for (const char* folder : {"Temp", "Logs", "Keys"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
  EXPECT_FALSE(Exists(app.Join("config.json")));
}

TEST(StartupTest, RepairsAreNotSaved) {
  TempDir app;
  const std::string config =
      "{\"managers\": -3, \"transfer_agents\": 0, \"transfer_records\": 9, \"http_config_port\": 0,\n"
      " \"language\": \"English\", \"first_execution\": false, \"mailboxes\": {}}\n";
  WriteFile(app.Join("config.json"), config);
  auto r = RunQor(app.path(), {"ver"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, ClientNameLine());
  EXPECT_EQ(ReadFile(app.Join("config.json")), config);
  for (const char* folder : {"Temp", "Logs", "Keys"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
}

TEST(StartupTest, UndecodableConfigEndsEveryWord) {
  for (const char* text : {"", "{\"managers\": ", "{\"managers\": \"ten\"}", "[1]"}) {
    TempDir app;
    WriteFile(app.Join("config.json"), text);
    for (const char* word : {"version", "Start"}) {
      auto r = RunQor(app.path(), {word});
      EXPECT_EQ(r.status, 1) << "[" << text << "] " << word;
      EXPECT_NE(r.out, "") << "[" << text << "] " << word;
      EXPECT_EQ(r.out.find("qor-"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Usage of qor"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(app.Join("config.json")), text);
    EXPECT_FALSE(Exists(app.Join("Temp")));
  }
}

TEST(StartupTest, FolderThatIsAFileEndsBeforeAnyLogLine) {
  TempDir app;
  WriteFile(app.Join("afile"), "x");
  WriteFile(app.Join("config.json"), "{\"logs_folder\": \"$Path/afile\"}");
  auto r = RunQor(app.path(), {"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "provided folder {$Path/afile} is not a folder\n");
  EXPECT_TRUE(IsFolder(app.Join("Temp")));  // created first
  EXPECT_FALSE(Exists(app.Join("Keys")));   // never reached
  EXPECT_EQ(LogFiles(app.path()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(app.Join("afile")), "x");
}

TEST(StartupTest, RelativeFoldersBelongToTheApplicationFolder) {
  TempDir app;
  WriteFile(app.Join("config.json"),
            "{\"logs_folder\": \"rel/logs\", \"temporary_folder\": \"$Path/t\", \"keys_folder\": \"k\"}");
  auto r = RunQor(app.path(), {"version"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* folder : {"rel/logs", "t", "k"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
}

// The application folder is the folder part of the program path as
// invoked, made absolute against the working directory and cleaned; a bare
// name found through the search path means the working directory.
TEST(StartupTest, ApplicationFolderComesFromTheProgramPath) {
  struct Case {
    const char* cwd;      // relative to the test folder
    const char* command;  // "$BIN" stands for the folder holding the link
    const char* app_folder;
  };
  const Case cases[] = {
      {".", "bin/qor", "bin"},
      {"work", "../bin/./qor", "bin"},
      {"work", "PATH=$BIN qor", "work"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ASSERT_EQ(::mkdir(root.Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.Join("work").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(QOR_BINARY, root.Join("bin/qor").c_str()), 0);
    std::string command = c.command;
    if (size_t at = command.find("$BIN"); at != std::string::npos) command.replace(at, 4, root.Join("bin"));
    auto r = RunProgram({"/bin/sh", "-c", "cd '" + root.Join(c.cwd) + "' && " + command + " version"});
    EXPECT_EQ(r.status, 0) << c.command << ": " << r.out << r.err;
    EXPECT_TRUE(IsFolder(root.Join(c.app_folder) + "/Logs")) << c.command;
    const char* other = std::string(c.app_folder) == "bin" ? "work" : "bin";
    EXPECT_FALSE(Exists(root.Join(other) + "/Logs")) << c.command;
  }
}

}  // namespace
}  // namespace qor

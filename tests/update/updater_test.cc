/*
 * Tests SFTPUpdater and checkForUpdates end to end. The fixture starts an SSH server in a
 * temporary folder, and Publish places a crafted or tool-built package plus a signed updates.json
 * in its root. Update is then run against a scratch application folder, and the result is judged
 * from three things: a Snapshot of that folder, the log text read back through Log, the global
 * appInfo.NewVersion, and the emptiness of the folder's Temp. The tests share process-wide state
 * (appInfo, appConfig, logger, serverList, the clock and environment variables); each fixture
 * saves it in SetUp and puts it back in TearDown, and changes to appConfig are made while a
 * WriteRecords guard is alive. Package archives are built by a Python script so the tests can
 * include entries the program's own tool would never produce.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/app_lock.h"
#include "core/base64.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "crypto/crypt.h"
#include "crypto/sha256.h"
#include "support/application.h"
#include "support/peers.h"
#include "support/recording_file_system.h"
#include "support/test_support.h"
#include "portal/servers.h"
#include "update/package.h"
#include "update/signature.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

// Counts occurrences that may overlap, since each search resumes one byte after the last hit. For
// example, "aa" in "aaa" counts 2.
int64_t Count(const std::string& text, const std::string& part) {
  int64_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every file below folder (links included) with its content, "Logs",
// "Temp" and the folder's lock file left aside.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // disable_recursion_pending keeps the contents of Logs and Temp out as well. The lock file is
    // skipped because holding it is not a change the update makes.
    if (rel == "Logs" || rel == "Temp" || rel == kAppLockFileName) {
      it.disable_recursion_pending();
      continue;
    }
    // This is checked before is_regular_file because a directory entry's is_symlink does not
    // follow the link, while is_regular_file does. The iterator also does not descend into linked
    // folders, so a link is recorded only as its target path.
    if (it->is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[rel] = ReadFile(it->path().string());
    } else {
      files[rel] = "<folder>";
    }
  }
  return files;
}

// One entry of a crafted archive: its Unix mode bits when not 0, and the
// size it declares when not its content's.
struct ZipEntry {
  std::string name;
  std::string content;
  // 0 means no Unix mode is written, so the entry carries no file type or permission bits.
  int mode = 0;
  // -1 keeps the real size; any other value is written as the entry's uncompressed size in both
  // headers.
  int64_t declared = -1;
};

// A ZIP archive holding entries as given, stored without compression;
// written by Python's zipfile, which also writes what the program's own
// writer never would (odd names, duplicates, links, false sizes).
std::string MakeZip(const std::string& dir, const std::vector<ZipEntry>& entries) {
  // Names and contents travel as base64 inside JSON on stdin, so bytes such as NUL or line feeds
  // reach the script unchanged.
  nlohmann::json list = nlohmann::json::array();
  for (const ZipEntry& e : entries) list.push_back({Base64Encode(e.name), Base64Encode(e.content), e.mode, e.declared});
  const std::string path = dir + "/crafted.zip";
  // create_system 3 marks the entry as made on Unix, so the mode sits in the top 16 bits of
  // external_attr. The second pass walks the local and central headers in step, one per entry, and
  // overwrites the uncompressed-size field at offset 22 and offset 24 respectively. Entries are
  // stored uncompressed, so only the declared size becomes false.
  RunResult r = RunProgram({"/usr/bin/python3", "-W", "ignore", "-c",
                            "import sys, json, zipfile, base64, struct\n"
                            "entries = json.load(sys.stdin)\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                            "    for n, d, mode, declared in entries:\n"
                            "        info = zipfile.ZipInfo(base64.b64decode(n).decode())\n"
                            "        if mode:\n"
                            "            info.create_system = 3\n"
                            "            info.external_attr = mode << 16\n"
                            "        z.writestr(info, base64.b64decode(d))\n"
                            "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                            "local = central = 0\n"
                            "for n, d, mode, declared in entries:\n"
                            "    local = data.index(b'PK\\x03\\x04', local)\n"
                            "    central = data.index(b'PK\\x01\\x02', central)\n"
                            "    if declared >= 0:\n"
                            "        struct.pack_into('<I', data, local + 22, declared)\n"
                            "        struct.pack_into('<I', data, central + 24, declared)\n"
                            "    local += 4\n"
                            "    central += 4\n"
                            "open(sys.argv[1], 'wb').write(data)\n",
                            path},
                           list.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string zip = ReadFile(path);
  // The archive lives on only as the returned bytes, so repeated calls in one test reuse the same
  // path.
  fs::remove(path);
  return zip;
}

// How a published entry was signed, when not as it is listed.
struct Signed {
  // When set, this list is signed instead of the listed targets, so the listing and the signature
  // can be made to differ.
  std::optional<std::vector<std::string>> targets;  // the file list signed
  // Signs with UpdateSigningTextWithoutTargets, whose text ends at the checksum.
  bool without_targets = false;                     // the older text
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Update sets appInfo.NewVersion on success, so the value is saved here and put back in
    // TearDown.
    saved_info_ = appInfo;
    // Cleared so the running program does not look already updated, which would make Update do
    // nothing.
    appInfo.NewVersion = "";
    fs::create_directories(app_.Join("Temp"));
    app_.InstallLogger();
    {
      auto records = WriteRecords();
      // Downloads then land in the application's own Temp, which TempIsEmpty checks after each
      // run.
      appConfig.TemporaryFolder = "$Path/Temp";
      appConfig.ProxyAddress = "";
      appConfig.ProxyPort = 0;
    }
    // An RSA key the updater logs in with. The server accepts it once StartServer authorizes its
    // public line.
    client_ = MakeKeyPair(keys_.path(), "client", "rsa", true, "");
    // A separate pair for package signatures. The updater is given only its public half.
    sign_key_ = MakeSigningKey(keys_.path(), "sign");
    public_key_ = keys_.Join("sign.pub");
  }

  void TearDown() override {
    appInfo = saved_info_;
  }

  // An sshd whose root() plays the update folder (no chroot: Path names it).
  SshdPeer& StartServer() {
    sshd_ = std::make_unique<SshdPeer>(peer_dir_.path());
    EXPECT_TRUE(sshd_->ok()) << sshd_->error();
    // Lets the client key log in, then writes the server's host keys to the file the client checks
    // them against.
    sshd_->Authorize(client_.public_line);
    KnowHosts(sshd_->AuthorizedKeysLines());
    return *sshd_;
  }

  // The authorized-keys file holds lines.
  void KnowHosts(const std::string& lines) {
    WriteFile(keys_.Join("known_hosts"), lines);
    auto records = WriteRecords();
    // Every later connection compares the server's host key with the lines in this file.
    appConfig.AuthorizedKeys = keys_.Join("known_hosts");
  }

  SFTPUpdater Updater() {
    UpdateServer server;
    server.Address = "127.0.0.1";
    server.Port = sshd_->port();
    server.Path = sshd_->root();
    server.User = sshd_->user();
    // The key is passed as text read from the file, not as a path.
    server.PrivateKey = ReadFile(client_.private_path);
    return SFTPUpdater{{server}, public_key_};
  }

  // Puts package into the update folder under name and lists it in
  // "updates.json" for this system and the running version, signed with
  // key (unsigned when key is empty).
  void Publish(const std::string& zip, UpdatePackage package, const std::string& key,
               const Signed& how = {}) {
    package.NewVersion = package.NewVersion.empty() ? "9.9.9-test" : package.NewVersion;
    package.Package = "v9.9.9_test.zip";
    const std::string path = sshd_->root() + "/" + package.Package;
    WriteFile(path, zip);
    // An empty key publishes without Sha256 or Signature, which is the "unsigned" case.
    if (!key.empty()) {
      package.Sha256 = *FileSha256(path);
      std::vector<std::string> targets;
      // Targets are kept in listing order, the same order UpdateSigningText lists them in.
      for (const UpdateFile& f : package.Files) targets.push_back(f.Target);
      const std::string text =
          how.without_targets
              ? UpdateSigningTextWithoutTargets(kBuildOS, appInfo.Version, package.NewVersion,
                                                package.Package, package.Sha256)
              : UpdateSigningText(kBuildOS, appInfo.Version, package.NewVersion, package.Package,
                                  package.Sha256, how.targets.value_or(targets));
      package.Signature = *UpdateKey::LoadPrivate(key)->Sign(text);
    }
    Updates updates;
    // Only one entry is listed, under this build's system and the running version, so that is the
    // one Update looks up.
    updates.Systems[kBuildOS].Versions[appInfo.Version] = package;
    WriteFile(sshd_->root() + "/updates.json", EncodeUpdates(updates));
  }

  static UpdatePackage Listing(const std::vector<std::string>& targets) {
    UpdatePackage p;
    // File is the target's last path element. For example, "sub/b.txt" gives File "b.txt" and
    // Target "sub/b.txt".
    for (const std::string& t : targets) p.Files.push_back({fs::path(t).filename().string(), t});
    return p;
  }

  std::string Log() {
    // Closing the logger first means every line written so far is in the files before they are
    // read.
    logger.Close();
    std::string all;
    for (const auto& e : fs::directory_iterator(app_.Join("Logs"))) all += ReadFile(e.path().string());
    return all;
  }

  void ClearLog() {
    // Closing before removing the folder lets the next case start a fresh log and count its own
    // lines only.
    logger.Close();
    fs::remove_all(app_.Join("Logs"));
    fs::create_directories(app_.Join("Logs"));
  }

  bool TempIsEmpty() { return fs::is_empty(app_.Join("Temp")); }

  ScopedApplication app_;
  TempDir keys_, peer_dir_;
  KeyPair client_;
  std::string sign_key_, public_key_;
  std::unique_ptr<SshdPeer> sshd_;

 private:
  ApplicationInfo saved_info_;
};

// The publisher's tool builds and signs; the client verifies and applies.
TEST_F(UpdaterTest, AppliesAPackageBuiltAndSignedByCreateUpdate) {
  StartServer();
  WriteFile(app_.Join("qor"), "old program");
  WriteFile(app_.Join("keep.txt"), "not in the package");
  TempDir src, tool;
  const std::string program = "#!/bin/sh\necho new program\n";
  WriteFile(src.Join("qor"), program);
  // The old program is not executable; the mode 0755 expected below must therefore come from the
  // package.
  fs::permissions(app_.Join("qor"), fs::perms(0600));
  fs::create_directories(src.Join("root/html"));
  WriteFile(src.Join("root/html/index.html"), "<p>new page</p>");
  fs::permissions(src.Join("qor"), fs::perms(0755));
  // Group write is set on the source page, yet it arrives as 0644 below, so that bit does not
  // carry over.
  fs::permissions(src.Join("root/html/index.html"), fs::perms(0664));
  RunResult built = RunQor(tool.path(), {"createupdate", "-version", appInfo.Version, "-newversion", "9.9.9-test",
                                         "-path", src.path(), "-output", sshd_->root(), "-signkey", sign_key_});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // A link left in Temp under the download's old fixed name is not followed.
  TempDir victim;
  WriteFile(victim.Join("secret"), "root only");
  // The link sits at the package's name inside Temp. The download must not write through it: the
  // secret file keeps its content.
  fs::create_symlink(victim.Join("secret"), app_.Join("Temp/" + PackageName(appInfo.Version, kBuildOS)));

  SFTPUpdater updater = Updater();
  ASSERT_TRUE(updater.Update(appInfo).ok());
  EXPECT_EQ(appInfo.NewVersion, "9.9.9-test");
  EXPECT_EQ(ReadFile(victim.Join("secret")), "root only");
  // The planted link is the test's own, removed so that TempIsEmpty speaks only for what the
  // update left.
  fs::remove(app_.Join("Temp/" + PackageName(appInfo.Version, kBuildOS)));
  // The program runs; the page is a plain file.
  EXPECT_EQ(fs::status(app_.Join("qor")).permissions(), fs::perms(0755));
  // The page arrives without the group-write bit it had in the source folder.
  EXPECT_EQ(fs::status(app_.Join("root/html/index.html")).permissions(), fs::perms(0644));
  EXPECT_EQ((std::map<std::string, std::string>{{"qor", program},
                                                {"keep.txt", "not in the package"},
                                                {"root", "<folder>"},
                                                {"root/html", "<folder>"},
                                                {"root/html/index.html", "<p>new page</p>"}}),
            Snapshot(app_.path()));
  // The downloaded package and any extraction leftovers are gone from Temp after success.
  EXPECT_TRUE(TempIsEmpty());

  // Already updated: nothing at all happens until the restart.
  ASSERT_TRUE(updater.Update(appInfo).ok());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Checking for updates..."), 1);
  // The log lines are searched in order, each starting from the previous match, so this asserts
  // their sequence and not just their presence.
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "Info\tChecking for updates...",
           "Info\tUpdate found for version {" + appInfo.Version + "}, the new version is {9.9.9-test}",
           "Info\tStarting download of updates...",
           "Info\tDownload completed successfully",
           "Info\tApplying updates...",
           "Info\tExtracting file {qor}...",
           "Info\tExtracting file {root/html/index.html}...",
           "Info\tRemoving old file {" + app_.Join("qor") + "}...",
           "Info\tRemoving old file {" + app_.Join("root/html/index.html") + "}...",
           "Info\tUpdate completed successfully, you must restart application to use new version",
       }) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(Count(log, "\tWarning\t"), 0) << log;
}

TEST_F(UpdaterTest, ExtractsOnlyListedEntries) {
  StartServer();
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {"extra.txt", "not listed"}}),
          Listing({"a.txt", "missing.txt"}), sign_key_);
  ASSERT_TRUE(Updater().Update(appInfo).ok());
  EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", "new a"}}), Snapshot(app_.path()));
  EXPECT_EQ(appInfo.NewVersion, "9.9.9-test");
}

// Every new file is written and synced beside its target before the
// renames put them in place; the folders are synced before the old files
// go, and again after.
TEST_F(UpdaterTest, ReplacesFilesInTheDurableOrder) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {"sub/b.txt", "new b"}}), Listing({"a.txt", "sub/b.txt"}),
          sign_key_);
  testing::RecordingFileSystem files;
  ScopedFileSystem installed(files);
  ASSERT_TRUE(Updater().Update(appInfo).ok());
  // In gives the steps made under the application folder, with paths relative to it.
  testing::Steps steps = files.In(app_.path());
  std::erase_if(steps, [](const testing::Step& s) {
    return s.path.starts_with("Temp") || s.path.starts_with("Logs");  // the download and the log
  });
  // Only a.txt had an old file to set aside as ".old"; sub/b.txt is new, so it is renamed into
  // place directly. The ".old" file is removed only after both folders are synced.
  EXPECT_EQ(steps, (testing::Steps{{"write", "a.txt.new"},
                                   {"sync", "a.txt.new"},
                                   {"make folder", "sub"},
                                   {"write", "sub/b.txt.new"},
                                   {"sync", "sub/b.txt.new"},
                                   {"rename", "a.txt -> a.txt.old"},
                                   {"rename", "a.txt.new -> a.txt"},
                                   {"rename", "sub/b.txt.new -> sub/b.txt"},
                                   {"sync folder", "."},
                                   {"sync folder", "sub"},
                                   {"remove", "a.txt.old"},
                                   {"sync folder", "."},
                                   {"sync folder", "sub"}}));
}

// An entry that fails to extract (a damaged one, one holding more than it
// declares), met after two new files were written, replaces nothing: the
// new files go and the folder ends as it was.
TEST_F(UpdaterTest, AnEntryThatFailsToExtractReplacesNothing) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  fs::create_directories(app_.Join("sub"));
  WriteFile(app_.Join("sub/c.txt"), "old c");
  const auto before = Snapshot(app_.path());
  std::string damaged = MakeZip(keys_.path(), {{"a.txt", "new a"}, {"b.txt", "new file b"},
                                               {"sub/c.txt", "CONTENT-THAT-GETS-DAMAGED"}});
  // Changing the case of those 12 stored bytes keeps the entry's size but breaks its CRC. The
  // archive is stored uncompressed, so the text is found as is.
  damaged.replace(damaged.find("CONTENT-THAT"), 12, "content-that");  // the CRC no longer matches
  const struct {
    std::string name, zip, error;
  } cases[] = {
      {"damaged", damaged, "CRC error"},
      {"larger than declared",
       MakeZip(keys_.path(), {{"a.txt", "new a"}, {"b.txt", "new file b"}, {"sub/c.txt", "fourteen bytes", 0, 3}}),
       "entry {sub/c.txt} holds more than the 3 bytes it declares"},
  };
  for (const auto& c : cases) {
    Publish(c.zip, Listing({"a.txt", "b.txt", "sub/c.txt"}), sign_key_);
    // Unlike a refused package, a failed extraction returns its error to the caller.
    Status s = Updater().Update(appInfo);
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_EQ(before, Snapshot(app_.path())) << c.name;
    EXPECT_EQ(appInfo.NewVersion, "") << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
    const std::string log = Log();
    // The failure is logged once. The absence of "Rollbacking" shows that nothing had been renamed
    // into place yet.
    EXPECT_EQ(Count(log, "Info\tUpdate failed, no file was replaced"), 1) << c.name << "\n" << log;
    EXPECT_EQ(Count(log, "Rollbacking"), 0) << c.name << "\n" << log;
    ClearLog();
  }
}

// A file that cannot be replaced, met after another one was, puts that one
// back: the folder ends as it was.
TEST_F(UpdaterTest, RollsBackWhenAFileCannotBeReplaced) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  WriteFile(app_.Join("b.txt"), "old b");
  // b.txt cannot be set aside: a folder with something in it holds its
  // ".old" name.
  fs::create_directories(app_.Join("b.txt.old"));
  WriteFile(app_.Join("b.txt.old/x"), "x");
  const auto before = Snapshot(app_.path());
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {"new.txt", "new file"}, {"b.txt", "new b"}}),
          Listing({"a.txt", "new.txt", "b.txt"}), sign_key_);

  Status s = Updater().Update(appInfo);
  // The returned error names the rename that failed.
  EXPECT_NE(s.message().find("rename " + app_.Join("b.txt")), std::string::npos) << s.message();
  EXPECT_EQ(before, Snapshot(app_.path()));
  EXPECT_EQ(appInfo.NewVersion, "");
  EXPECT_TRUE(TempIsEmpty());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Info\tUpdate failed, running rollback..."), 1) << log;
  // a.txt was already replaced and is put back from its ".old" copy.
  EXPECT_EQ(Count(log, "Info\tRollbacking file {" + app_.Join("a.txt") + "}..."), 1) << log;
  // new.txt had no old file and is removed by the rollback, so it does not appear in the snapshot.
  EXPECT_EQ(Count(log, "Info\tRollbacking file {" + app_.Join("new.txt") + "}..."), 1) << log;
  EXPECT_EQ(Count(log, "Unable to rollback"), 0) << log;
}

// The new program must run its version command before anything is
// replaced: one that fails, or cannot start, refuses the package whole.
TEST_F(UpdaterTest, ANewProgramThatDoesNotRunChangesNothing) {
  StartServer();
  WriteFile(app_.Join("qor"), "old program");
  WriteFile(app_.Join("a.txt"), "old a");
  const auto before = Snapshot(app_.path());
  // The new program is run from its ".new" name beside the target, before any rename.
  const std::string program = app_.Join("qor.new");
  const struct {
    std::string name, content;
    int mode;
    std::string why;
  } cases[] = {
      {"exits with status 3", "#!/bin/sh\nexit 3\n", 0100755, "{" + program + " version} ended with exit status 3"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0100644, "unable to start {" + program + "}: "},
  };
  for (const auto& c : cases) {
    Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"qor", c.content, c.mode}}),
            Listing({"a.txt", "sub/b.txt", "qor"}), sign_key_);
    // A program that does not run is a refusal: Update returns ok and logs a warning instead of an
    // error.
    EXPECT_TRUE(Updater().Update(appInfo).ok()) << c.name;
    EXPECT_EQ(before, Snapshot(app_.path())) << c.name;
    EXPECT_EQ(appInfo.NewVersion, "") << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Warning\tupdate not applied: the new program {qor} does not run: " + c.why), 1)
        << c.name << "\n" << log;
    EXPECT_EQ(Count(log, "Update completed successfully"), 0) << c.name;
    ClearLog();
  }
}

// Packages that are refused: nothing is written, the package is gone, and
// one warning names the reason.
TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
  StartServer();
  const std::string other_key = MakeSigningKey(keys_.path(), "other");
  WriteFile(app_.Join("a.txt"), "old a");
  fs::create_directories(app_.Join("elsewhere"));
  // A folder link inside the application folder, used by the "through a link" case.
  fs::create_directory_symlink(app_.Join("elsewhere"), app_.Join("link"));
  const auto before = Snapshot(app_.path());
  const std::string good = MakeZip(keys_.path(), {{"a.txt", "new a"}});
  const std::string three =
      MakeZip(keys_.path(), {{"qor", "new program"}, {"readme.txt", "new readme"}, {"a.txt", "new a"}});
  struct Case {
    std::string name;
    std::string zip;
    std::vector<std::string> targets;
    std::string key;
    std::string warning;
    // The flags that follow take default values, so most cases set only the first five fields.
    bool no_public_key = false;
    bool altered = false;
    Signed how = {};
  } cases[] = {
      {"unsigned", good, {"a.txt"}, "", "update not applied: the package is not signed"},
      {"signed by another key", good, {"a.txt"}, other_key, "update not applied: signature does not match"},
      {"altered after signing", good, {"a.txt"}, sign_key_, "update not applied: package checksum does not match",
       false, true},
      {"no public key", good, {"a.txt"}, sign_key_, "update not applied: no update public key is configured", true},
      {"absolute name", MakeZip(keys_.path(), {{"a.txt", "new a"}, {"/tmp/x", "x"}}), {"a.txt", "/tmp/x"},
       sign_key_, "update not applied: invalid package entry {/tmp/x}: absolute path"},
      {"parent folder", MakeZip(keys_.path(), {{"../x", "x"}}), {"../x"}, sign_key_,
       "update not applied: invalid package entry {../x}: \".\" or \"..\" in path"},
      {"through a link", MakeZip(keys_.path(), {{"link/x", "x"}}), {"link/x"}, sign_key_,
       "update not applied: invalid package entry {link/x}: symbolic link on the way {" + app_.Join("link") + "}"},
      {"duplicate target", MakeZip(keys_.path(), {{"a.txt", "one"}, {"a.txt", "two"}}), {"a.txt"}, sign_key_,
       "update not applied: invalid package entry {a.txt}: duplicate target"},
      {"not an archive", "just some bytes", {"a.txt"}, sign_key_, "Warning\tUnable to extract updates. Error: "},
      // Whoever serves "updates.json" cannot pick which signed files go in.
      {"file list cut after signing", three, {"readme.txt"}, sign_key_,
       "update not applied: signature does not match", false, false, Signed{std::vector<std::string>{"qor", "readme.txt", "a.txt"}}},
      {"signed without its file list", three, {"qor", "readme.txt", "a.txt"}, sign_key_,
       "update not applied: the package is signed without its file list and must be signed again", false,
       false, Signed{std::nullopt, true}},
      {"line feed in a target", good, {"a.txt\nb"}, sign_key_, "update not applied: invalid target {a.txt"},
      {"a link entry", MakeZip(keys_.path(), {{"a.txt", "new a"}, {"b", "/etc/passwd", 0120777}}), {"a.txt", "b"},
       sign_key_, "update not applied: invalid package entry {b}: a symbolic link"},
      {"a pipe entry, not listed", MakeZip(keys_.path(), {{"a.txt", "new a"}, {"p", "", 010644}}), {"a.txt"},
       sign_key_, "update not applied: invalid package entry {p}: a special file"},
      {"more than declared in all", MakeZip(keys_.path(), {{"a.txt", "new a", 0, (int64_t{1} << 30) + 1}}),
       {"a.txt"}, sign_key_, "update not applied: the package's files add up to more than 1 GiB"},
  };
  for (const Case& c : cases) {
    Publish(c.zip, Listing(c.targets), c.key, c.how);
    if (c.altered) {
      const std::string path = sshd_->root() + "/v9.9.9_test.zip";
      WriteFile(path, ReadFile(path) + "x");
    }
    SFTPUpdater updater = Updater();
    // With no public key file, even a correctly signed package cannot be checked and is refused.
    if (c.no_public_key) updater.PublicKeyFile = "";
    EXPECT_TRUE(updater.Update(appInfo).ok()) << c.name;
    EXPECT_EQ(before, Snapshot(app_.path())) << c.name;
    EXPECT_EQ(appInfo.NewVersion, "") << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
    const std::string log = Log();
    EXPECT_EQ(Count(log, c.warning), 1) << c.name << "\n" << log;
    ClearLog();
  }
}

// A package carries the program only: one that names the folder's state
// or an existing folder is refused whole, and nothing is written.
TEST_F(UpdaterTest, RefusesPackagesNamingStateOrAFolder) {
  StartServer();
  {
    auto records = WriteRecords();
    // The logs folder is moved to Journal and the keys folder to Secrets. Logs and Keys stay state
    // all the same, as the cases below show.
    appConfig.LogsFolder = "$Path/Journal";
    appConfig.KeysFolder = "Secrets";
  }
  WriteFile(app_.Join("a.txt"), "old a");
  WriteFile(app_.Join("config.json"), "{\"version\": 1}\n");
  WriteFile(app_.Join("configurator.url"), "http://127.0.0.1:1/?token=t\n");
  fs::create_directories(app_.Join("Keys"));
  WriteFile(app_.Join("Keys/client-rsa-2048-key.txt"), "private key");
  fs::create_directories(app_.Join("Secrets"));
  WriteFile(app_.Join("Secrets/key.txt"), "private key too");
  fs::create_directories(app_.Join("root/html"));
  WriteFile(app_.Join("root/html/index.html"), "<p>page</p>");
  const auto before = Snapshot(app_.path());
  // Snapshot skips the lock file, so its content is captured and compared on its own.
  const std::string lock = ReadFile(app_.Join(kAppLockFileName));
  const std::string state = "application state, not a program file", folder = "an existing folder";
  const std::pair<std::string, std::string> cases[] = {
      {kAppLockFileName, state},
      {"config.json", state},
      {"configurator.url", state},
      {"Keys/client-rsa-2048-key.txt", state},
      {"Secrets/key.txt", state},
      {"Journal/log.txt", state},
      {"Logs/log.txt", state},
      {"Temp/x", state},
      {"qor.old", state},
      {"root/html/index.html.old", state},
      {"root", folder},
      {"root/html", folder},
  };
  for (const auto& [target, why] : cases) {
    // The refused target comes second: the first would be applied.
    Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {target, "replaced"}}), Listing({"a.txt", target}),
            sign_key_);
    EXPECT_TRUE(Updater().Update(appInfo).ok()) << target;
    EXPECT_EQ(before, Snapshot(app_.path())) << target;
    EXPECT_EQ(ReadFile(app_.Join(kAppLockFileName)), lock) << target;
    // Logs is also left out of Snapshot, so this shows directly that the package's file was not
    // written there.
    EXPECT_FALSE(Exists(app_.Join("Logs/log.txt"))) << target;
    EXPECT_TRUE(TempIsEmpty()) << target;
    EXPECT_EQ(appInfo.NewVersion, "") << target;
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Warning\tupdate not applied: invalid package entry {" + target + "}: " + why), 1)
        << target << "\n" << log;
    // No entry was extracted: the whole package was judged before the first write.
    EXPECT_EQ(Count(log, "Extracting file"), 0) << target;
    ClearLog();
  }
}

// The update server must present a host key that the authorized-keys file
// lists for its address and port; otherwise no credential is sent.
TEST_F(UpdaterTest, AnUnknownHostKeyGetsNoLogin) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}}), Listing({"a.txt"}), sign_key_);
  const std::string port = std::to_string(sshd_->port());
  const std::string key = sshd_->HostKey("ssh-ed25519");
  const std::pair<std::string, std::string> cases[] = {
      {"no line", ""},
      {"another key for this server", "127.0.0.1:" + port + " " + client_.public_line + "\n"},
      {"its key for another port", "127.0.0.1:" + std::to_string(sshd_->port() + 1) + " " + key + "\n"},
      {"its key for another name", "localhost:" + port + " " + key + "\n"},
  };
  for (const auto& [name, lines] : cases) {
    KnowHosts(lines);
    EXPECT_EQ(Updater().Update(appInfo).message(),
              "unable to start connection and check updates. Error: server public key not found in authorized keys")
        << name;
  }
  EXPECT_EQ(ReadFile(app_.Join("a.txt")), "old a");
  EXPECT_EQ(appInfo.NewVersion, "");
  const std::string sshd_log = sshd_->Log();
  // No login method reached the server, so no credential was sent in any case.
  EXPECT_EQ(sshd_log.find("publickey"), std::string::npos) << sshd_log;
  EXPECT_EQ(sshd_log.find("password"), std::string::npos) << sshd_log;
  // One log line per refused case names the key the server presented.
  EXPECT_EQ(Count(Log(), "Server public key {"), 4);

  // Listed: the same server gets the login and the update applies.
  KnowHosts("127.0.0.1:" + port + " " + key + "\n");
  ASSERT_TRUE(Updater().Update(appInfo).ok());
  EXPECT_EQ(ReadFile(app_.Join("a.txt")), "new a");
  EXPECT_NE(sshd_->Log().find("Accepted publickey"), std::string::npos);
}

// The update password is the build's own secret, stored under the built-in
// passphrase: a machine's QOR_MACHINE_KEY does not change how it is read.
TEST_F(UpdaterTest, TheUpdatePasswordIsReadWithTheBuildsPassphrase) {
  TempDir dir;
  // This server accepts only the password "update secret" for user "qorclient".
  AsyncsshPeer server(dir.path(), AsyncsshMode::kSftp, "qorclient", "update secret");
  ASSERT_TRUE(server.ok()) << server.error();
  KnowHosts(server.AuthorizedKeysLines());
  Updates nothing;
  // Only a system other than this build's is listed, so a successful login ends with nothing to
  // do.
  nothing.Systems["plan9"].Versions[appInfo.Version].NewVersion = "2";
  WriteFile(server.root() + "/updates.json", EncodeUpdates(nothing));
  // A machine key from the environment, which MachineKey is expected to use and BuiltInMachineKey
  // to ignore.
  setenv("QOR_MACHINE_KEY", "this machine's own key", 1);
  struct Unset {
    ~Unset() { unsetenv("QOR_MACHINE_KEY"); }
  } unset;
  const std::pair<std::string, std::string> cases[] = {
      {*Encrypt("update secret", BuiltInMachineKey()), ""},
      {*Encrypt("update secret", MachineKey()),
       "unable to start connection and check updates. Error: unable to decrypt the update password with the "
       "build's passphrase: cipher: message authentication failed"},
  };
  for (const auto& [stored, error] : cases) {
    UpdateServer account;
    account.Address = "127.0.0.1";
    account.Port = server.port();
    account.Path = "/";
    account.User = "qorclient";
    account.Password = stored;
    Status s = SFTPUpdater{{account}, public_key_}.Update(appInfo);
    EXPECT_EQ(s.ok() ? "" : s.message(), error);
  }
  // One connection and one login in all: the second case failed before connecting.
  EXPECT_EQ(server.Events(), (std::vector<std::string>{"connect", "auth-password qorclient ok"}));
  EXPECT_EQ(Count(Log(), "Info\tNo updates found for operating system"), 1);
}

TEST_F(UpdaterTest, NothingForThisSystemOrVersion) {
  StartServer();
  Updates updates;
  updates.Systems["plan9"].Versions[appInfo.Version].NewVersion = "2";
  WriteFile(sshd_->root() + "/updates.json", EncodeUpdates(updates));
  ASSERT_TRUE(Updater().Update(appInfo).ok());
  // The system is now listed, but only for another version, so the second run stops at the version
  // look-up.
  updates.Systems[kBuildOS].Versions["0.0.1-other"].NewVersion = "2";
  WriteFile(sshd_->root() + "/updates.json", EncodeUpdates(updates));
  ASSERT_TRUE(Updater().Update(appInfo).ok());
  const std::string log = Log();
  EXPECT_EQ(Count(log, std::string("Info\tNo updates found for operating system {") + kBuildOS + "}"), 1) << log;
  EXPECT_EQ(Count(log, "Info\tNo updates found for version {" + appInfo.Version + "}"), 1) << log;
  EXPECT_EQ(Count(log, "Starting download"), 0);
  EXPECT_EQ(appInfo.NewVersion, "");
}

TEST_F(UpdaterTest, ErrorsReachTheCaller) {
  StartServer();
  // No "updates.json"; then one that is empty; then an account that fails.
  EXPECT_FALSE(Updater().Update(appInfo).ok());
  WriteFile(sshd_->root() + "/updates.json", "");
  Status empty = Updater().Update(appInfo);
  // An empty index fails as JSON and keeps the decoder's prefix.
  EXPECT_EQ(empty.message().rfind("json: ", 0), 0u) << empty.message();
  SFTPUpdater wrong_user = Updater();
  wrong_user.Servers[0].User = "nobody-here";
  EXPECT_EQ(wrong_user.Update(appInfo).message(),
            "unable to start connection and check updates. Error: authentication refused");
}

// The check as start-up runs it, against sshd on port 22 of the update
// server row's address, with the settings from the environment.
class CheckForUpdatesTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    saved_hosts_ = serverList;
    {
      // The mailbox table is replaced under its own mutex, separately from the WriteRecords guard
      // taken below.
      std::lock_guard lock(appConfig.mu);
      appConfig.Mailboxes = MailboxTable{};
    }
    auto records = WriteRecords();
    appConfig.DisableAutoupdate = false;
    appConfig.FirstExecution = false;
    // No previous check is recorded, so the once-a-day rule does not hold back the first check.
    appConfig.LastUpdateCheck.reset();
    appConfig.PrivateKey = client_.private_path;
    // checkForUpdates reads host keys from this file inside the application folder. Tests that
    // expect a login write to it.
    appConfig.AuthorizedKeys = app_.Join("authorized_keys");
  }
  void TearDown() override {
    for (const char* name : {"QOR_UPDATE_USER", "QOR_UPDATE_KEY", "QOR_UPDATE_PUBLIC_KEY"}) unsetenv(name);
    serverList = saved_hosts_;
    // Passing nullptr clears the fake clock that a test may have installed.
    SetClock(nullptr);
    UpdaterTest::TearDown();
  }

  // A mailbox of user "acme" with password "secret" on 127.0.0.1:port.
  static std::shared_ptr<Mailbox> AddMailbox(const std::string& name, int port, bool disabled) {
    auto mb = std::make_shared<Mailbox>();
    mb->Name = name;
    mb->Address = "127.0.0.1";
    mb->Port = port;
    mb->User = "acme";
    // Unlike the update password, a mailbox password is stored under MachineKey.
    mb->Password = *Encrypt("secret", MachineKey());
    mb->PasswordAuthentication = true;
    mb->Sessions = 1;
    mb->Disabled = disabled;
    EXPECT_TRUE(appConfig.AddMailbox(mb).ok());
    return mb;
  }

  // The update server row names address; the other rows name addresses of
  // the test's own (silent, e.g. "127.15.9.") where nothing listens.
  static void UpdateHost(const std::string& address, const std::string& silent) {
    ASSERT_TRUE(SetBankHosts(address + "," + silent + "2," + silent + "3," + silent + "4," + silent + "5").ok());
  }

  std::vector<Server> saved_hosts_;
};

TEST_F(CheckForUpdatesTest, RunsAtMostOnceADay) {
  UpdateHost("127.15.0.1", "127.15.9.");  // nothing listens: the check fails at once
  FakeClock clock(Time::Date(2024, 3, 10, 12, 0, 0, 0, Zone::Local()));
  SetClock(&clock);
  struct Case {
    const char* name;
    bool disabled, first;
    std::optional<Duration> since;  // last check this long ago
    bool runs;
  } cases[] = {
      {"23 hours ago", false, false, Hours(23), false},
      {"25 hours ago", false, false, Hours(25), true},
      {"never", false, false, std::nullopt, true},
      {"disabled", true, false, std::nullopt, false},
      {"first execution", false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The config file exists afterwards only if the check stamped the time and saved it.
    fs::remove(configPath);
    std::optional<CustomDate> last;
    // The last check is set this long before the fake now. For example, Hours(25) puts it at 11:00
    // the day before.
    if (c.since) last = CustomDate{clock.Now().Add(-*c.since)};
    {
      auto records = WriteRecords();
      appConfig.DisableAutoupdate = c.disabled;
      appConfig.FirstExecution = c.first;
      appConfig.LastUpdateCheck = last;
    }
    checkForUpdates();
    std::optional<CustomDate> now_last;
    {
      auto records = ReadRecords();
      now_last = appConfig.LastUpdateCheck;
    }
    if (c.runs) {
      ASSERT_TRUE(now_last.has_value()) << c.name;
      // The stamp is the fake clock's now, even though the check itself failed to connect.
      EXPECT_TRUE(now_last->Value.Equal(clock.Now())) << c.name;
      EXPECT_TRUE(Exists(configPath)) << c.name;  // stamped and saved
      const std::string log = Log();
      EXPECT_EQ(Count(log, "Warning\tUnable to execute update. Error: unable to start connection and check updates"), 1)
          << c.name << "\n" << log;
      ClearLog();
    } else {
      // When the check is skipped, the stamp stays as it was and nothing is saved.
      EXPECT_EQ(now_last.has_value(), last.has_value()) << c.name;
      EXPECT_FALSE(Exists(configPath)) << c.name;
    }
  }
}

TEST_F(CheckForUpdatesTest, LooksForNewFoldersThenUpdates) {
  // The update server must listen on port 22 of its own address, which some environments cannot
  // allow; the test is skipped there.
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  UpdateServerPeer update(peer_dir_.path(), "127.15.0.2");
  ASSERT_TRUE(update.ok()) << update.error();
  update.Authorize(client_.public_line);
  UpdateHost(update.address(), "127.15.10.");
  // With these variables set, the start-up check logs in as the peer's user with the client key
  // and verifies packages with the test's public key.
  setenv("QOR_UPDATE_USER", update.user().c_str(), 1);
  setenv("QOR_UPDATE_KEY", client_.private_path.c_str(), 1);
  setenv("QOR_UPDATE_PUBLIC_KEY", public_key_.c_str(), 1);
  TempDir src, tool;
  WriteFile(src.Join("new.txt"), "from the update");
  RunResult built = RunQor(tool.path(), {"createupdate", "-version", appInfo.Version, "-newversion", "9.9.9-test",
                                         "-path", src.path(), "-output", update.root(), "-signkey", sign_key_});
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  TempDir mailbox_dir;
  AsyncsshPeer sftp(mailbox_dir.path(), AsyncsshMode::kSftp, "acme", "secret");
  ASSERT_TRUE(sftp.ok()) << sftp.error();
  // One folder is later reported as new for sending, and two for receiving.
  for (const char* folder : {"acme/REMESSA", "acme/RETORNO", "acme/RETORNO_TESTE"}) {
    fs::create_directories(sftp.root() + "/" + folder);
  }
  WriteFile(app_.Join("authorized_keys"), update.AuthorizedKeysLines());
  // One mailbox with new folders on its server, one whose server is gone,
  // and one that is switched off: no look-up connects for it.
  AddMailbox("ACME", sftp.port(), false);
  ClosedPort gone;
  AddMailbox("GONE", gone.port(), false);
  auto off = AddMailbox("OFF", sftp.port(), true);

  checkForUpdates();
  EXPECT_EQ(ReadFile(app_.Join("new.txt")), "from the update");
  EXPECT_EQ(appInfo.NewVersion, "9.9.9-test");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Info\tLooking for new folders of mailbox {ACME}..."), 1) << log;
  EXPECT_EQ(Count(log, "Info\tLooking for new folders of mailbox {GONE}..."), 1) << log;
  EXPECT_EQ(Count(log, "mailbox {OFF}"), 0) << log;
  EXPECT_TRUE(off->SendFolders.empty() && off->ReceiveFolders.empty());
  EXPECT_EQ(Count(log, "Info\tdetected [1] new folder for mailbox [ACME] for send files"), 1) << log;
  EXPECT_EQ(Count(log, "Info\tdetected [2] new folders for mailbox [ACME] for receive files"), 1) << log;
  EXPECT_EQ(Count(log, "Warning\tUnable check new folders. Error: "), 1) << log;
  // The GONE look-up fails, and its warning comes after its start and before the update check, so
  // folder look-ups run first and a failure does not stop the update.
  EXPECT_LT(log.find("Looking for new folders of mailbox {GONE}"), log.find("Unable check new folders"));
  EXPECT_LT(log.find("Unable check new folders"), log.find("Checking for updates..."));
  EXPECT_EQ(Count(log, "Update completed successfully"), 1) << log;
  Result<Config> saved = LoadConfig(configPath);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_TRUE(saved->LastUpdateCheck.has_value());
}

// A server that sends its listing one entry at a time, steadily enough
// that no silence time-out ends it, holds the look-up of its mailbox only
// until the look-up's deadline; the next mailbox and the update follow.
TEST_F(CheckForUpdatesTest, ADrippingServerHoldsItsLookUpOnlyUntilItsDeadline) {
  UpdateHost("127.15.0.4", "127.15.12.");  // nothing listens: the update fails at once
  TempDir dir;
  AsyncsshPeer drip(dir.path(), AsyncsshMode::kDrip, "acme", "secret");
  ASSERT_TRUE(drip.ok()) << drip.error();
  AddMailbox("DRIP", drip.port(), false);
  ClosedPort gone;
  AddMailbox("GONE", gone.port(), false);
  // A short deadline so the test ends in seconds. Restore puts the default back even on early
  // exit.
  SetFolderCheckDeadline(std::chrono::seconds(3));
  struct Restore {
    ~Restore() { SetFolderCheckDeadline(kFolderCheckDeadline); }
  } restore;

  std::atomic<bool> ended{false};
  std::thread check([&] {
    checkForUpdates();
    ended = true;
  });
  // 90 s is well past the 3 s deadline, so running out of it means the look-up ignored its
  // deadline.
  const bool in_time = WaitUntil([&] { return ended.load(); }, std::chrono::seconds(90));
  // A thread that is still running cannot be joined without hanging the test, so it is detached
  // before the assertion fails.
  if (!in_time) check.detach();  // still listing: the look-up has no deadline
  ASSERT_TRUE(in_time);
  check.join();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Warning\tUnable check new folders. Error: the look-up of new folders did not end within 3 s"), 1)
      << log;
  EXPECT_LT(log.find("Looking for new folders of mailbox {DRIP}"), log.find("did not end within 3 s"));
  // The next mailbox is looked up after the timeout, not blocked by it.
  EXPECT_LT(log.find("did not end within 3 s"), log.find("Looking for new folders of mailbox {GONE}"));
  EXPECT_EQ(Count(log, "Warning\tUnable to execute update. Error: "), 1) << log;
  EXPECT_TRUE(Exists(configPath));  // the check was stamped and saved
}

// What the client reads is bounded: an oversized index or an oversized
// package is refused before anything is downloaded.
TEST_F(UpdaterTest, RefusesOversizedIndexAndPackage) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  const auto before = Snapshot(app_.path());
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}}), Listing({"a.txt"}), sign_key_);
  const std::string index = sshd_->root() + "/updates.json";
  const std::string signed_index = ReadFile(index);

  // Padded to one byte past 1 MiB: still a valid index.
  WriteFile(index, signed_index + std::string(kMaxUpdatesJsonSize + 1 - signed_index.size(), ' '));
  EXPECT_TRUE(Updater().Update(appInfo).ok());
  std::string log = Log();
  EXPECT_EQ(Count(log, "Warning\tupdate not applied: updates.json is larger than 1 MiB"), 1) << log;
  ClearLog();

  // The package grown (sparse) to one byte past 1 GiB.
  WriteFile(index, signed_index);
  // resize_file makes a sparse file, so the test needs no real 1 GiB of data. The size is read
  // from the server before any download starts.
  fs::resize_file(sshd_->root() + "/v9.9.9_test.zip", kMaxPackageSize + 1);
  EXPECT_TRUE(Updater().Update(appInfo).ok());
  log = Log();
  // 1073741825 is 1 GiB (1073741824 bytes) plus the one byte added above.
  EXPECT_EQ(Count(log, "Warning\tupdate not applied: the package is larger than 1 GiB (1073741825 bytes)"), 1)
      << log;
  EXPECT_EQ(Count(log, "Starting download"), 0) << log;

  EXPECT_EQ(before, Snapshot(app_.path()));
  EXPECT_EQ(appInfo.NewVersion, "");
  EXPECT_TRUE(TempIsEmpty());
}

// Two checks of one process at once: the second waits for the first, then
// finds the update applied and does nothing.
TEST_F(UpdaterTest, ChecksOfOneProcessRunOneAtATime) {
  StartServer();
  WriteFile(app_.Join("a.txt"), "old a");
  Publish(MakeZip(keys_.path(), {{"a.txt", "new a"}, {"b.txt", "new b"}}), Listing({"a.txt", "b.txt"}),
          sign_key_);
  SFTPUpdater first = Updater(), second = Updater();
  Status first_result, second_result;
  {
    // Both jthreads are joined when the block ends, so the results are final before they are read.
    std::jthread a([&] { first_result = first.Update(appInfo); });
    std::jthread b([&] { second_result = second.Update(appInfo); });
  }
  EXPECT_TRUE(first_result.ok()) << first_result.message();
  EXPECT_TRUE(second_result.ok()) << second_result.message();
  EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", "new a"}, {"b.txt", "new b"}}), Snapshot(app_.path()));
  const std::string log = Log();
  // The second check waited, then found the update already applied, so it logged no check of its
  // own.
  EXPECT_EQ(Count(log, "Checking for updates..."), 1) << log;
  EXPECT_EQ(Count(log, "Update completed successfully"), 1) << log;
  EXPECT_TRUE(TempIsEmpty());
}

}  // namespace
}  // namespace qor::testing

/*
 * Tests for CreateUpdateVersion and the "createupdate" command, which pack a source folder into a
 * zip named "v<new version>_<system>.zip" and record it in "updates.json", keyed by system and
 * then by the old version. The fixture fills a source folder with a few files that are kept and
 * many that a package leaves out. It reads results back through DecodeUpdates for the index and
 * ZipReader for the archive. The tests cover which files are kept and in what order, that an
 * existing entry or a published package is never replaced, and that a failed build leaves the
 * output folder as it was. The command's option checks run the real program through RunQor.
 */
#include "update/package_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/test_support.h"
#include "update/package.h"
#include "update/zip_archive.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::ReadFile;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

// The parent folders are made first, so nested paths such as "a/b/c.txt" can be written in one
// call.
void Put(const TempDir& dir, const std::string& rel, const std::string& content) {
  fs::create_directories(fs::path(dir.Join(rel)).parent_path());
  WriteFile(dir.Join(rel), content);
}

// The entries of the archive at path: name and content, in order.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& path) {
  // ZipReader needs the archive's size, taken from the file itself. On failure the EXPECT records
  // the error and an empty list comes back, so the caller's comparison fails instead of crashing.
  Result<std::unique_ptr<ZipReader>> zip = ZipReader::Open(path, fs::file_size(path));
  EXPECT_TRUE(zip.ok()) << zip.message();
  if (!zip.ok()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < (*zip)->Names().size(); ++i) {
    std::string content;
    // Extract hands the content over in pieces. Each piece is appended, and returning OK lets the
    // extraction go on.
    EXPECT_TRUE((*zip)->Extract(i, [&](std::string_view p) {
      content.append(p);
      return Status::OK();
    }).ok());
    out.emplace_back((*zip)->Names()[i], content);
  }
  return out;
}

std::vector<std::string> Targets(const UpdatePackage& p) {
  std::vector<std::string> out;
  for (const UpdateFile& f : p.Files) out.push_back(f.File + " " + f.Target);
  return out;
}

class UpdateBuilderTest : public ::testing::Test {
 protected:
  // All ten listed names are left out of a linux package. Of these, only "qor.exe", "run.BAT" and
  // "tool.exe.txt" go into a windows one. The three files written after them are the ones linux
  // keeps.
  void SetUp() override {
    for (const char* rel : {".gitignore", "README.GO", "main.go", "z.mod", "a/go.sum", "a/build_linux.bat",
                            "config.json/inner.txt", "qor.exe", "run.BAT", "tool.exe.txt"}) {
      Put(src_, rel, std::string("content of ") + rel);
    }
    Put(src_, "Zeta.txt", "zeta");
    Put(src_, "a/b/c.txt", "c");
    Put(src_, "qor", "program");
  }

  // If decoding fails, the failure is recorded and an empty Updates is returned, so the lookups
  // that follow still work.
  Updates Index() {
    Result<Updates> u = DecodeUpdates(ReadFile(out_.Join("updates.json")));
    EXPECT_TRUE(u.ok()) << u.message();
    return u.ok() ? *u : Updates();
  }

  TempDir src_, out_;
};

TEST_F(UpdateBuilderTest, PacksTheKeptFilesInWalkOrder) {
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", src_.path(), out_.path()).ok());
  Updates index = Index();
  // The entry is found under the system and then the old version "1.0". It names the new version
  // and the package file "v2.0_linux.zip".
  const UpdatePackage& p = index.Systems["linux"].Versions["1.0"];
  EXPECT_EQ(p.NewVersion, "2.0");
  EXPECT_EQ(p.Package, "v2.0_linux.zip");
  // The files come in walk order: "Zeta.txt" sorts before "a/…" because upper case comes before
  // lower case byte by byte, and "qor" comes last.
  EXPECT_EQ(Targets(p), (std::vector<std::string>{"Zeta.txt Zeta.txt", "c.txt a/b/c.txt", "qor qor"}));
  EXPECT_EQ(p.Sha256, "");
  EXPECT_EQ(Entries(out_.Join("v2.0_linux.zip")),
            (std::vector<std::pair<std::string, std::string>>{{"Zeta.txt", "zeta"}, {"a/b/c.txt", "c"}, {"qor", "program"}}));

  // Windows leaves out "qor" and keeps what other systems leave out.
  ASSERT_TRUE(CreateUpdateVersion("windows", "1.0", "2.0", src_.path(), out_.path()).ok());
  // The windows build drops "qor" and keeps the three names linux leaves out. Its entry sits
  // beside the linux one without replacing it.
  EXPECT_EQ(Targets(Index().Systems["windows"].Versions["1.0"]),
            (std::vector<std::string>{"Zeta.txt Zeta.txt", "c.txt a/b/c.txt", "qor.exe qor.exe",
                                      "run.BAT run.BAT", "tool.exe.txt tool.exe.txt"}));
  EXPECT_EQ(Index().Systems["linux"].Versions.size(), 1u);  // kept
}

TEST_F(UpdateBuilderTest, AVersionIsRegisteredOnce) {
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", src_.path(), out_.path()).ok());
  const std::string index = ReadFile(out_.Join("updates.json"));
  const std::string package = ReadFile(out_.Join("v2.0_linux.zip"));
  // The same system and old version are refused before anything is written: the index is unchanged
  // and no "v3.0" package appears.
  EXPECT_EQ(CreateUpdateVersion("linux", "1.0", "3.0", src_.path(), out_.path()).message(), "version already exist");
  EXPECT_EQ(ReadFile(out_.Join("updates.json")), index);
  EXPECT_FALSE(Exists(out_.Join("v3.0_linux.zip")));
  // Another version of the same system joins it.
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.1", "2.1", src_.path(), out_.path()).ok());
  EXPECT_EQ(Index().Systems["linux"].Versions.size(), 2u);
  EXPECT_EQ(ReadFile(out_.Join("v2.0_linux.zip")), package);
}

// A package that an entry names is never rewritten: its clients check it
// against that entry's checksum.
TEST_F(UpdateBuilderTest, NeverRewritesAPublishedPackage) {
  // This goes through the full command with a real signing key. The second run aims at the same
  // package name from a different source folder.
  TempDir app, other, keys;
  const std::string sign = testing::MakeSigningKey(keys.path(), "sign");
  Put(other, "qor", "another build");
  ASSERT_EQ(RunQor(app.path(), {"createupdate", "-system", "linux", "-version", "0.1.0", "-newversion", "0.3.0",
                                "-path", src_.path(), "-output", out_.path(), "-signkey", sign}).status, 0);
  const std::string index = ReadFile(out_.Join("updates.json"));
  const std::string package = ReadFile(out_.Join("v0.3.0_linux.zip"));
  testing::RunResult r = RunQor(app.path(), {"createupdate", "-system", "linux", "-version", "0.0.8", "-newversion",
                                             "0.3.0", "-path", other.path(), "-output", out_.path(), "-signkey",
                                             sign});
  EXPECT_EQ(r.status, 1);
  // The refusal names the package and the entry for version "0.1.0" that uses it. The exit status
  // is 1, and the index and the archive stay byte for byte the same.
  EXPECT_EQ(r.out, "package {v0.3.0_linux.zip} already exists and the entry for version {0.1.0} of system "
                   "{linux} uses it\n");
  EXPECT_EQ(ReadFile(out_.Join("updates.json")), index);
  EXPECT_EQ(ReadFile(out_.Join("v0.3.0_linux.zip")), package);
  // Only the index and the first package are in the output folder: no temporary or partial file is
  // left.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 2);
}

// A file that cannot be packed ends the build with its name, and the
// output folder stays as it was: no half-built package, no entry, an
// unpublished package of the same name untouched.
TEST_F(UpdateBuilderTest, AFileThatCannotBePackedLeavesNothing) {
  // A link to a file that does not exist cannot be opened while packing, which makes the build
  // fail partway.
  fs::create_symlink(src_.Join("gone.txt"), src_.Join("a/dangling.txt"));
  // An existing package of the same name that no entry names, and an index of "{}", must both
  // survive the failed build unchanged.
  WriteFile(out_.Join("v2.0_linux.zip"), "an unpublished package");
  WriteFile(out_.Join("updates.json"), "{}\n");
  Status s = CreateUpdateVersion("linux", "1.0", "2.0", src_.path(), out_.path());
  EXPECT_EQ(s.message(), "open " + src_.Join("a/dangling.txt") + ": No such file or directory");
  EXPECT_EQ(ReadFile(out_.Join("v2.0_linux.zip")), "an unpublished package");
  EXPECT_EQ(ReadFile(out_.Join("updates.json")), "{}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 2);
}

// The source holds only "main.go", which is left out. An archive with no entries is still written,
// but no entry is added, so the index stays "{}". No entry names the package, so running the same
// command again succeeds.
TEST_F(UpdateBuilderTest, NothingToPackGivesAnEmptyArchiveAndNoEntry) {
  TempDir only_left_out;
  Put(only_left_out, "main.go", "x");
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", only_left_out.path(), out_.path()).ok());
  EXPECT_TRUE(Entries(out_.Join("v2.0_linux.zip")).empty());
  EXPECT_EQ(ReadFile(out_.Join("updates.json")), "{}\n");
  // So the same command can run again.
  EXPECT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", only_left_out.path(), out_.path()).ok());
}

// An empty index file is not read as an empty index. It fails with a message starting "json: ",
// and neither the index nor a package is written.
TEST_F(UpdateBuilderTest, AnEmptyIndexIsADecodingError) {
  WriteFile(out_.Join("updates.json"), "");
  Status s = CreateUpdateVersion("linux", "1.0", "2.0", src_.path(), out_.path());
  EXPECT_EQ(s.message().rfind("json: ", 0), 0u) << s.message();
  EXPECT_EQ(ReadFile(out_.Join("updates.json")), "");
  EXPECT_FALSE(Exists(out_.Join("v2.0_linux.zip")));
}

// An output folder inside the source folder is not packed into itself, nor
// are the files being written.
TEST_F(UpdateBuilderTest, NeverPacksItsOwnOutput) {
  // The first build writes into "dist" inside the source, so nothing under "dist/" may be packed.
  // The second writes into the source folder itself, so neither its package nor "updates.json" may
  // be packed.
  const std::string inside = src_.Join("dist");
  fs::create_directories(inside);
  WriteFile(inside + "/old.txt", "earlier output");
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", src_.path(), inside).ok());
  for (const auto& [name, content] : Entries(inside + "/v2.0_linux.zip")) {
    EXPECT_NE(name.rfind("dist/", 0), 0u) << name;
  }
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.1", "2.1", src_.path(), src_.path()).ok());
  for (const auto& [name, content] : Entries(src_.Join("v2.1_linux.zip"))) {
    EXPECT_NE(name, "v2.1_linux.zip");
    EXPECT_NE(name, "updates.json");
  }
}

// A folder where the program has run and that a build has written into:
// only the program's own files go into the package.
TEST_F(UpdateBuilderTest, PacksOnlyTheProgramOfAUsedApplicationFolder) {
  // A folder after use and after a build. Only "qor", "root/html/…" and "sample/…" are kept. The
  // Logs, Keys and Temp folders, the folders that "config.json" names (Journal, Secrets), lock and
  // ".old" files, and the cmake and ninja outputs are all left out.
  TempDir app;
  Put(app, "qor", "program");
  // The program is given mode 0755, so its zip entry, the first one, is the only one marked
  // executable.
  fs::permissions(app.Join("qor"), fs::perms(0755));
  Put(app, "root/html/index.html", "<p>page</p>");
  Put(app, "sample/authorizedkeys.txt", "bank host keys");
  Put(app, "config.json", R"({"logs_folder": "$Path/Journal", "keys_folder": "Secrets", "temporary_folder": "/elsewhere"})");
  for (const char* rel : {"qor.lock", "configurator.url", "Logs/log.20261213.txt", "Keys/client-rsa-2048-key.txt",
                          "Temp/v1_linux.zip.0123456789abcdef", "Journal/log.txt", "Secrets/key.txt", "qor.old",
                          "root/html/index.html.old", "CMakeCache.txt", "build.ninja", ".ninja_log", ".ninja_deps",
                          "cmake_install.cmake", "CTestTestfile.cmake", "compile_commands.json",
                          "CMakeFiles/qor.dir/cli/main.cc.o", "libqor_core.a", "tests/CMakeFiles/x/y.o",
                          "Testing/Temporary/LastTest.log", "extra.o"}) {
    Put(app, rel, std::string("state ") + rel);
  }
  ASSERT_TRUE(CreateUpdateVersion("linux", "1.0", "2.0", app.path(), out_.path()).ok());
  EXPECT_EQ(Targets(Index().Systems["linux"].Versions["1.0"]),
            (std::vector<std::string>{"qor qor", "index.html root/html/index.html",
                                      "authorizedkeys.txt sample/authorizedkeys.txt"}));
  // The program is marked executable; the rest is not.
  Result<std::unique_ptr<ZipReader>> zip =
      ZipReader::Open(out_.Join("v2.0_linux.zip"), fs::file_size(out_.Join("v2.0_linux.zip")));
  ASSERT_TRUE(zip.ok()) << zip.message();
  ASSERT_EQ((*zip)->Names().size(), 3u);
  EXPECT_TRUE((*zip)->Executable(0));
  EXPECT_FALSE((*zip)->Executable(1));
  EXPECT_FALSE((*zip)->Executable(2));
}

// The options are checked in this order: version, new version, path, signing key, and then whether
// the key can be read. Each failure exits with status 1 and prints one line. The last check shows
// that nothing was written next to the application folder.
TEST(CreateUpdateCommandTest, ChecksItsOptionsInOrder) {
  TempDir app, src;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"createupdate"}, "Application version not provided\n"},
      {{"createupdate", "-newversion", "2", "-path", "x"}, "Application version not provided\n"},
      {{"createupdate", "-version", "1", "-path", "x"}, "Application new version not provided\n"},
      {{"createupdate", "-version", "1", "-newversion", "2"}, "Application path not provided\n"},
      {{"createupdate", "-version", "1", "-newversion", "2", "-path", src.path()},
       "Signing key not provided (-signkey): clients never apply an unsigned package\n"},
      {{"createupdate", "-version", "1", "-newversion", "2", "-path", src.path(), "-signkey", app.Join("none.pem")},
       "Unable to read signing key {" + app.Join("none.pem") + "}. Error: open " + app.Join("none.pem") +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult r = RunQor(app.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(Exists(app.Join("../updates.json")));
}

// Without -output the files go next to the application folder; the
// system defaults to this build's.
TEST(CreateUpdateCommandTest, WritesBesideTheApplicationFolder) {
  // The application folder is a child of parent, so the default output, which is beside the
  // application folder, lands in parent.
  TempDir parent;
  const std::string app = parent.Join("app");
  fs::create_directories(app);
  TempDir src, keys;
  WriteFile(src.Join("a.txt"), "a");
  testing::RunResult r = RunQor(app, {"createupdate", "-version", "1", "-newversion", "2", "-path", src.path(),
                                      "-signkey", testing::MakeSigningKey(keys.path(), "sign")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A successful build prints nothing.
  EXPECT_EQ(r.out, "");
  Result<Updates> u = DecodeUpdates(ReadFile(parent.Join("updates.json")));
  ASSERT_TRUE(u.ok());
  // Without -system, the entry is made under kBuildOS, and the package name ends with that system
  // too.
  EXPECT_EQ(u->Systems.count(kBuildOS), 1u);
  EXPECT_TRUE(Exists(parent.Join(std::string("v2_") + kBuildOS + ".zip")));
}

}  // namespace
}  // namespace qor

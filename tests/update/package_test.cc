/*
 * Tests the package layer on its own, with no server involved. It covers the JSON form of the
 * updates index in both directions, the text that a package signature covers, and signing and
 * checking that text with Ed25519 and RSA keys made by the openssl command-line tool. It also
 * checks how each package entry name is judged against an application folder, and which relative
 * paths an AppState counts as the folder's own state rather than program files. Decoding errors
 * are expected to carry a "json: " prefix, and entry problems come back as short fixed phrases.
 */
#include "update/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/test_support.h"
#include "update/signature.h"
#include "update/updater.h"

namespace qor::testing {
namespace {

TEST(UpdatesJsonTest, EncodesSortedWithOneBlankIndentAndEscapes) {
  Updates u;
  UpdatePackage p;
  p.NewVersion = "2.0<b>";
  p.Package = "v2.0_linux.zip";
  p.Files = {{"qor", "qor"}, {"index.html", "root/html/index.html"}};
  u.Systems["linux"].Versions["1.0-amd64"] = p;
  u.Systems["linux"].Versions["1.0-arm64"].NewVersion = "x&y";
  u.Systems["darwin"];  // an entry without versions
  EXPECT_EQ(EncodeUpdates(u),
            "{\n"
            " \"systems\": {\n"
            "  \"darwin\": {},\n"
            "  \"linux\": {\n"
            "   \"versions\": {\n"
            "    \"1.0-amd64\": {\n"
            "     \"new_version\": \"2.0\\u003cb\\u003e\",\n"
            "     \"package\": \"v2.0_linux.zip\",\n"
            "     \"files\": [\n"
            "      {\n"
            "       \"file\": \"qor\",\n"
            "       \"target\": \"qor\"\n"
            "      },\n"
            "      {\n"
            "       \"file\": \"index.html\",\n"
            "       \"target\": \"root/html/index.html\"\n"
            "      }\n"
            "     ]\n"
            "    },\n"
            "    \"1.0-arm64\": {\n"
            "     \"new_version\": \"x\\u0026y\"\n"
            "    }\n"
            "   }\n"
            "  }\n"
            " }\n"
            "}\n");
  // An index with no systems encodes to the bare object plus its final line feed, matching the
  // empty "darwin" entry above.
  EXPECT_EQ(EncodeUpdates(Updates()), "{}\n");
}

// The decoder tolerates extra members ("mode", "extra", "other") and null values, which it drops
// or turns into empty items rather than failing.
TEST(UpdatesJsonTest, Decodes) {
  Result<Updates> u = DecodeUpdates(
      R"({"systems": {"linux": {"versions": {"1.0": {"new_version": "2.0", "package": "p.zip",
          "files": [{"file": "a", "target": "d/a", "mode": 7}, null], "sha256": "ab",
          "signature": "c2ln", "extra": [1]}, "0.9": null}}, "windows": null}, "other": 1})");
  ASSERT_TRUE(u.ok()) << u.message();
  // "windows" is null and is dropped, so only "linux" is left.
  ASSERT_EQ(u->Systems.size(), 1u);
  const auto& versions = u->Systems.at("linux").Versions;
  // The "0.9" version is null and is dropped the same way.
  ASSERT_EQ(versions.size(), 1u);
  const UpdatePackage& p = versions.at("1.0");
  EXPECT_EQ(p.NewVersion, "2.0");
  EXPECT_EQ(p.Package, "p.zip");
  // The null in "files" still counts as an entry, a default UpdateFile, so the list holds two.
  ASSERT_EQ(p.Files.size(), 2u);
  EXPECT_EQ(p.Files[0].Target, "d/a");
  // The default UpdateFile from the null has an empty Target.
  EXPECT_EQ(p.Files[1].Target, "");
  EXPECT_EQ(p.Sha256, "ab");
  EXPECT_EQ(p.Signature, "c2ln");
}

// The inputs, in order: empty text, a cut-off object, "systems" as an array, a system as a number,
// "files" as an object, and "package" as a number. Each one must fail.
TEST(UpdatesJsonTest, DecodingErrors) {
  for (const char* text : {"", "{", R"({"systems": []})", R"({"systems": {"linux": 1}})",
                           R"({"systems": {"linux": {"versions": {"1": {"files": {}}}}}})",
                           R"({"systems": {"linux": {"versions": {"1": {"package": 5}}}}})"}) {
    Result<Updates> u = DecodeUpdates(text);
    ASSERT_FALSE(u.ok()) << text;
    // rfind with start 0 only matches at position 0, so this asserts that the message starts with
    // "json: ".
    EXPECT_EQ(u.message().rfind("json: ", 0), 0u) << u.message();
  }
}

TEST(UpdateSignatureTest, SignsAndVerifiesWithRsaAndEd25519) {
  TempDir dir;
  // Writes name.pem with openssl genpkey, then derives name.pub from it with "pkey -pubout", so
  // each name yields a matching private/public pair in dir.
  auto make = [&](const std::string& name, const std::vector<std::string>& genpkey) {
    std::vector<std::string> argv{"/usr/bin/openssl", "genpkey"};
    argv.insert(argv.end(), genpkey.begin(), genpkey.end());
    argv.insert(argv.end(), {"-out", dir.Join(name + ".pem")});
    EXPECT_EQ(RunProgram(argv).status, 0);
    EXPECT_EQ(RunProgram({"/usr/bin/openssl", "pkey", "-in", dir.Join(name + ".pem"), "-pubout",
                          "-out", dir.Join(name + ".pub")}).status, 0);
  };
  make("ed", {"-algorithm", "ed25519"});
  make("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  // A second Ed25519 key, used below to show that a key of the right algorithm but the wrong pair
  // still fails.
  make("other", {"-algorithm", "ed25519"});
  const std::string text =
      UpdateSigningText("linux", "1.0-amd64", "2.0-amd64", "v2.zip", "ab12", {"qor", "root/a.txt"});
  // The signed text is the "qor-update" line, then the system, the old version, the new version,
  // the package name and the checksum, one per line. Each target follows on its own line, and an
  // empty line ends it.
  EXPECT_EQ(text, "qor-update\nlinux\n1.0-amd64\n2.0-amd64\nv2.zip\nab12\nqor\nroot/a.txt\n\n");
  // With no targets, the checksum line is followed directly by the closing empty line.
  EXPECT_EQ(UpdateSigningText("linux", "1.0-amd64", "2.0-amd64", "v2.zip", "ab12", {}),
            "qor-update\nlinux\n1.0-amd64\n2.0-amd64\nv2.zip\nab12\n\n");
  // The same checks run for both algorithms, since Sign and Verify hide which key type was loaded.
  for (const std::string name : {"ed", "rsa"}) {
    Result<UpdateKey> signer = UpdateKey::LoadPrivate(dir.Join(name + ".pem"));
    ASSERT_TRUE(signer.ok()) << signer.message();
    Result<UpdateKey> checker = UpdateKey::LoadPublic(dir.Join(name + ".pub"));
    ASSERT_TRUE(checker.ok()) << checker.message();
    Result<std::string> signature = signer->Sign(text);
    ASSERT_TRUE(signature.ok()) << signature.message();
    EXPECT_TRUE(checker->Verify(text, *signature).ok()) << name;
    // Another version, a shorter file list, another key, a broken encoding.
    const std::string replayed =
        UpdateSigningText("linux", "0.9-amd64", "2.0-amd64", "v2.zip", "ab12", {"qor", "root/a.txt"});
    // Changing only the old version changes the signed text, so a signature cannot be reused for a
    // different starting version.
    EXPECT_EQ(checker->Verify(replayed, *signature).message(), "signature does not match");
    const std::string fewer = UpdateSigningText("linux", "1.0-amd64", "2.0-amd64", "v2.zip", "ab12", {"qor"});
    EXPECT_EQ(checker->Verify(fewer, *signature).message(), "signature does not match");
    Result<UpdateKey> other = UpdateKey::LoadPublic(dir.Join("other.pub"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Verify(text, *signature).message(), "signature does not match");
    // A signature that is not valid base64 gets its own message, distinct from a mismatch.
    EXPECT_EQ(checker->Verify(text, "not base64!").message(), "invalid signature encoding");
  }
  // A public key is no signing key, and a missing file says so.
  EXPECT_FALSE(UpdateKey::LoadPrivate(dir.Join("ed.pub")).ok());
  EXPECT_FALSE(UpdateKey::LoadPublic(dir.Join("missing.pub")).ok());
}

TEST(UpdateEntryTest, RefusesNamesThatLeadElsewhere) {
  TempDir dir;
  const std::string app = dir.Join("app");
  std::filesystem::create_directories(app + "/root");
  std::filesystem::create_directories(dir.Join("elsewhere"));
  // A folder link inside app that points to a sibling folder outside it.
  std::filesystem::create_directory_symlink(dir.Join("elsewhere"), app + "/linked");
  // A file link whose target need not exist. Only its presence on the path matters.
  std::filesystem::create_symlink(dir.Join("elsewhere/file"), app + "/root/file-link");
  struct Case {
    std::string name, problem;
  } cases[] = {
      {"qor", ""},
      {"root/html/index.html", ""},  // folders that do not exist yet
      {"", "empty name"},
      {"/etc/passwd", "absolute path"},
      {"../outside", "\".\" or \"..\" in path"},
      {"root/../../outside", "\".\" or \"..\" in path"},
      {"./qor", "\".\" or \"..\" in path"},
      {"root//x", "empty path element"},
      {"root\\x", "backslash in name"},
      {std::string("a\0b", 3), "NUL in name"},
      {"linked/file", "symbolic link on the way {" + app + "/linked}"},
      {"root/file-link", "symbolic link on the way {" + app + "/root/file-link}"},
      {"root", "an existing folder"},
      {"Logs", "application state, not a program file"},
      {"Keys/x/y", "application state, not a program file"},
      {"data/qor.old", "application state, not a program file"},
      {"Keys.txt", ""},
      {"root/config.json", ""},  // only the folder's own configuration
  };
  // An AppState with no configured folders, so only the built-in state names apply.
  const AppState state(app, {});
  for (const Case& c : cases) {
    // A fresh set for each case keeps one name from being reported as a duplicate of an earlier
    // case.
    std::set<std::string> seen;
    EXPECT_EQ(UpdateEntryProblem(app, c.name, seen, state), c.problem) << c.name;
  }
  std::set<std::string> seen;
  EXPECT_EQ(UpdateEntryProblem(app, "qor", seen, state), "");
  // The first call recorded "qor" in seen, so the same name in the same set is now refused.
  EXPECT_EQ(UpdateEntryProblem(app, "qor", seen, state), "duplicate target");
}

// Configured folder names count as the folders they name: "$Path" is the
// application folder, a relative name lies inside it.
TEST(AppStateTest, ConfiguredFoldersAreState) {
  // "$Path/Journal" and the relative "Secrets/ssh" both resolve inside /opt/qor. "/var/tmp/qor"
  // lies outside it, and the empty entry must be accepted without error.
  const AppState state("/opt/qor", {"$Path/Journal", "Secrets/ssh", "/var/tmp/qor", ""});
  const std::pair<std::string, bool> cases[] = {
      {"Journal/log.txt", true}, {"Secrets/ssh/key", true}, {"Secrets/other", false}, {"Logs", true},
      {"Temp/x", true},          {"Journalist", false},     {"qor", false},          {"qor.lock", true},
      {"configurator.url", true}, {"config.json", true},    {"sub/qor.lock", false},
  };
  for (const auto& [rel, held] : cases) EXPECT_EQ(state.Holds(rel), held) << rel;
}

}  // namespace
}  // namespace qor::testing

// The createupdate command: builds an update package of an application
// folder (update/package_builder.h) and signs it, into an output folder
// that it makes when missing ("$Path" stands for the application folder).
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/build_info.h"
#include "core/folders.h"
#include "core/logger.h"
#include "core/paths.h"
#include "update/package_builder.h"
#include "update/signature.h"

namespace qor {

void processCreateUpdate(const Args& args) {
  FlagSet fs("createupdate");
  std::string& system = fs.String("system", kBuildOS, "operating system of the clients to update");
  std::string& version = fs.String("version", "", "current version");
  std::string& newversion = fs.String("newversion", "", "new version");
  std::string& path = fs.String("path", "", "application folder");
  std::string& output = fs.String("output", "", "destination of update files");
  std::string& signkey =
      fs.String("signkey", "", "private key file (PEM, RSA or Ed25519) that signs the package");
  fs.Parse(args);

  if (version.empty()) logger.Fatal("Application version not provided");
  if (newversion.empty()) logger.Fatal("Application new version not provided");
  if (path.empty()) logger.Fatal("Application path not provided");
  if (signkey.empty()) {
    logger.Fatal("Signing key not provided (-signkey): clients never apply an unsigned package");
  }
  if (output.empty()) output = Join(appPath, "..");
  // A publisher names a new folder for each release: it is made here.
  Result<std::string> made = CreateFolderIfNotExist(output);
  if (!made.ok()) logger.Fatal(made.message());
  output = made.value();

  std::optional<UpdateKey> signer;
  if (!signkey.empty()) {
    Result<UpdateKey> key = UpdateKey::LoadPrivate(signkey);
    if (!key.ok()) logger.Fatalf("Unable to read signing key {%s}. Error: %s", signkey, key.message());
    signer = std::move(*key);
  }
  Status s = CreateUpdateVersion(system, version, newversion, path, output,
                                 signer ? &*signer : nullptr);
  if (!s.ok()) logger.Fatal(s.message());
}

}  // namespace qor

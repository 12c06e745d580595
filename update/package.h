// "updates.json", the update server's index: for each operating system and
// running version, the package that updates it. Written by the createupdate
// command, read by the update client.
//
//   {
//    "systems": {
//     "linux": {
//      "versions": {
//       "0.1.0-amd64": {
//        "new_version": "0.2.0-amd64",
//        "package": "v0.2.0-amd64_linux.zip",
//        "files": [ { "file": "qor", "target": "qor" } ],
//        "sha256": "<hex of the package>",
//        "signature": "<base64>"
//       }
//      }
//     }
//    }
//   }
//
// Empty values are left out. Readers ignore keys they do not know, so an
// index with "sha256" and "signature" stays readable by older clients.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/status.h"

namespace qor {

struct UpdateFile {
  std::string File;    // "file": base name (informational)
  std::string Target;  // "target": path below the application folder, "/"-separated;
                       // also the name of the archive entry holding it
};

struct UpdatePackage {
  std::string NewVersion;         // "new_version"
  std::string Package;            // "package": archive name beside "updates.json"
  std::vector<UpdateFile> Files;  // "files"
  std::string Sha256;             // "sha256": lower-case hex of the archive
  std::string Signature;          // "signature": Base64, see UpdateSigningText
};

struct UpdateVersion {
  std::map<std::string, UpdatePackage> Versions;  // "versions": running version -> package
};

struct Updates {
  std::map<std::string, UpdateVersion> Systems;  // "systems": operating system -> versions
};

// Reads an index. Unknown keys are ignored; null values and null table
// entries count as absent. Errors: "json: <reason>" for text that is not
// one JSON value (the empty text included) or holds a value of the wrong
// type.
Result<Updates> DecodeUpdates(const std::string& text);

// The index as written by createupdate: one blank of indentation per level,
// table keys in ascending byte order, record keys in the order above, "<",
// ">" and "&" escaped, a final line feed.
std::string EncodeUpdates(const Updates& updates);

// "v<new version>_<system>.zip".
std::string PackageName(const std::string& new_version, const std::string& system);

// What runs of the program keep in an application folder, as opposed to the
// program's own files: an update package neither carries nor replaces it.
// That is the lock file, the configurator's address file and
// "config.json" at the top of the folder, every file ending in ".old" (a
// file replaced by an update), and everything in the folders "Logs",
// "Keys" and "Temp" and in the logs, temporary and keys folders that the
// configuration names.
class AppState {
 public:
  // The state of the application folder app. configured holds the
  // configured folder names as stored: "$Path" stands for app, and a
  // relative name lies below app; empty names are passed over.
  AppState(const std::string& app, const std::vector<std::string>& configured);

  // Whether rel, a "/"-separated path below the application folder, is
  // part of its state.
  bool Holds(const std::string& rel) const;

 private:
  std::string app_;
  std::vector<std::string> folders_;
};

}  // namespace qor

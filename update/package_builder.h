// The update package builder behind the createupdate command: packs the
// files of an application folder into "v<new version>_<system>.zip" and
// registers it in "updates.json", both in an output folder from which the
// publisher copies them to the update server.
#pragma once

#include <string>

#include "core/status.h"
#include "update/signature.h"

namespace qor {

// Builds the package of srcFolder for clients of system running version
// and records it in outFolder's "updates.json" (created when missing).
// Files are taken depth-first in ascending name order; left out are files
// ending in ".go", ".mod", ".sum" or ".gitignore", paths containing
// "build_mac.bat", "build_linux.bat" or "config.json", for "windows" a file
// named "qor", for other systems names containing ".exe" or ".bat", the
// state of an application folder (AppState in update/package.h,
// with the folder names of srcFolder's own "config.json"), what a build
// leaves beside the program (CMake's and Ninja's files, the folders
// "CMakeFiles" and "Testing", "*.o" and "*.a"), and the builder's own
// output (outFolder when it lies inside srcFolder, the package and
// "updates.json"). A file with an execute bit is marked executable in the
// archive. With signer, the new entry also gets the package's "sha256"
// and "signature" (see update/signature.h); the createupdate
// command always passes one.
//
// Both files are written under temporary names beside their final ones and
// renamed into place only when the archive is complete and reads back with
// the entries listed; on any error the output folder is left as it was.
// Errors: "version already exist", "package {<name>} already exists and
// the entry for version {<version>} of system {<system>} uses it" (a
// published package is never rewritten), the read or decoding error of an
// existing "updates.json", a walk, open or read error naming the file
// ("open <path>: <reason>", "<path>: not a regular file", ...), an archive
// or write error.
Status CreateUpdateVersion(const std::string& system, const std::string& version,
                           const std::string& newVersion, const std::string& srcFolder,
                           const std::string& outFolder, const UpdateKey* signer = nullptr);

}  // namespace qor

// Moving a finished file into place: a download from the temporary folder to
// its local path, an uploaded file into its backup folder.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// The volume root of a path, as MoveFile compares it:
//   ""                -> ""
//   "C:\x", "c:"      -> the drive letter and colon
//   "\\server\share"  -> the two backslashes and the server name
//   "/Volumes/a/b"    -> "/Volumes";  "/file" -> "/file";  "a/b" -> "a"
std::string ExtractRootDriver(std::string_view path);

// Moves the file src to dst, replacing a file at dst. A rename is tried
// whenever both paths lie on the same root (every absolute path counts as
// such); when the roots differ, or the rename reports that the two paths are
// on different devices, the file is copied (mode 0755 for a new dst) and the
// source removed after the copy has been written and closed without error.
// On any failure src is left where it was (a partial copy is removed) and
// the error is returned.
Status MoveFile(const std::string& src, const std::string& dst);

}  // namespace qor

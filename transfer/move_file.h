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

// The fixed ending of the name under which MoveFile writes a copy in the
// target's folder before the copy takes the target's name. Such a name also
// begins with ".", so the usual collectors of a folder pass it by.
inline constexpr std::string_view kPartialCopySuffix = ".qor-part";

// Whether name (one path element) has the form of such a partial copy: the
// send-folder listing leaves these alone.
bool IsPartialCopyName(std::string_view name);

// Moves the file src to dst, replacing a file at dst. A rename is tried
// whenever both paths lie on the same root (every absolute path counts as
// such); when the roots differ, or the rename reports that the two paths are
// on different devices, the file is copied:
//   - into a new file of dst's folder with a partial-copy name (mode 0755),
//   - that file is synced and renamed over dst, dst's folder is synced,
//   - and only then is src removed.
// So dst holds either its old content or the whole of src, never a part,
// and a copy that reports success survives a power cut.
//
// With durable set, a rename is made as lasting as a copy: src's data is
// synced before the rename and dst's folder after it. Without it a rename is
// left to the file system's own timing.
//
// On any failure before the last rename, the partial copy is removed, dst
// and src stay as they were, and the error is returned. A failure to sync
// dst's folder, or to remove src after a copy, is returned as well: dst
// then already holds src's content, and after a copy src is still there.
Status MoveFile(const std::string& src, const std::string& dst, bool durable = false);

}  // namespace qor

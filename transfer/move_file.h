// Moving a finished file into place: a download from the temporary folder to
// its local path, an uploaded file into its backup folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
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

// The lock on a file that is being written (a download's temporary file, a
// partial copy), held from its creation until the object goes or Release
// runs. Another process, or another part of this one, that finds such a
// file unheld knows that its writer is gone. Move-only.
class FileHold {
 public:
  FileHold() = default;
  ~FileHold() { Release(); }
  FileHold(FileHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  void Release();

 private:
  friend int CreateHeldFile(const std::string& path, mode_t mode, FileHold* hold);
  int fd_ = -1;  // a second descriptor of the file's open description
};

// Creates path as a new file (never through a link, never over an existing
// entry) with the given mode, opened for writing, and puts the lock on it
// into *hold. The lock stays while *hold lives, also after the returned
// descriptor is closed, so a writer keeps its file held until it has moved
// it into place. Returns the descriptor (the caller closes it), or -1 with
// errno set.
int CreateHeldFile(const std::string& path, mode_t mode, FileHold* hold);

// For the end of a stop, when the transfers still running have been cut
// short: removes each file that a FileHold still holds (a download's
// temporary file, a partial copy), as long as its name still leads to the
// held file. Logs one line when anything was removed.
void RemoveHeldFiles();

// Removes from folder each regular file whose name ours accepts and that no
// process holds (see CreateHeldFile), whatever its age. Logs one line when
// anything was removed ("Removed {<n>} <what> from {<folder>}"), and a
// warning when the folder cannot be read or a file cannot be removed. A
// folder that does not exist has nothing to remove.
void RemoveUnheldFiles(const std::string& folder, bool (*ours)(std::string_view name), std::string_view what);

// Room on a volume that CheckMoveFile set aside for one move until the
// object goes or Release runs: the checks of other moves to that volume
// count it as taken.
class RoomReservation {
 public:
  RoomReservation() = default;
  ~RoomReservation() { Release(); }
  RoomReservation(const RoomReservation&) = delete;
  RoomReservation& operator=(const RoomReservation&) = delete;

  void Release();

 private:
  friend Status CheckMoveFile(const std::string& src, const std::string& dst, RoomReservation* room);
  dev_t volume_ = 0;
  uint64_t bytes_ = 0;  // 0: nothing reserved
};

// Whether the upload of src, whose file MoveFile is to put at dst once it
// is sent, can end with that move:
//   - dst's folder exists (it is created when missing, as a send folder is)
//     and takes new entries from this process: writable by it, not on a
//     read-only mount, not immutable;
//   - src's folder lets src go: the same, and neither immutable nor
//     append-only; with the sticky bit, src or the folder must belong to
//     this process's account (or the process may override that, as root
//     may);
//   - src is neither immutable nor append-only, and neither is a file at
//     dst that the move would replace, which in a sticky folder must be
//     this account's to replace as well;
//   - when the two lie on different volumes, dst's volume has room for a
//     copy of src beside the room that other moves in flight reserved
//     there. With room set, this move's room is reserved in *room, which
//     the caller keeps until the move has ended.
// Returns the reason otherwise, in the form "<folder or file>: <reason>".
Status CheckMoveFile(const std::string& src, const std::string& dst, RoomReservation* room = nullptr);

// MoveFile(src, dst) for a file that was sent, into its backup folder.
// When it replaced a file of the same name there, a warning that names it
// is logged, after log_prefix ("[process-transfer] [mailbox] ").
Status MoveToBackup(const std::string& src, const std::string& dst, std::string_view log_prefix);

// Moves the file src to dst, replacing a file at dst. A rename is tried
// whenever both paths lie on the same root (every absolute path counts as
// such); when the roots differ, or the rename reports that the two paths are
// on different devices, the file is copied:
//   - into a new file of dst's folder with a partial-copy name, held while
//     it is written (see CreateHeldFile), with src's permission bits,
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

// Whether a and b show one file in one state: the same device, inode, size
// and modification time.
bool SameFileState(const struct stat& a, const struct stat& b);

// What MoveSentFile found under the sent file's name.
enum class SentFile {
  kMoved,     // the file that was sent, now moved (or removed)
  kReplaced,  // another file, left in place
  kVanished,  // nothing
};

// Moves the file src, which was just sent, to dst with MoveToBackup
// (log_prefix as there), or
// removes it when dst is empty, only when src still names the file that
// was sent: sent is its state when it was opened for sending (device,
// inode, size, modification time; a link counts as the file it leads to).
// The file that src names is first renamed aside, in its own folder, under
// a partial-copy name that the send-folder listing passes by; only what was
// taken that way is compared with sent and then moved or removed, so a new
// file that arrives under src at any moment is never taken for the sent
// one. A taken file that is not the sent one goes back under src (never
// over a file that arrived there meanwhile): *outcome says kReplaced. A
// name that no longer exists: kVanished. Errors: MoveFile's or the
// removal's (the sent file is then back under src), or the failure to
// put a new file back (the error names where it stays).
Status MoveSentFile(const std::string& src, const std::string& dst, const struct stat& sent,
                    std::string_view log_prefix, SentFile* outcome);

}  // namespace qor

#include "transfer/listing.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>

#include "core/app.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "transfer/manager.h"
#include "transfer/move_file.h"
#include "transfer/preparation.h"
#include "transfer/transfer_list.h"

namespace qor {
namespace {

// One entry of a listed folder, local or remote.
struct Entry {
  std::string name;
  bool info_ok = true;  // size and time could be read (local entries)
  // A local symbolic link whose owner is not the owner of what it points
  // to: never listed, queued or moved (see ListLocal).
  bool foreign_link = false;
  // A local entry that is neither a folder nor a regular file (a named
  // pipe, a socket, a device): never sent.
  bool special = false;
  // A remote name longer than any folder takes; name holds its start.
  bool long_name = false;
  bool is_dir = false;
  int64_t size = 0;
  Time mod_time;
};

// The fields of one send or receive folder that a lister needs, copied
// under the records lock, with the paths worked out.
struct Folder {
  bool receive = false;
  std::string configured_local;  // as configured, "$Path" unexpanded
  std::string local, remote, backup, end_line, run_sync, run_async;
  bool disabled = false, disabled_listing = false, remove_after_copy = false;
  std::vector<std::string> regex;
};

// The fields both folder kinds have; the caller holds the records lock.
template <typename F>
Folder CommonFields(const F& f) {
  Folder out;
  out.configured_local = f.Local;
  out.local = f.Local;
  out.remote = f.Remote;
  out.run_sync = f.RunSync;
  out.run_async = f.RunAsync;
  out.disabled = f.Disabled;
  out.disabled_listing = f.DisabledListing;
  out.regex = f.Regex;
  return out;
}

Folder FromSend(const SenderFolder& f) {
  auto records = ReadRecords();
  Folder out = CommonFields(f);
  out.backup = f.Backup;
  return out;
}

Folder FromReceive(const ReceiveFolder& f) {
  auto records = ReadRecords();
  Folder out = CommonFields(f);
  out.receive = true;
  out.end_line = f.EndLine;
  out.remove_after_copy = f.RemoveAfterCopy;
  return out;
}

std::string NameOf(const Mailbox& mb) {
  auto records = ReadRecords();
  return mb.Name;
}

std::string Shown(const Time& t) { return t.Format(kDateTimeLayout); }

// The warning for a remote entry whose name is longer than any folder
// takes (start: the part of it that was kept).
void WarnLongName(int64_t seq, const std::string& mailbox, const std::string& folder, const std::string& start) {
  logger.LogWarningf("[%d] [%s] Remote name starting %q in {%s} is longer than %d bytes and is skipped", seq,
                     mailbox, start, folder, ssh::kMaxNameLength);
}

// The entries of a local folder sorted by name, each with its size and
// modification time (links followed); info_ok is false for an entry whose
// information cannot be read.
//
// A symbolic link counts as what it points to only when the link and its
// target have the same owner (IsForeignLink).
Result<std::vector<Entry>> ListLocal(const std::string& folder) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names.ok()) return names.status();
  std::vector<Entry> entries;
  for (std::string& name : *names) {
    // A copy on its way into the folder is not a file to send yet.
    if (!IsPartialCopyName(name)) entries.push_back(Entry{std::move(name)});
  }
  for (Entry& e : entries) {
    const std::string path = Join(folder, e.name);
    Result<struct stat> link = Files().Stat(path, FinalLink::kRefuse, "");
    Result<struct stat> followed = link.ok() ? Files().Stat(path, FinalLink::kFollow, "") : link;
    if (!followed.ok()) {
      e.info_ok = false;
      continue;
    }
    const struct stat& st = *followed;
    if (IsForeignLink(*link, st)) {
      e.foreign_link = true;
      continue;
    }
    e.is_dir = S_ISDIR(st.st_mode);
    e.special = !e.is_dir && !S_ISREG(st.st_mode);
    e.size = st.st_size;
    e.mod_time = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, Zone::Local());
  }
  return entries;
}

std::atomic<int64_t> listing_deadline_s{kRemoteListingDeadline.count()};

// Bounds the remote listing that the calling thread makes while it lives.
class ListingDeadline {
 public:
  ListingDeadline()
      : deadline_(std::chrono::steady_clock::now() + RemoteListingDeadline(),
                  Format("the listing did not end within %d s", RemoteListingDeadline().count())) {}

 private:
  ssh::ThreadDeadline deadline_;
};

Result<std::vector<Entry>> ListRemote(Session& session, const std::string& folder) {
  ListingDeadline deadline;
  auto listed = session.sftpClient->ReadDir(folder);
  if (!listed.ok()) return listed.status();
  std::vector<Entry> entries;
  entries.reserve(listed->size());
  for (const ssh::FileAttributes& a : *listed) {
    Entry e;
    e.name = a.name;
    e.long_name = a.long_name;
    e.is_dir = a.is_dir;
    e.size = a.size;
    e.mod_time = Time::FromUnix(a.mtime, 0, Zone::Local());
    entries.push_back(std::move(e));
  }
  return entries;
}

class FolderLister {
 public:
  FolderLister(const Manager::Listing& listing, std::string mailbox_name)
      : l_(listing), mb_name_(std::move(mailbox_name)) {}

  // Lists one folder and queues its transfers. False when a pattern error
  // ended the job and the lister must stop.
  bool List(Folder f) {
    if (f.disabled) {
      Warn(f.receive ? "Receive folder {%s} is disabled" : "Send folder {%s} is disabled", f.configured_local);
      return true;
    }
    f.local = Clean(ExpandPath(f.local));
    if (!f.backup.empty()) f.backup = Clean(ExpandPath(f.backup));
    f.remote = Clean(f.remote);
    const std::string& listed = f.receive ? f.remote : f.local;
    Info(f.receive ? "Listing files from remote folder {%s}..." : "Listing files from local folder {%s}...",
         listed);
    auto entries = f.receive ? ListRemote(*l_.session, f.remote) : ListLocal(f.local);
    if (!entries.ok()) {
      const std::string message =
          Format(f.receive ? "Unable to list files from remote folder {%s}. Error: %s"
                           : "Unable to list files from local folder {%s}. Error: %s",
                 listed, entries.status());
      logger.LogErrorf("[%d] [%s] %s", l_.seq, mb_name_, message);
      l_.job->End(message, 1);
      return true;
    }
    if (entries->empty()) {
      Warn("No files found in {%s}", listed);
      return true;
    }
    if (!Summarise(f, *entries, listed)) return false;
    return Queue(f, *entries);
  }

 private:
  template <typename... A>
  void Info(std::string_view format, const A&... args) {
    logger.LogInfof("[%d] [%s] %s", l_.seq, mb_name_, Format(format, args...));
  }
  template <typename... A>
  void Warn(std::string_view format, const A&... args) {
    logger.LogWarningf("[%d] [%s] %s", l_.seq, mb_name_, Format(format, args...));
  }

  // An entry that is neither listed nor queued: unreadable information of
  // a local entry, a link to another owner's file, a local entry that is no
  // regular file or folder, a remote name too long for any folder (these
  // three logged in the listing pass only), or a remote name that could
  // point outside the local folder. Logged in each pass.
  bool Unusable(const Folder& f, const Entry& e, bool listing_pass) {
    if (e.foreign_link) {
      if (listing_pass) {
        Warn("Symbolic link {%s} is skipped: it and its target have different owners", Join(f.local, e.name));
      }
      return true;
    }
    if (e.special) {
      if (listing_pass) Warn("{%s} is skipped: it is not a regular file", Join(f.local, e.name));
      return true;
    }
    if (e.long_name) {
      if (listing_pass) WarnLongName(l_.seq, mb_name_, f.remote, e.name);
      return true;
    }
    if (!e.info_ok) {
      Warn("Unable to get information about file {%s}", e.name);
      return true;
    }
    if (f.receive && !IsPlainEntryName(e.name)) {
      Warn("Remote file %q in {%s} is not a plain file name and is skipped", e.name, f.remote);
      return true;
    }
    return false;
  }

  // Ends the job with a pattern error.
  void PatternError(const Status& s) {
    logger.LogErrorf("[%d] [%s] %s", l_.seq, mb_name_, s.message());
    l_.job->End(s.message(), 1);
  }

  // The listing pass: the log lines of each entry and the summary.
  bool Summarise(const Folder& f, const std::vector<Entry>& entries, const std::string& listed) {
    int64_t files = 0, folders = 0, matches = 0;
    for (const Entry& e : entries) {
      if (Unusable(f, e, true)) continue;
      if (e.is_dir) {
        if (!f.disabled_listing) Info("<DIR>  %s", e.name);
        ++folders;
        continue;
      }
      ++files;
      if (f.regex.empty()) {
        if (!f.disabled_listing) Info("<FILE> %s %12d %s", Shown(e.mod_time), e.size, e.name);
        continue;
      }
      auto matched = MatchRegexList(e.name, f.regex);
      if (!matched.ok()) {
        PatternError(matched.status());
        return false;
      }
      if (*matched) ++matches;
      if (!f.disabled_listing) {
        Info(*matched ? "RegexMatch    <FILE> %s %12d %s" : "RegexNotMatch <FILE> %s %12d %s",
             Shown(e.mod_time), e.size, e.name);
      }
    }
    if (f.regex.empty()) {
      Info("Found {%d} files and {%d} folders in {%s}", files, folders, listed);
    } else {
      Info("Found {%d} files and {%d} folders in {%s}, {%d} files match to regex", files, folders, listed,
           matches);
    }
    return true;
  }

  // The queueing pass: one transfer per file that passes the patterns.
  bool Queue(const Folder& f, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if (e.is_dir) continue;
      if (Unusable(f, e, false)) continue;
      if (!f.regex.empty()) {
        auto matched = MatchRegexList(e.name, f.regex);
        if (!matched.ok()) {
          PatternError(matched.status());
          return false;
        }
        if (!*matched) continue;
      }
      const std::string local = Join(f.local, e.name), remote = Clean(f.remote + "/" + e.name);
      if (!l_.job->ClaimFile(!f.receive, local, remote)) {
        Warn("{%s} is already queued for {%s} by another folder with the same local and remote folder: it is "
             "transferred once",
             f.receive ? remote : local, f.receive ? local : remote);
        continue;
      }
      auto t = std::make_shared<Transfer>();
      t->ProcessID = l_.seq;
      t->TransferID = l_.counter->Inc();
      t->Mailbox = l_.job->mailbox;
      t->Test = l_.job->test;
      t->Local = local;
      t->Remote = remote;
      if (f.receive) {
        t->EndLine = f.end_line;
        t->Mode = f.remove_after_copy ? ModeDownloadAndDelete : ModeDownload;
      } else {
        if (!f.backup.empty()) t->Backup = Join(f.backup, e.name);
        t->Mode = f.backup.empty() ? ModeUpload : ModeUploadWithBackup;
      }
      t->RunSync = f.run_sync;
      t->RunAsync = f.run_async;
      t->Size = e.size;
      t->ModTime = e.mod_time;
      if (!l_.job->test) transferList.Add(t);
      l_.job->AddTransfer(t);
      l_.queue->Push(std::move(t));
    }
    return true;
  }

  const Manager::Listing& l_;
  std::string mb_name_;
};

}  // namespace

std::chrono::seconds RemoteListingDeadline() { return std::chrono::seconds(listing_deadline_s.load()); }

void SetRemoteListingDeadline(std::chrono::seconds deadline) { listing_deadline_s = deadline.count(); }

Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : patterns) {
    RE2 re(pattern, options);
    if (!re.ok()) {
      return Status::Error(Format("regex pattern: %s is invalid. Error: %s", pattern, re.error()));
    }
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re)) return true;
  }
  return false;
}

bool IsForeignLink(const struct stat& link, const struct stat& target) {
  return S_ISLNK(link.st_mode) && link.st_uid != target.st_uid;
}

namespace {

// A folder that preparation refused is not listed; preparation logged why.
bool IsRefused(const Manager::Listing& listing, const void* folder) {
  return listing.refused != nullptr && listing.refused->Has(folder);
}

}  // namespace

void Manager::listFilesToSend(const Listing& listing) {
  const Mailbox& mb = *listing.job->mailbox;
  // A job that names one receive folder lists no send folder.
  if (listing.job->receiveFolder) return;
  std::vector<std::shared_ptr<SenderFolder>> folders;
  {
    auto records = ReadRecords();
    folders = mb.SendFolders;
  }
  FolderLister lister(listing, NameOf(mb));
  for (const auto& f : folders) {
    if (!f || IsRefused(listing, f.get())) continue;
    if (!lister.List(FromSend(*f))) return;
  }
}

void Manager::listFilesToReceive(const Listing& listing) {
  const Mailbox& mb = *listing.job->mailbox;
  std::vector<std::shared_ptr<ReceiveFolder>> folders;
  if (listing.job->receiveFolder) {
    folders.push_back(listing.job->receiveFolder);
  } else {
    auto records = ReadRecords();
    folders = mb.ReceiveFolders;
  }
  FolderLister lister(listing, NameOf(mb));
  for (const auto& f : folders) {
    if (!f || IsRefused(listing, f.get())) continue;
    if (!lister.List(FromReceive(*f))) return;
  }
}

void NumberGivenTransfers(Job& job, int64_t seq) {
  int64_t id = 0;
  for (const auto& t : job.Transfers()) {
    t->SetNumber(seq, ++id);
    // Whatever made the transfers, a test job only pretends to move them.
    // (Only set when unset: the pages may read the flag meanwhile.)
    if (job.test && !t->Test) t->Test = true;
  }
}

void Manager::feedTransfers(const Listing& listing) {
  // Numbered already (NumberGivenTransfers).
  for (const auto& t : listing.job->Transfers()) {
    // Each transfer's own folders, checked and made as a listing job's are
    // before it lists: a refused one fails that transfer alone.
    if (!t->Test) {
      if (Status s = PrepareTransferFolders(*t); !s.ok()) {
        logger.LogErrorf("[%d-%d] [%s] %s", t->ProcessID, t->TransferID, NameOf(*listing.job->mailbox), s.message());
        t->Start();
        t->End(s.message(), 1);
        continue;
      }
    }
    listing.queue->Push(t);
  }
}

void ListSFTPDirRecursive(int64_t seq, const Mailbox& mb, Session& session, const std::string& path,
                          int64_t depth) {
  if (depth == 0) return;
  // Whatever the setting says, the walk ends at these bounds: a server
  // whose tree never ends must not keep the run going or fill the memory.
  const int64_t levels = depth < 0 || depth > kMaxDeepFolderList ? kMaxDeepFolderList : depth;
  const std::string name = NameOf(mb);
  struct Pending {
    std::string path;
    int64_t level;  // 1 for path itself
  };
  // Folders still to list, the next one last: a folder's sub-folders are
  // listed, the last listed first, before the folders that came before it.
  std::vector<Pending> pending{{path, 1}};
  int64_t total = 0;  // entries listed so far
  // One deadline for the whole walk: its entries are bounded as one
  // folder's are.
  ListingDeadline deadline;
  while (!pending.empty()) {
    const Pending folder = std::move(pending.back());
    pending.pop_back();
    logger.LogInfof("[%d] [%s] Listing files and folders in {%s}...", seq, name, folder.path);
    auto listed = session.sftpClient->ReadDir(folder.path);
    if (!listed.ok()) {
      logger.LogErrorf("[%d] [%s] Unable to list folder {%s}. Error: %s", seq, name, folder.path, listed.status());
      continue;
    }
    if (listed->empty()) {
      logger.LogWarningf("[%d] [%s] No files found in {%s}", seq, name, folder.path);
      continue;
    }
    int64_t files = 0, folders = 0;
    std::vector<Pending> below;
    for (const ssh::FileAttributes& a : *listed) {
      if (a.long_name) {
        WarnLongName(seq, name, folder.path, a.name);
      } else if (a.is_dir) {
        logger.LogInfof("[%d] [%s] <DIR>  %s", seq, name, a.name);
        ++folders;
        // A name that is not a plain name would lead the walk elsewhere.
        if (IsPlainEntryName(a.name)) {
          const std::string& p = folder.path;
          below.push_back({!p.empty() && p.back() == '/' ? p + a.name : p + "/" + a.name, folder.level + 1});
        }
      } else {
        logger.LogInfof("[%d] [%s] <FILE> %s %12d %s", seq, name,
                        Shown(Time::FromUnix(a.mtime, 0, Zone::Local())), a.size, a.name);
        ++files;
      }
    }
    logger.LogInfof("[%d] [%s] Found {%d} files and {%d} folders in {%s}", seq, name, files, folders,
                    folder.path);
    total += static_cast<int64_t>(listed->size());
    if (total > kMaxTreeEntries) {
      logger.LogErrorf("[%d] [%s] Listing of the remote folders stopped after %d entries, the most that one "
                       "listing of the tree takes",
                       seq, name, total);
      return;
    }
    if (below.empty()) continue;
    if (folder.level >= levels) {
      if (depth < 0 || depth > kMaxDeepFolderList) {
        logger.LogErrorf("[%d] [%s] Folders below {%s} are not listed: the tree is deeper than %d levels, the "
                         "most that one listing of the tree takes",
                         seq, name, folder.path, kMaxDeepFolderList);
      }
      continue;
    }
    for (Pending& p : below) pending.push_back(std::move(p));
  }
}

}  // namespace qor

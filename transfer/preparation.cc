#include "transfer/preparation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/timeutil.h"

namespace qor {
namespace {

// The folder fields a preparation step needs, copied under the records lock.
struct FolderPaths {
  std::string local, remote, backup;
  int64_t remove_backup_after = 0;
};

struct MailboxFolders {
  std::string name;
  std::vector<FolderPaths> receive, send;
  std::string temporary;  // the configured temporary folder, resolved
};

MailboxFolders CopyFolders(const Mailbox& mb) {
  MailboxFolders out;
  auto records = ReadRecords();
  out.name = mb.Name;
  out.temporary = ResolveFolder(appConfig.TemporaryFolder);
  for (const auto& f : mb.ReceiveFolders) {
    if (f) out.receive.push_back({f->Local, f->Remote, "", 0});
  }
  for (const auto& f : mb.SendFolders) {
    if (f) out.send.push_back({f->Local, f->Remote, f->Backup, f->RemoveBackupAfter});
  }
  return out;
}

}  // namespace

// Checked before anything is created in the folder and, when created now,
// again afterwards, since inside a shared folder another account may have
// taken the name first.
Status PrepareFolder(const std::string& folder) {
  const std::string path = ExpandPath(folder);
  if (Status s = CheckFolderNotRedirectable(path); !s.ok()) return s;
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (auto r = CreateFolderIfNotExist(folder); !r.ok()) return r.status();
  return existed ? Status::OK() : CheckFolderNotRedirectable(path);
}

Status processMailboxConfiguration(const Mailbox& mb) {
  MailboxFolders folders = CopyFolders(mb);
  for (const FolderPaths& f : folders.receive) {
    if (f.local.empty()) return Status::Error("reception folder not provided");
    if (Status s = PrepareFolder(f.local); !s.ok()) return s;
    if (f.remote.empty()) return Status::Error("server send folder not provided");
  }
  for (const FolderPaths& f : folders.send) {
    if (f.local.empty()) return Status::Error("send folder not provided");
    if (Status s = PrepareFolder(f.local); !s.ok()) return s;
    if (f.remote.empty()) return Status::Error("server reception folder not provided");
    if (!f.backup.empty()) {
      if (Status s = PrepareFolder(f.backup); !s.ok()) return s;
    }
  }
  // Received files are written there first: it is checked like the
  // folders they end in.
  return CheckFolderNotRedirectable(folders.temporary);
}

void DeleteOldBackupFiles(int64_t seq, const Mailbox& mb) {
  MailboxFolders folders = CopyFolders(mb);
  for (const FolderPaths& f : folders.send) {
    if (f.backup.empty() || f.remove_backup_after <= 0) continue;
    const std::string folder = ExpandPath(f.backup);
    auto names = ListFolder(folder);
    if (!names.ok()) {
      logger.LogErrorf("[%d] [%s] Unable to list backup files in {%s}. Error: %s", seq, folders.name,
                       folder, names.status());
      continue;
    }
    for (const std::string& name : *names) {
      const std::string path = Join(folder, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        logger.LogWarningf("[%d] [%s] Unable get information about file {%s}. Error: %s", seq,
                           folders.name, path, PosixError("lstat " + path, errno));
        continue;
      }
      // Sub-folders are not the program's backups: they stay as they are.
      if (S_ISDIR(st.st_mode)) continue;
      // The age counts from when the file entered the backup folder (a
      // rename or a copy sets the status-change time), not from when it was
      // written: a file made long ago and sent today stays its full time.
      const Time entered = Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
      const Time limit = Now().Add(-Days(f.remove_backup_after));
      if (!entered.Before(limit)) continue;
      if (Status s = Files().Remove(path, "remove " + path); !s.ok()) {
        logger.LogErrorf("[%d] [%s] Unable to delete backup file {%s}. Error: %s", seq, folders.name, path, s);
      } else {
        logger.LogInfof("[%d] [%s] Backup file {%s} removed successfully", seq, folders.name, path);
      }
    }
  }
}

}  // namespace qor

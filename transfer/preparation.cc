/*
 * Readies a mailbox's folders before transfers and clears its old backups. The folder fields are
 * first copied out of the records under the records lock, then created or checked without it. A
 * folder that cannot be used goes into RefusedFolders with its reason, keyed by the address of its
 * record, while a missing required field fails the whole mailbox. RefuseBadPatterns adds folders
 * with invalid patterns, ReportRefusedFolders logs every reason and ends the job, and
 * DeleteOldBackupFiles skips refused folders.
 */
#include "transfer/preparation.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/app.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/safe_path.h"
#include "core/setting_checks.h"
#include "core/timeutil.h"
#include "core/unicode.h"

namespace qor {
namespace {

// The folder fields a preparation step needs, copied under the records lock.
struct FolderPaths {
  // Only compared as an identity key in RefusedFolders; in this file it is never dereferenced once
  // the lock is released.
  const void* record = nullptr;  // the SenderFolder or ReceiveFolder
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
    // Receive folders have no backup, so those fields stay empty and zero.
    if (f) out.receive.push_back({f.get(), f->Local, f->Remote, "", 0});
  }
  for (const auto& f : mb.SendFolders) {
    if (f) out.send.push_back({f.get(), f->Local, f->Remote, f->Backup, f->RemoveBackupAfter});
  }
  return out;
}

}  // namespace

bool RefusedFolders::Has(const void* folder) const {
  for (const auto& [record, reason] : refused_) {
    if (record == folder) return true;
  }
  return false;
}

std::vector<std::string> RefusedFolders::Reasons() const {
  std::vector<std::string> reasons;
  for (const auto& [record, reason] : refused_) reasons.push_back(reason);
  return reasons;
}

Status processMailboxConfiguration(const Mailbox& mb, RefusedFolders& refused) {
  MailboxFolders folders = CopyFolders(mb);
  // Received files are written there first: when it is refused, so is
  // every receive folder. It is made at start-up, not here.
  Status temporary = CheckFolderNotRedirectable(folders.temporary);
  for (const FolderPaths& f : folders.receive) {
    if (f.local.empty()) return Status::Error("reception folder not provided");
    if (auto made = CreateFolderIfNotExist(f.local); !made.ok()) {
      refused.Add(f.record, made.message());
    } else if (!temporary.ok()) {
      refused.Add(f.record, temporary.message());
    }
    // This check comes after the refusal, so an empty remote fails the mailbox even for a folder
    // already refused.
    if (f.remote.empty()) return Status::Error("server send folder not provided");
  }
  for (const FolderPaths& f : folders.send) {
    if (f.local.empty()) return Status::Error("send folder not provided");
    auto made = CreateFolderIfNotExist(f.local);
    if (!made.ok()) refused.Add(f.record, made.message());
    if (f.remote.empty()) return Status::Error("server reception folder not provided");
    // The backup is made only beside a send folder that exists, so one folder never collects two
    // reasons from this loop.
    if (made.ok() && !f.backup.empty()) {
      if (auto backup = CreateFolderIfNotExist(f.backup); !backup.ok()) refused.Add(f.record, backup.message());
    }
  }
  return Status::OK();
}

Status PrepareTransferFolders(const Transfer& t) {
  // An upload only checks its file's folder; a download creates its target's folder and then
  // checks the temporary folder, read under the records lock.
  if (!t.Mode.IsDownload()) return CheckFolderNotRedirectable(Dir(t.Local));
  if (Status s = CreateFolderIfNotExist(Dir(t.Local)).status(); !s.ok()) return s;
  std::string temporary;
  {
    auto records = ReadRecords();
    temporary = ResolveFolder(appConfig.TemporaryFolder);
  }
  return CheckFolderNotRedirectable(temporary);
}

void RefuseBadPatterns(const Job& job, RefusedFolders& refused) {
  struct Patterns {
    const void* record;
    bool receive;
    bool disabled;  // not listed, so its patterns are not used
    std::string local;
    std::vector<std::string> regex;
  };
  std::vector<Patterns> folders;
  std::string name;
  {
    auto records = ReadRecords();
    name = job.mailbox->Name;
    // A job bound to one receive folder checks that folder alone; otherwise every send folder,
    // then every receive folder of the mailbox.
    if (job.receiveFolder) {
      const ReceiveFolder& f = *job.receiveFolder;
      folders.push_back({&f, true, f.Disabled, f.Local, f.Regex});
    } else {
      for (const auto& f : job.mailbox->SendFolders) {
        if (f) folders.push_back({f.get(), false, f->Disabled, f->Local, f->Regex});
      }
      for (const auto& f : job.mailbox->ReceiveFolders) {
        if (f) folders.push_back({f.get(), true, f->Disabled, f->Local, f->Regex});
      }
    }
  }
  for (const Patterns& f : folders) {
    // Disabled folders are not used, and a folder already refused is not given a second reason.
    if (f.disabled || refused.Has(f.record)) continue;
    for (const std::string& pattern : f.regex) {
      if (Status s = CheckPattern(pattern); !s.ok()) {
        refused.Add(f.record, Format("Mailbox {%s}: %s folder {%s} is passed by: its regex pattern {%s} is invalid. "
                                     "Error: %s",
                                     VisibleText(name), f.receive ? "receive" : "send", f.local,
                                     VisibleText(pattern), s.message()));
        // Only the first invalid pattern of a folder is reported.
        break;
      }
    }
  }
}

void ReportRefusedFolders(Job& job, const RefusedFolders& refused) {
  if (refused.empty()) return;
  const std::vector<std::string> reasons = refused.Reasons();
  for (const std::string& reason : reasons) logger.LogError(reason);
  // The job is ended with the first reason (passed with 1); each reason, that one included, was
  // logged above.
  job.End(reasons.front(), 1);
}

void DeleteOldBackupFiles(int64_t seq, const Mailbox& mb, const RefusedFolders& refused) {
  MailboxFolders folders = CopyFolders(mb);
  for (const FolderPaths& f : folders.send) {
    // No backup folder, or a zero or negative age limit, keeps every backup.
    if (f.backup.empty() || f.remove_backup_after <= 0 || refused.Has(f.record)) continue;
    const std::string folder = ExpandPath(f.backup);
    // A folder that fails this check is left alone: nothing in it is listed or removed.
    if (Status s = CheckFolderNotRedirectable(folder); !s.ok()) {
      logger.LogWarningf("[%d] [%s] Old backup files not removed: %s", seq, folders.name, s);
      continue;
    }
    auto names = ListFolder(folder);
    if (!names.ok()) {
      logger.LogErrorf("[%d] [%s] Unable to list backup files in {%s}. Error: %s", seq, folders.name,
                       folder, names.status());
      continue;
    }
    for (const std::string& name : *names) {
      const std::string path = Join(folder, name);
      // The entry itself is examined and removed, so a link in the backup folder is judged by its
      // own status-change time, not its target's.
      Result<struct stat> info = Files().Stat(path, FinalLink::kRefuse, "lstat " + path);
      if (!info.ok()) {
        logger.LogWarningf("[%d] [%s] Unable get information about file {%s}. Error: %s", seq,
                           folders.name, path, info.status());
        continue;
      }
      const struct stat& st = *info;
      // Sub-folders are not the program's backups: they stay as they are.
      if (S_ISDIR(st.st_mode)) continue;
      // The age counts from when the file entered the backup folder (a
      // rename or a copy sets the status-change time), not from when it was
      // written: a file made long ago and sent today stays its full time.
      const Time entered = Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
      // With remove_backup_after 7 and now at day 30, the limit is day 23: a file entered on day
      // 20 is removed, one entered on day 25 stays.
      const Time limit = Now().Add(-Days(f.remove_backup_after));
      // A file that entered exactly at the limit is not before it, so it stays.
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

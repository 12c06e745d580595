// The sendfolder and receivefolder commands: create, change and delete the
// folders of one mailbox. A folder has no name of its own; it is the first
// one in its mailbox's list whose local and remote folders equal the
// options "local" and "remote" exactly. Values are stored as typed (no
// "$Path" expansion, no trimming), once they are checked as every run would
// use them: a pattern must compile, a line-end conversion must be one the
// runs know, a local or backup path that a run sets anew must fit the
// system's bounds on names and must not be one that another account could
// make lead elsewhere, and a backup folder must be one that the runs can
// make and move files into.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/find_folder.h"
#include "core/folders.h"
#include "core/logger.h"
#include "core/safe_path.h"
#include "core/setting_checks.h"
#include "core/unicode.h"

namespace qor {

namespace {

// The options both commands share.
struct FolderOptions {
  std::string* mailbox;
  std::string* alias;
  std::string* local;
  std::string* remote;
  bool* disable;
  bool* disablelisting;
  std::string* addregex;
  std::string* removeregex;
  std::string* runasync;
  std::string* runsync;
  bool* del;
};

FolderOptions DefineFolderOptions(FlagSet& fs, const char* local_usage, const char* remote_usage,
                                  const char* delete_usage) {
  FolderOptions o;
  o.mailbox = &fs.String("mailbox", "", "mailbox name");
  o.alias = &fs.String("alias", "", "folder alias");
  o.local = &fs.String("local", "", local_usage);
  o.remote = &fs.String("remote", "", remote_usage);
  o.disable = &fs.Bool("disable", false, "disable execution of this folder");
  o.disablelisting = &fs.Bool("disablelisting", false, "disable listing files and folders");
  o.addregex = &fs.String("addregex", "", "add a regex to filter file names");
  o.removeregex = &fs.String("removeregex", "", "remove regex to filter file names");
  o.runasync = &fs.String("runasync", "", "run asynchronous command after transfer");
  o.runsync = &fs.String("runsync", "", "run synchronous command after transfer");
  o.del = &fs.Bool("delete", false, delete_usage);
  return o;
}

// The checks that come before the mailbox is looked up.
void CheckIdentity(const FolderOptions& o) {
  if (MailboxName(*o.mailbox).empty()) logger.Fatal("Mailbox name not provided");
  if (o.local->empty()) logger.Fatal("Local folder not provided");
  if (o.remote->empty()) logger.Fatal("Remote folder not provided");
}

// A pattern that does not compile would fail the folder at every run.
void RefuseBadPattern(const FlagSet& fs, const FolderOptions& o) {
  if (!fs.Given("addregex") || o.addregex->empty()) return;
  if (Status s = CheckPattern(*o.addregex); !s.ok()) {
    logger.Fatalf("Regular expression {%s} invalid: %s", VisibleText(*o.addregex), s.message());
  }
}

// A local or backup folder longer than the system takes for a name or a
// path: every run would fail on it.
void RefuseTooLongFolder(const std::string& folder) {
  if (Status s = CheckFolderNameLength(folder); !s.ok()) {
    logger.Fatalf("Folder {%s} invalid: %s", VisibleText(folder), s.message());
  }
}

std::shared_ptr<Mailbox> MailboxOrExit(const std::string& typed) {
  const std::string name = MailboxName(typed);
  Result<std::shared_ptr<Mailbox>> mb = appConfig.Mailbox(name);
  if (!mb.ok()) logger.Fatalf("Mailbox {%s} not found\n", VisibleText(name));
  return *mb;
}

// Removes the identified folder; the others keep their order. A pair that
// the mailbox does not have changes nothing and ends the run with
// not_found_message (it must not turn into a new folder).
template <typename Folder>
void DeleteFolderOrExit(std::vector<std::shared_ptr<Folder>> MailboxData::*list_member,
                        Mailbox& mb, const FolderOptions& o, const char* not_found_message) {
  bool found = false;
  {
    auto l = WriteRecords();
    auto& list = mb.*list_member;
    auto it = FindFolder(list, *o.local, *o.remote);
    if (it != list.end()) {
      list.erase(it);
      found = true;
    }
  }
  if (!found) logger.Fatal(not_found_message);
}

// A new folder must not name the two folders that another folder of the
// mailbox names already, written another way ("$Path/out" and the
// application folder's "out", "/in" and "/in/"): each file would be
// transferred twice. When the options identify no folder of the list (a new
// one) and another one names the same pair, ends the run before anything is
// saved.
template <typename Folder>
void RefuseTakenPair(const Mailbox& mb, std::vector<std::shared_ptr<Folder>> MailboxData::*list_member,
                     const FolderOptions& o, const char* kind) {
  std::string local, remote;
  {
    auto l = ReadRecords();
    const auto& list = mb.*list_member;
    if (FindFolder(list, *o.local, *o.remote) != list.end()) return;
    auto same = FindSameFolderPair(list, *o.local, *o.remote, static_cast<const Folder*>(nullptr));
    if (same == list.end()) return;
    local = (*same)->Local;
    remote = (*same)->Remote;
  }
  logger.Fatalf("Mailbox {%s} already has a %s folder with local folder {%s} and remote folder {%s}",
                VisibleText(MailboxName(*o.mailbox)), kind, local, remote);
}

// Applies the given shared options to an existing folder; the caller holds
// the records lock. "addregex" is appended unless an equal pattern is there;
// then "removeregex" takes out the first equal pattern. Empty patterns do
// nothing.
template <typename Folder>
void ChangeSharedFields(Folder& f, const FlagSet& fs, const FolderOptions& o) {
  if (fs.Given("alias")) f.Alias = *o.alias;
  if (fs.Given("disable")) f.Disabled = *o.disable;
  if (fs.Given("disablelisting")) f.DisabledListing = *o.disablelisting;
  if (fs.Given("runasync")) f.RunAsync = *o.runasync;
  if (fs.Given("runsync")) f.RunSync = *o.runsync;
  std::vector<std::string>& regex = f.Regex;
  if (fs.Given("addregex") && !o.addregex->empty() &&
      std::find(regex.begin(), regex.end(), *o.addregex) == regex.end())
    regex.push_back(*o.addregex);
  if (fs.Given("removeregex") && !o.removeregex->empty()) {
    auto it = std::find(regex.begin(), regex.end(), *o.removeregex);
    if (it != regex.end()) regex.erase(it);
  }
}

// A new folder of the identified pair with the shared options, given or
// not; its patterns come from "addregex" alone.
template <typename Folder>
std::shared_ptr<Folder> NewFolder(const FlagSet& fs, const FolderOptions& o) {
  auto f = std::make_shared<Folder>();
  f->Alias = *o.alias;
  f->Local = *o.local;
  f->Remote = *o.remote;
  f->Disabled = *o.disable;
  f->DisabledListing = *o.disablelisting;
  f->RunAsync = *o.runasync;
  f->RunSync = *o.runsync;
  if (fs.Given("addregex") && !o.addregex->empty()) f->Regex = {*o.addregex};
  return f;
}

// True when the mailbox has no folder of the pair that the options name:
// the run makes a new one.
template <typename Folder>
bool IsNewFolder(const std::vector<std::shared_ptr<Folder>>& list, const FolderOptions& o) {
  auto l = ReadRecords();
  return FindFolder(list, *o.local, *o.remote) == list.end();
}

// Ends the run before anything is saved when another account could make
// folder, a local or backup folder that this run sets anew, lead elsewhere
// (the folder rule, core/safe_path.h). Paths saved before are left to the
// check before each run, so that a folder that became unsafe can still be
// switched off or deleted.
void RefuseRedirectableFolder(const std::string& folder) {
  if (folder.empty()) return;
  if (Status s = CheckFolderNotRedirectable(ExpandPath(folder)); !s.ok()) logger.Fatal(s.message());
}

// The backup folder that a run of sendfolder sets: given, or by default
// the local folder followed by "Backup". Refused, before anything is
// saved, unless it fits the system's bounds and the runs can make it (or
// it exists) and move files into it: otherwise every run would end with an
// error although no transfer failed.
void RefuseUnusableBackup(const std::string& backup, bool by_default) {
  if (backup.empty()) return;
  RefuseTooLongFolder(backup);
  RefuseRedirectableFolder(backup);
  if (Status s = CheckFolderCanBeMade(backup); !s.ok()) {
    if (!by_default) logger.Fatalf("Backup folder refused: %s", s.message());
    logger.Fatalf(
        "Backup folder refused: %s (without -backup, the backup folder is the local folder followed by \"Backup\"; "
        "give -backup FOLDER for another one, or -backup \"\" for none)",
        s.message());
  }
}

// The "endline" value as stored: lower-cased; empty is no conversion.
// Any other value ends the run.
std::string NormalizeEndLine(const FlagSet& fs, const std::string& typed) {
  std::string value = AsciiLower(typed);
  if (fs.Given("endline") && !IsEndLine(value)) {
    logger.Fatalf("End-of-line conversion {%s} invalid (valid: windows, linux, or \"\" for none)",
                  VisibleText(typed));
  }
  return value;
}

}  // namespace

void processSendFolder(const Args& args) {
  FlagSet fs("sendfolder");
  FolderOptions o = DefineFolderOptions(fs, "send folder files", "reception folder files on server side",
                                        "delete send folder");
  auto& backup = fs.String("backup", "", "move file to backup folder after upload");
  auto& backupdays = fs.Int("backupdays", 0, "days to keep files in backup folder");
  fs.Parse(args);
  auto given = [&fs](const char* name) { return fs.Given(name); };

  CheckIdentity(o);
  std::shared_ptr<Mailbox> mb = MailboxOrExit(*o.mailbox);
  if (given("delete") && *o.del) {
    DeleteFolderOrExit(&MailboxData::SendFolders, *mb, o, "Send folder not found");
    SaveConfiguration();
    return;
  }
  if (given("backupdays") && backupdays < 0) {
    logger.Fatal("Days to keep files in backup folder invalid (valid: 0 or more)");
  }
  RefuseBadPattern(fs, o);
  RefuseTakenPair(*mb, &MailboxData::SendFolders, o, "send");
  const bool created = IsNewFolder(mb->SendFolders, o);
  if (created) {
    RefuseTooLongFolder(*o.local);
    RefuseRedirectableFolder(*o.local);
  }
  if (given("backup") || created) {
    RefuseUnusableBackup(given("backup") ? backup : *o.local + "Backup", !given("backup"));
  }

  {
    auto l = WriteRecords();
    auto it = FindFolder(mb->SendFolders, *o.local, *o.remote);
    if (it != mb->SendFolders.end()) {
      SenderFolder& f = **it;
      if (given("backup")) f.Backup = backup;
      if (given("backupdays")) f.RemoveBackupAfter = backupdays;
      ChangeSharedFields(f, fs, o);
    } else {
      auto f = NewFolder<SenderFolder>(fs, o);
      // Without the option, the backup folder sits next to the local one
      // (the name is appended without a separator: /data/out -> /data/outBackup).
      f->Backup = given("backup") ? backup : *o.local + "Backup";
      f->RemoveBackupAfter = given("backupdays") ? backupdays : 0;
      mb->SendFolders.push_back(std::move(f));
    }
  }
  SaveConfiguration();
}

void processReceiveFolder(const Args& args) {
  FlagSet fs("receivefolder");
  FolderOptions o = DefineFolderOptions(fs, "reception folder files", "send folder files on server side",
                                        "delete reception folder");
  auto& endline_option =
      fs.String("endline", "", "end-of-line conversion for text file (windows or linux)");
  auto& remove = fs.Bool("remove", false, "remove file after download");
  fs.Parse(args);
  auto given = [&fs](const char* name) { return fs.Given(name); };

  CheckIdentity(o);
  std::string endline = NormalizeEndLine(fs, endline_option);
  std::shared_ptr<Mailbox> mb = MailboxOrExit(*o.mailbox);
  if (given("delete") && *o.del) {
    DeleteFolderOrExit(&MailboxData::ReceiveFolders, *mb, o, "Receive folder not found");
    SaveConfiguration();
    return;
  }
  RefuseBadPattern(fs, o);
  RefuseTakenPair(*mb, &MailboxData::ReceiveFolders, o, "receive");
  if (IsNewFolder(mb->ReceiveFolders, o)) {
    RefuseTooLongFolder(*o.local);
    RefuseRedirectableFolder(*o.local);
  }

  {
    auto l = WriteRecords();
    auto it = FindFolder(mb->ReceiveFolders, *o.local, *o.remote);
    if (it != mb->ReceiveFolders.end()) {
      ReceiveFolder& f = **it;
      if (given("endline")) f.EndLine = endline;
      if (given("remove")) f.RemoveAfterCopy = remove;
      ChangeSharedFields(f, fs, o);
    } else {
      auto f = NewFolder<ReceiveFolder>(fs, o);
      f->EndLine = endline;
      f->RemoveAfterCopy = remove;
      mb->ReceiveFolders.push_back(std::move(f));
    }
  }
  SaveConfiguration();
}

}  // namespace qor

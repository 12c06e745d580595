/*
 * Clears what interrupted writers left behind in the folders this program writes to. Download
 * temporaries go through RemoveStaleDownloadFiles. Through RemoveUnheldFiles, unheld
 * configuration-save temporaries are removed at start-up, and unheld partial copies are removed on
 * each mailbox job.
 */
#include "transfer/orphans.h"

#include <string>
#include <vector>

#include "core/app.h"
#include "core/paths.h"
#include "transfer/move_file.h"
#include "transfer/transfer_agent.h"

namespace qor {
namespace {

constexpr std::string_view kConfigTemporaryPrefix = "config.json.";
constexpr size_t kConfigTemporaryRandom = 6;  // mkostemp's "XXXXXX"

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsConfigTemporaryName(std::string_view name) {
  // Exactly the twelve prefix characters plus six ASCII letters or digits: "config.json.a1B2c3"
  // passes, while "config.json.tmp" already fails here on its length alone.
  if (name.size() != kConfigTemporaryPrefix.size() + kConfigTemporaryRandom) return false;
  if (!name.starts_with(kConfigTemporaryPrefix)) return false;
  for (char c : name.substr(kConfigTemporaryPrefix.size())) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

void RemoveOrphanFilesAtStartUp() {
  RemoveStaleDownloadFiles();
  RemoveUnheldFiles(Dir(configPath), IsConfigTemporaryName, "temporary files of configuration saves");
}

void RemoveOrphanFiles(const Mailbox& mb) {
  RemoveStaleDownloadFiles();
  std::vector<std::string> folders;
  {
    // The records lock is held only while the folder paths are copied out of mb; expanding them
    // and sweeping run after it is dropped.
    auto records = ReadRecords();
    for (const auto& f : mb.ReceiveFolders) {
      if (f && !f->Local.empty()) folders.push_back(f->Local);
    }
    for (const auto& f : mb.SendFolders) {
      if (f && !f->Backup.empty()) folders.push_back(f->Backup);
    }
  }
  for (const std::string& folder : folders) {
    RemoveUnheldFiles(ExpandPath(folder), IsPartialCopyName, "unfinished copies");
  }
}

}  // namespace qor

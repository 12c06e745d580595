// The sweeps of what writers that never ended (a killed process, a power
// cut) left behind: a download's temporary file, a partial copy, a
// temporary file of a configuration save. Files still being written are
// held (transfer/move_file.h) and never taken, whatever their age.
#pragma once

#include <string_view>

#include "core/config.h"

namespace qor {

// Whether name has the form of Config::Save's temporary file:
// "config.json." and six letters or digits.
bool IsConfigTemporaryName(std::string_view name);

// For the owner of the application folder at start-up: removes the unheld
// download files of the temporary folder and the temporary files of
// configuration saves beside configPath (only the owner saves, so none of
// them is in use).
void RemoveOrphanFilesAtStartUp();

// For each job of mb: removes the unheld download files of the temporary
// folder and the unheld partial copies of mb's receive folders and of its
// send folders' backup folders. Logs through the log; never fails the job.
void RemoveOrphanFiles(const Mailbox& mb);

}  // namespace qor

// The steps of start-up that can be run on their own, for the entry point
// (Main, in cli/commands.h) and for tests.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"

namespace qor {

// The application folder for a program invoked as program (argument zero of
// the command line): its folder part, made absolute against the working
// directory and cleaned. A bare name, found through the search path, has no
// folder part and yields the working directory.
Result<std::string> ApplicationFolder(const std::string& program);

// Repairs the loaded configuration in memory (nothing is saved): settles
// the language, names every mailbox after its key (an empty table when there
// is none) and sets first execution when there is no mailbox, then fills
// missing or invalid settings with the start-up defaults. Settings above
// their bounds are lowered later, once the log file is set up
// (ClampToLimits), so that their warnings reach it.
void RepairConfig(Config& config);

// Whether a run with command_line (the arguments after the program path;
// none for the configurator alone) owns the application folder: every run
// that transfers files, runs the update or writes "config.json". The file
// tools, version, testconnection, createupdate, config without arguments
// (it only prints) and createkey without "-use" run beside an owner.
bool OwnsApplicationFolder(const std::vector<std::string>& command_line);

// The usage text of the command words, final line feed included.
const std::string& UsageText();

}  // namespace qor

// The steps of start-up that can be run on their own, for the entry point
// (Main, in cli/commands.h) and for tests.
#pragma once

#include <string>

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
// missing or invalid settings with the start-up defaults.
void RepairConfig(Config& config);

// The usage text of the command words, final line feed included.
const std::string& UsageText();

}  // namespace qor

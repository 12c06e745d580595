// What the configuration commands (config, mailbox, sendfolder,
// receivefolder) share.
#pragma once

#include <string>

namespace qor {

// The save step that ends every configuration command that changes
// settings: clears the first-execution flag and writes appConfig to
// configPath. A failed save prints its error text and ends the process with
// status 1. Every refusal of a command ends the process before this step,
// so a refused command leaves "config.json" as it was.
void SaveConfiguration();

// Encrypts a password given on the command line under the machine key. On
// failure prints fatal_format filled with the error text (fatal_format
// must hold one %s) and ends the process with status 1.
std::string EncryptPasswordOrExit(const std::string& password, const char* fatal_format);

}  // namespace qor

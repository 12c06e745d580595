// The command handlers of the command words. Each takes the arguments that
// follow the command word. A handler reports failure by ending the process
// through the logger's fatal calls or by logging error lines, which the
// exit rule turns into the status.
#pragma once

#include <string>
#include <vector>

namespace qor {

using Args = std::vector<std::string>;

void processVersion(const Args& args);
void processAutoConfig(const Args& args);
void processConfig(const Args& args);
void processStart(const Args& args);
void processMailbox(const Args& args);
void processSendFolder(const Args& args);
void processReceiveFolder(const Args& args);
void processEncryptFile(const Args& args);
void processDecryptFile(const Args& args);
void processEncrypt(const Args& args);
void processCreateKey(const Args& args);
void processFileInfo(const Args& args);
void processConvertFile(const Args& args);
void processCreateUpdate(const Args& args);
void processTestConnection(const Args& args);

// True when the createkey arguments ask to configure the new key ("-use"),
// so that the run saves "config.json"; false when they do not parse.
bool CreateKeyConfiguresKey(const Args& args);

// Runs start-up and the command of argv; never returns.
[[noreturn]] void Main(int argc, char** argv);

// Ends the process at once with status, after flushing the standard
// streams; no destructors or pending clean-up run.
[[noreturn]] void ExitNow(int status);

}  // namespace qor

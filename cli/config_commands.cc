#include "cli/commands.h"

namespace qor {

void processConfig(const Args&) { NotAvailable("config"); }

void processMailbox(const Args&) { NotAvailable("mailbox"); }

void processSendFolder(const Args&) { NotAvailable("sendfolder"); }

void processReceiveFolder(const Args&) { NotAvailable("receivefolder"); }

}  // namespace qor

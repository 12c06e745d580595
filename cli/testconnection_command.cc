#include "cli/commands.h"

namespace qor {

void processTestConnection(const Args&) { NotAvailable("testconnection"); }

}  // namespace qor

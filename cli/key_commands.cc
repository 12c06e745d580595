#include "cli/commands.h"

namespace qor {

void processCreateKey(const Args&) { NotAvailable("createkey"); }

void processAutoConfig(const Args&) { NotAvailable("autoconfig"); }

}  // namespace qor

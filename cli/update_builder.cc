#include "cli/commands.h"

namespace qor {

void processCreateUpdate(const Args&) { NotAvailable("createupdate"); }

}  // namespace qor

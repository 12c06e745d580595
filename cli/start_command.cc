#include "cli/commands.h"

namespace qor {

void processStart(const Args&) { NotAvailable("start"); }

}  // namespace qor

#include "cli/commands.h"

namespace qor {

void processFileInfo(const Args&) { NotAvailable("fileinfo"); }

}  // namespace qor

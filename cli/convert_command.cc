#include "cli/commands.h"

namespace qor {

void processConvertFile(const Args&) { NotAvailable("convert"); }

}  // namespace qor

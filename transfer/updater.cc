#include "transfer/updater.h"

namespace qor {

void checkForUpdates() {}

}  // namespace qor

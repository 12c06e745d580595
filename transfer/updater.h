// The start-up update check: looks for new remote folders of every mailbox
// and for a new version on the bank's update server.
#pragma once

namespace qor {

// Runs the check when it is due. Called by the start command's completion
// thread while the first jobs run. This build has no update client: it
// does nothing.
void checkForUpdates();

}  // namespace qor

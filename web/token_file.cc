#include "web/token_file.h"

#include <unistd.h>

#include "core/app.h"
#include "core/durable_file.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "core/paths.h"

namespace qor::web {

std::string TokenFilePath() { return Join(appPath, kURLFileName); }

void WriteTokenFile(const std::string& url) {
  const std::string path = TokenFilePath();
  if (Status s = ReplaceFile(path, url + "\n", 0600); !s.ok()) {
    logger.LogWarningf("Unable to write {%s}. Error: %s", path, s.message());
  }
}

void RemoveTokenFile() {
  // Gone already or not, the address went with the server.
  (void)Files().Remove(TokenFilePath(), "");
}

}  // namespace qor::web

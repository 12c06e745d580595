#include "cli/commands.h"

namespace qor {

void processEncryptFile(const Args&) { NotAvailable("encryptfile"); }

void processDecryptFile(const Args&) { NotAvailable("decryptfile"); }

void processEncrypt(const Args&) { NotAvailable("encrypt"); }

}  // namespace qor

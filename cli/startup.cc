#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "cli/commands.h"
#include "core/app.h"
#include "core/format.h"

namespace qor {

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

void NotAvailable(const std::string& word) {
  std::printf("The %s command is not part of this build\n", word.c_str());
  ExitNow(1);
}

void processVersion(const Args&) { std::printf("%s\n", ClientName().c_str()); }

void Main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("The configurator is not part of this build\n");
    ExitNow(1);
  }
  static const std::map<std::string, void (*)(const Args&)> kCommands = {
      {"version", processVersion},
      {"ver", processVersion},
      {"autoconfig", processAutoConfig},
      {"config", processConfig},
      {"start", processStart},
      {"mailbox", processMailbox},
      {"sendfolder", processSendFolder},
      {"receivefolder", processReceiveFolder},
      {"encryptfile", processEncryptFile},
      {"decryptfile", processDecryptFile},
      {"createkey", processCreateKey},
      {"fileinfo", processFileInfo},
      {"convert", processConvertFile},
      {"encrypt", processEncrypt},
      {"createupdate", processCreateUpdate},
      {"testconnection", processTestConnection},
  };
  auto it = kCommands.find(argv[1]);
  if (it == kCommands.end()) {
    std::printf("Usage of qor:\n");
    ExitNow(1);
  }
  it->second(Args(argv + 2, argv + argc));
  ExitNow(0);
}

}  // namespace qor

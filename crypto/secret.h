// Wiping memory that held a secret (a password, key material, a token)
// before it is released or reused, so that it does not linger in freed
// memory or a core file, and reading a file that holds one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"

namespace qor {

// Overwrites size bytes at data with zeros; the compiler does not drop it.
void Wipe(void* data, size_t size);
// Overwrites every byte of secret; its size stays.
void Wipe(std::string& secret);

// Wipes the text it refers to when it goes out of scope; the text must
// outlive it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { Wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// Whether a and b are the same secret (a password, a token), compared so
// that neither the content nor the length of either shows in the time
// taken.
bool SameSecret(std::string_view a, std::string_view b);

// The whole content of a file that holds a secret (a key file), as
// ReadWholeFile with its errors; what was read before a failed read is
// wiped.
Result<std::string> ReadSecretFile(const std::string& path, FinalLink link);

}  // namespace qor

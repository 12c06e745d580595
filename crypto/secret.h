// Wiping memory that held a secret (a password, key material, a token)
// before it is released or reused, so that it does not linger in freed
// memory or a core file.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace qor

// Random names for temporary download files.
#pragma once

#include <string>

namespace qor {

// n characters drawn from the 62 letters and digits with the shared
// randomSource (core/random.h), holding its lock for all the draws of one
// call: 62 draws shuffle a copy of the alphabet, then one draw per
// character picks from it. RandomString(0) is "".
std::string RandomString(int n);

}  // namespace qor

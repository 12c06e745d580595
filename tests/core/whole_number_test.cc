#include "core/whole_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor {
namespace {

TEST(WholeNumberTest, ParseInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    WholeNumber want;
    int64_t value;
  } cases[] = {
      {"0", WholeNumber::kOk, 0},
      {"010", WholeNumber::kOk, 10},  // never octal
      {"+7", WholeNumber::kOk, 7},
      {"-7", WholeNumber::kOk, -7},
      {"9223372036854775807", WholeNumber::kOk, kMax},
      {"-9223372036854775808", WholeNumber::kOk, kMin},
      {"9223372036854775808", WholeNumber::kOutOfRange, 0},
      {"-9223372036854775809", WholeNumber::kOutOfRange, 0},
      {"99999999999999999999", WholeNumber::kOutOfRange, 0},
      {"99999999999999999999x", WholeNumber::kNotANumber, 0},  // malformed wins
      {"", WholeNumber::kNotANumber, 0},
      {"-", WholeNumber::kNotANumber, 0},
      {" 1", WholeNumber::kNotANumber, 0},
      {"1 ", WholeNumber::kNotANumber, 0},
      {"0x10", WholeNumber::kNotANumber, 0},
      {"1e3", WholeNumber::kNotANumber, 0},
      {"--1", WholeNumber::kNotANumber, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -1;
    EXPECT_EQ(ParseInt64(c.text, &value), c.want) << c.text;
    EXPECT_EQ(value, c.want == WholeNumber::kOk ? c.value : -1) << c.text;
  }
}

}  // namespace
}  // namespace qor

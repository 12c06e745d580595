// printf-style formatting of the program's own format texts.
//
// Format("Unable to open file {%s}. Error: %s", name, status) fills the
// verbs in order. Supported verbs: %s and %v (any value), %d (integers),
// %x / %X (integers in hex, text as hex bytes), %q (double-quoted text),
// %t (bool), %f / %g (floating point), %c (character code), %% (a percent
// sign); flags '-' and '0', a width and a precision ("%-10s", "%05d",
// "%.2f"). A verb without an argument is written "%!d(MISSING)" and
// surplus arguments are appended as "%!(EXTRA ...)", so a mistake shows in
// the output instead of reading past the arguments.
//
// Only texts written in the program are formats: text that comes from a
// user, a file or a peer is always passed as an argument.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/status.h"

namespace qor {

struct FormatArg {
  enum class Kind { kInt, kUint, kDouble, kBool, kText };
  Kind kind = Kind::kText;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view text;

  FormatArg(const std::string& v) : kind(Kind::kText), text(v) {}  // NOLINT
  FormatArg(std::string_view v) : kind(Kind::kText), text(v) {}    // NOLINT
  FormatArg(const char* v) : kind(Kind::kText), text(v ? v : "") {}  // NOLINT
  FormatArg(const Status& s) : kind(Kind::kText), text(s.message()) {}  // NOLINT
  FormatArg(bool v) : kind(Kind::kBool), b(v) {}  // NOLINT
  FormatArg(char v) : kind(Kind::kInt), i(v) {}   // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                         int> = 0>
  FormatArg(T v) : kind(Kind::kInt), i(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  FormatArg(T v) : kind(Kind::kUint), u(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FormatArg(T v) : kind(Kind::kDouble), d(v) {}  // NOLINT
};

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

// One verb of a format text: its flags ('-', '+', '#', ' ', '0'), width and
// precision (-1 when absent; both capped at kMaxFormatWidth) and letter.
inline constexpr int kMaxFormatWidth = 1000000;
struct FormatSpec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// The walk over a format text that Format makes, for callers with their own
// kinds of arguments: literal text is copied, "%%" writes "%", the n-th
// other verb is written as render(spec, n), and missing and surplus
// arguments are written as Format writes them, describe(n) giving
// "type=value" of argument n.
std::string FormatEach(std::string_view format, size_t arg_count,
                       const std::function<std::string(const FormatSpec&, size_t)>& render,
                       const std::function<std::string(size_t)>& describe);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace qor

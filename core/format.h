// printf-style formatting of the program's own format texts.
//
// Format("Unable to open file {%s}. Error: %s", name, status) fills the
// verbs in order. Supported verbs: %s and %v (any value), %d (integers),
// %x / %X (integers in hex, text as hex bytes), %q (double-quoted text),
// %t (bool), %f / %g (floating point), %c (character code), %% (a percent
// sign); flags '-' and '0' (integers and floating point also '+', ' ' and
// '#'), a width in bytes and a precision ("%-10s", "%05d", "%.2f"). A verb
// without an argument is written "%!d(MISSING)" and surplus arguments are
// appended as "%!(EXTRA ...)", so a mistake shows in the output instead of
// reading past the arguments.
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

// The pieces of a verb's text that Format and the template engine's printf
// share. The two differ in what a width counts: Format's texts and
// arguments are the program's own and are padded by bytes; template values
// are user text and are padded by characters (UTF-8 sequences).

// body padded to spec.width: blanks before it, or after it with '-'; with
// '0' and zero_ok, zeros after its first zero_after bytes (a sign, a "0x").
std::string PadToWidthInBytes(std::string body, const FormatSpec& spec, bool zero_ok, size_t zero_after = 0);
std::string PadToWidthInCharacters(std::string body, const FormatSpec& spec, bool zero_ok,
                                   size_t zero_after = 0);

// An integer as verb d, b, o, O, x or X writes it, padded: '+' or ' ' before
// a value that is not negative, '#' for the base's prefix and the precision
// as the least number of digits (zeros do not pad then).
std::string FormatIntegerVerb(int64_t v, const FormatSpec& spec);
std::string FormatIntegerVerb(uint64_t v, const FormatSpec& spec);

// v as C's printf writes it with the flags, width and precision of spec,
// verb one of e E f F g G.
std::string FormatDoubleAsC(double v, const FormatSpec& spec);

// text as %x (or with upper, %X) writes it: two hex digits a byte.
std::string HexOfBytes(std::string_view text, bool upper);

// Appends c to out, a control byte (C0 or DEL) escaped as \n, \r, \t or
// \xNN (hex digits in upper case when upper_hex); any other byte as it is.
void AppendEscapingControl(std::string& out, unsigned char c, bool upper_hex);

// text as %q writes it: in double quotes, with \" \\ \n \r \t and the other
// control bytes as \xNN.
std::string QuoteText(std::string_view text);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace qor

/*
 * Implements Time, Zone and the process clock with plain integer arithmetic. A Time holds signed
 * seconds since 1970 and nanoseconds kept in [0, 1e9). Calendar fields come from day counts
 * through DaysFromCivil and CivilFromDays, so any year can be handled. Tokenize splits a layout
 * into elements, and both Format and ParseInZone use that split. Duration and Time arithmetic
 * saturates at the 64-bit limits, and Now reads an atomic clock pointer that SetClock swaps.
 */
#include "core/timeutil.h"

#include <time.h>

#include <atomic>
#include <limits>
#include <vector>

#include "core/format.h"

namespace qor {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date, valid for any year.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end of a year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and 4 × 146097 + 135080 − 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reverses DaysFromCivil on the same March-based years. For day 0 it finds era 4, doy 306 and mp
// 10, which give month 10 − 9 = 1, day 1 and year 369 + 1600 + 1 = 1970.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// Rounds toward negative infinity, where C++ division truncates toward zero. FloorDiv(-1,
// 1000000000) is -1, while -1 / 1000000000 is 0, so negative seconds and nanoseconds split the
// right way.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The elements a layout is made of; kLiteral covers every other character.
enum class Element { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kMillis };

struct Token {
  Element element;
  std::string_view text;  // the layout characters of this token
};

// Tries each element at the current position and otherwise takes a single literal character.
// "20060102" becomes year "2006", month "01" and day "02", while a pair such as "03" matches no
// element and becomes two literals.
std::vector<Token> Tokenize(std::string_view layout) {
  static constexpr struct {
    std::string_view text;
    Element element;
  } kElements[] = {{"2006", Element::kYear},   {"01", Element::kMonth},  {"02", Element::kDay},
                   {"15", Element::kHour},     {"04", Element::kMinute}, {"05", Element::kSecond},
                   {".000", Element::kMillis}};
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < layout.size()) {
    bool matched = false;
    for (const auto& e : kElements) {
      if (layout.substr(i).starts_with(e.text)) {
        tokens.push_back({e.element, e.text});
        i += e.text.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      tokens.push_back({Element::kLiteral, layout.substr(i, 1)});
      ++i;
    }
  }
  return tokens;
}

// The minus sign goes before the zero padding, so -5 at width 4 gives "-0005". A number wider than
// width is written in full.
void AppendPadded(std::string* out, int64_t value, int width) {
  if (value < 0) {
    *out += '-';
    value = -value;
  }
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  *out += digits;
}

Zone::Info LocalLookup(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return {"UTC", 0};
  return {tm.tm_zone ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
}

// Seconds since 1970 of a calendar time given in zone.
int64_t ToUnix(int64_t year, int month, int day, int hour, int minute, int second,
               const Zone& zone) {
  // Months outside 1..12 carry into the year before the day count is made.
  int64_t m0 = month - 1;
  // Example: month 14 of 2023 gives m0 13, year 2024 and month 2, and month 0 gives year − 1 and
  // month 12. Days are not normalised: day − 1 is added as seconds, which carries day 32 of
  // January into February.
  year += FloorDiv(m0, 12);
  month = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  const int64_t local = DaysFromCivil(year, month, 1) * 86400 + int64_t{day - 1} * 86400 +
                        int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // The offset depends on the instant, which depends on the offset: look it
  // up at the first guess and, when that lands in another period (a change
  // of daylight saving time), once more.
  int offset = zone.Lookup(local).offset;
  int64_t unix = local - offset;
  int second_offset = zone.Lookup(unix).offset;
  // The second offset is used without a third lookup, so a local time that falls inside a skipped
  // hour still maps to one instant.
  if (second_offset != offset) unix = local - second_offset;
  return unix;
}

class SystemClock : public Clock {
 public:
  Time Now() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::FromUnix(ts.tv_sec, ts.tv_nsec, Zone::Local());
  }
};

SystemClock system_clock;
// Being atomic lets Now on any thread read a whole pointer while SetClock swaps it.
std::atomic<Clock*> current_clock{&system_clock};

}  // namespace

// An overflowing sum can only run off in the direction b points, so the sign of b picks the limit.
Duration SaturatingAdd(Duration a, Duration b) {
  int64_t r;
  if (__builtin_add_overflow(a.count(), b.count(), &r))
    return b.count() > 0 ? Duration::max() : Duration::min();
  return Duration(r);
}

Duration SaturatingMul(Duration d, int64_t n) {
  int64_t r;
  if (__builtin_mul_overflow(d.count(), n, &r))
    return (d.count() < 0) == (n < 0) ? Duration::max() : Duration::min();
  return Duration(r);
}

// Each builder multiplies a fixed unit through SaturatingMul, so Days(n) for a huge configured n
// gives Duration::max() and does not wrap.
Duration Seconds(int64_t n) { return SaturatingMul(Duration(kNanosPerSecond), n); }
Duration Minutes(int64_t n) { return SaturatingMul(Seconds(60), n); }
Duration Hours(int64_t n) { return SaturatingMul(Seconds(3600), n); }
Duration Days(int64_t n) { return SaturatingMul(Hours(24), n); }

Zone::Info Zone::Lookup(int64_t unix_seconds) const {
  if (kind_ == Kind::kLocal) return LocalLookup(unix_seconds);
  return {name_, offset_};
}

// Whole seconds are moved out of nanos with floor division, so FromUnix(10, -1) gives 9 seconds
// and 999999999 nanoseconds.
Time Time::FromUnix(int64_t seconds, int64_t nanos, Zone zone) {
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  return Time(seconds, static_cast<int32_t>(nanos), std::move(zone));
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanos,
                Zone zone) {
  int64_t unix = ToUnix(year, month, day, hour, minute, second, zone);
  return FromUnix(unix, nanos, std::move(zone));
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

// Overflow in either step saturates toward the sign of sec_. Because nsec_ is never negative, the
// milliseconds are truncated toward the earlier instant.
int64_t Time::UnixMilli() const {
  int64_t r;
  if (__builtin_mul_overflow(sec_, 1000, &r) || __builtin_add_overflow(r, nsec_ / 1000000, &r))
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

Time Time::In(Zone zone) const { return Time(sec_, nsec_, std::move(zone)); }

Time::Civil Time::Fields() const {
  int64_t local;
  // Only a saturated time is this close to the limits; show it in UTC.
  if (__builtin_add_overflow(sec_, zone_.Lookup(sec_).offset, &local)) local = sec_;
  // Floor division keeps the time of day in [0, 86400) before 1970: local -1 gives day -1 and rest
  // 86399, which is 1969-12-31 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rest = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanos = nsec_;
  return c;
}

// The duration's remainder can push nsec out of [0, 1e9) in either direction, and that excess
// joins the carry. Example: 0.7 s plus 0.5 s gives nsec 1.2e9, carry 1 and nsec 0.2e9. If the
// seconds overflow, the result clamps to the last or first representable instant in the same zone.
Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t sec = sec_;
  int64_t nsec = nsec_ + ns % kNanosPerSecond;
  int64_t carry = ns / kNanosPerSecond + FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  if (__builtin_add_overflow(sec, carry, &sec)) {
    return carry > 0 ? Time(std::numeric_limits<int64_t>::max(), 999999999, zone_)
                     : Time(std::numeric_limits<int64_t>::min(), 0, zone_);
  }
  return Time(sec, static_cast<int32_t>(nsec), zone_);
}

// The nanosecond difference lies in (-1e9, 1e9), and SaturatingAdd caps the final sum, just as
// Seconds caps a huge second count.
Duration Time::Sub(const Time& earlier) const {
  int64_t sec;
  if (__builtin_sub_overflow(sec_, earlier.sec_, &sec))
    return sec_ > earlier.sec_ ? Duration::max() : Duration::min();
  return SaturatingAdd(Seconds(sec), Duration(int64_t{nsec_} - earlier.nsec_));
}

std::string Time::Format(std::string_view layout) const {
  const Civil c = Fields();
  std::string out;
  for (const Token& t : Tokenize(layout)) {
    switch (t.element) {
      case Element::kLiteral: out += t.text; break;
      case Element::kYear: AppendPadded(&out, c.year, 4); break;
      case Element::kMonth: AppendPadded(&out, c.month, 2); break;
      case Element::kDay: AppendPadded(&out, c.day, 2); break;
      case Element::kHour: AppendPadded(&out, c.hour, 2); break;
      case Element::kMinute: AppendPadded(&out, c.minute, 2); break;
      case Element::kSecond: AppendPadded(&out, c.second, 2); break;
      // The element's text includes the point, which is written here, followed by nanos / 1e6
      // truncated, so 1999999 ns gives ".001".
      case Element::kMillis:
        out += '.';
        AppendPadded(&out, c.nanos / 1000000, 3);
        break;
    }
  }
  return out;
}

// The fraction is padded to nine digits before trailing zeros are removed, so 5e8 ns gives ".5"
// and 1000 ns gives ".000001". The offset is written to the minute, and any seconds in it are
// dropped.
std::string Time::FormatRFC3339Nano() const {
  std::string out = Format("2006-01-02T15:04:05");
  if (nsec_ != 0) {
    std::string frac = std::to_string(nsec_);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int offset = ZoneInfo().offset;
  if (offset == 0) return out + "Z";
  const int abs = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  AppendPadded(&out, abs / 3600, 2);
  out += ':';
  AppendPadded(&out, abs / 60 % 60, 2);
  return out;
}

// Fields missing from the layout keep these defaults, so a layout with only a time of day yields
// that time on 0001-01-01 in zone.
Result<Time> ParseInZone(std::string_view layout, std::string_view text, const Zone& zone) {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
  std::string_view rest = text;
  auto cannot_parse = [&](std::string_view element) {
    return Status::Error(qor::Format("parsing time %q as %q: cannot parse %q as %q", text, layout,
                                     rest, element));
  };
  auto out_of_range = [&](std::string_view what) {
    return Status::Error(qor::Format("parsing time %q: %s out of range", text, what));
  };
  // Reads exactly n digits from the front of rest.
  auto digits = [&](size_t n, int64_t* value) {
    if (rest.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      v = v * 10 + (rest[i] - '0');
    }
    *value = v;
    rest.remove_prefix(n);
    return true;
  };

  for (const Token& t : Tokenize(layout)) {
    int64_t v = 0;
    switch (t.element) {
      case Element::kLiteral:
        if (!rest.starts_with(t.text)) return cannot_parse(t.text);
        rest.remove_prefix(t.text.size());
        break;
      case Element::kYear:
        if (!digits(4, &v)) return cannot_parse(t.text);
        year = v;
        break;
      case Element::kMillis:
        if (!rest.starts_with('.')) return cannot_parse(t.text);
        rest.remove_prefix(1);
        if (!digits(3, &v)) return cannot_parse(t.text);
        millis = static_cast<int>(v);
        break;
      default: {
        // Every two-digit element arrives here. The inner switch range-checks each one except the
        // day.
        if (!digits(2, &v)) return cannot_parse(t.text);
        const int n = static_cast<int>(v);
        switch (t.element) {
          case Element::kMonth:
            if (n < 1 || n > 12) return out_of_range("month");
            month = n;
            break;
          case Element::kDay: day = n; break;
          case Element::kHour:
            if (n > 23) return out_of_range("hour");
            hour = n;
            break;
          case Element::kMinute:
            if (n > 59) return out_of_range("minute");
            minute = n;
            break;
          case Element::kSecond:
            if (n > 59) return out_of_range("second");
            second = n;
            break;
          default: break;
        }
      }
    }
  }
  if (!rest.empty())
    return Status::Error(qor::Format("parsing time %q: extra text: %q", text, rest));
  // Checked once every field is known, since the day may precede the month.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");
  return Time::FromUnix(ToUnix(year, month, day, hour, minute, second, zone),
                        int64_t{millis} * 1000000, zone);
}

Time Now() { return current_clock.load()->Now(); }

Zone LocalFixedZone() {
  // The offset is taken once, at the current instant, so the returned zone keeps it after any
  // later change of daylight saving time.
  Zone::Info info = Zone::Local().Lookup(Now().Unix());
  return Zone::Fixed(std::move(info.name), info.offset);
}

Clock* SetClock(Clock* clock) {
  // exchange returns the previous pointer in the same atomic step, so two callers never both
  // receive the same old clock.
  return current_clock.exchange(clock ? clock : &system_clock);
}

}  // namespace qor

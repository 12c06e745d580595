// Points in time with their zone, the process clock, and the few date
// layouts that the program reads and writes.
//
// A Time is an instant (seconds and nanoseconds since 1970-01-01 UTC) plus
// the Zone it is shown in. The default-constructed Time is the zero time,
// 0001-01-01 00:00:00 UTC, which stands for "not set".
//
// Layouts are written as the reference moment 2 January 2006 15:04:05. The
// recognised elements are "2006" (year, four digits), "01" (month), "02"
// (day), "15" (hour, 24-hour clock), "04" (minute), "05" (second), each
// exactly two digits, and ".000" (a point and three digits of
// milliseconds). Every other character is literal. Examples:
// kDateTimeLayout "02/01/2006 15:04:05", kDateLayout "20060102",
// kStampLayout "20060102150405.000".
//
// All functions are thread-safe. Now() reads the process clock, which tests
// may replace with SetClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

inline constexpr std::string_view kDateTimeLayout = "02/01/2006 15:04:05";
inline constexpr std::string_view kDateLayout = "20060102";
inline constexpr std::string_view kStampLayout = "20060102150405.000";
inline constexpr std::string_view kTempNameLayout = "02012006150405.000";
inline constexpr std::string_view kIsoDateTimeLayout = "2006-01-02 15:04:05";

// Signed 64-bit nanoseconds, about ±292 years.
using Duration = std::chrono::nanoseconds;

// Duration arithmetic that saturates at the largest or smallest Duration
// instead of wrapping, for counts that come from the configuration.
Duration SaturatingAdd(Duration a, Duration b);
Duration SaturatingMul(Duration d, int64_t n);
Duration Seconds(int64_t n);
Duration Minutes(int64_t n);
Duration Hours(int64_t n);
Duration Days(int64_t n);  // n × 24 hours

// The zone a Time is shown in: UTC, a fixed name and offset, or the
// machine's local zone (whose offset is looked up for each instant).
class Zone {
 public:
  static Zone UTC() { return Zone(Kind::kFixed, "UTC", 0); }
  static Zone Local() { return Zone(Kind::kLocal, "Local", 0); }
  static Zone Fixed(std::string name, int offset_seconds) {
    return Zone(Kind::kFixed, std::move(name), offset_seconds);
  }

  struct Info {
    std::string name;
    int offset = 0;  // seconds east of UTC
  };
  // The name and offset in force at the instant unix_seconds.
  Info Lookup(int64_t unix_seconds) const;

 private:
  enum class Kind { kFixed, kLocal };
  Zone(Kind kind, std::string name, int offset) : kind_(kind), name_(std::move(name)), offset_(offset) {}

  Kind kind_;
  std::string name_;
  int offset_;
};

class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant given by unix seconds and nanoseconds (nanos normalised into
  // [0, 1e9)), shown in zone.
  static Time FromUnix(int64_t seconds, int64_t nanos, Zone zone = Zone::Local());
  // The instant at the given calendar date and clock time in zone. Fields
  // outside their range carry over (day 32 of January is 1 February).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanos,
                   Zone zone);

  bool IsZero() const;

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const;

  const Zone& zone() const { return zone_; }
  Time In(Zone zone) const;
  Time Local() const { return In(Zone::Local()); }
  Time UTC() const { return In(Zone::UTC()); }
  // Name and offset of the zone at this instant.
  Zone::Info ZoneInfo() const { return zone_.Lookup(sec_); }

  // Calendar fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second, nanos;
  };
  Civil Fields() const;

  // Both saturate rather than wrap.
  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  std::string Format(std::string_view layout) const;
  // RFC 3339 with only the non-zero digits of the fraction and the offset
  // ("Z" for UTC), for example 2024-01-31T08:15:02.5-03:00.
  std::string FormatRFC3339Nano() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC

  Time(int64_t sec, int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::UTC();
};

// Reads text strictly by layout: every literal must match, every number has
// exactly its digit count and lies in range, the day exists in that month
// (leap years counted), and nothing may follow. The fields are taken as a
// calendar date and clock time in zone.
Result<Time> ParseInZone(std::string_view layout, std::string_view text, const Zone& zone);

// The process clock. The system clock is installed by default.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
};

// The current time in the local zone, from the installed clock.
Time Now();
// A fixed zone with the name and offset of the local zone now.
Zone LocalFixedZone();
// Installs clock (not owned; must outlive its use) and returns the previous
// one; nullptr reinstalls the system clock. Meant for tests.
Clock* SetClock(Clock* clock);

// A clock that stands still until it is set or advanced; for tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time now) : now_(std::move(now)) {}
  Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard l(mu_);
    now_ = std::move(t);
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace qor

/*
 * Tests the time library: Time values built with Date or FromUnix in a zone, formatting through
 * fixed layouts, strict parsing with ParseInZone, saturating Duration arithmetic, and the
 * replaceable clock behind Now. Most cases use a fixed zone three hours behind UTC, so their
 * results do not depend on the machine's local zone.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor {
namespace {

// An offset of -10800 seconds, so 08:15 in this zone is 11:15 UTC, as the conversions below check.
const Zone kBrt = Zone::Fixed("-03", -3 * 3600);

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // A default Time is midnight on 1 January of year 1 in UTC, not the Unix epoch.
  EXPECT_EQ(zero.Format(kDateTimeLayout), "01/01/0001 00:00:00");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0, 0, Zone::UTC()).IsZero());
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()).IsZero());
}

TEST(TimeTest, FormatLayouts) {
  const Time t = Time::Date(2024, 1, 31, 8, 15, 2, 123456789, kBrt);
  struct Case {
    std::string_view layout, want;
  } cases[] = {
      {kDateTimeLayout, "31/01/2024 08:15:02"},
      {kDateLayout, "20240131"},
      {kStampLayout, "20240131081502.123"},
      {kTempNameLayout, "31012024081502.123"},
      {kIsoDateTimeLayout, "2024-01-31 08:15:02"},
  };
  // The nanoseconds 123456789 appear as .123 in the two layouts that carry milliseconds.
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-01-31T08:15:02.123456789-03:00");
  EXPECT_EQ(t.UTC().Format(kDateTimeLayout), "31/01/2024 11:15:02");
  // RFC 3339 output drops trailing zeros of the fraction, so half a second is .5.
  EXPECT_EQ(Time::Date(2024, 1, 31, 8, 15, 2, 500000000, Zone::UTC()).FormatRFC3339Nano(),
            "2024-01-31T08:15:02.5Z");
}

TEST(TimeTest, DateCarriesOverflowingFields) {
  // Day 32 of January is 1 February, and hour 24 then moves on to 2 February.
  EXPECT_EQ(Time::Date(2024, 1, 32, 24, 0, 0, 0, Zone::UTC()).Format(kDateTimeLayout),
            "02/02/2024 00:00:00");
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0, Zone::UTC()).Format(kDateLayout), "20240101");
  EXPECT_EQ(Time::Date(1969, 12, 31, 23, 59, 59, 0, Zone::UTC()).Unix(), -1);
}

TEST(TimeTest, StrictParse) {
  struct Case {
    std::string_view layout, text;
    bool ok;
    std::string_view want;  // kDateTimeLayout rendering of the result
  } cases[] = {
      {kDateTimeLayout, "31/12/2024 23:59:59", true, "31/12/2024 23:59:59"},
      {kDateTimeLayout, "29/02/2024 00:00:00", true, "29/02/2024 00:00:00"},  // leap year
      {kDateTimeLayout, "29/02/2000 00:00:00", true, "29/02/2000 00:00:00"},  // 400 rule
      {kDateTimeLayout, "29/02/2023 00:00:00", false, ""},
      {kDateTimeLayout, "29/02/1900 00:00:00", false, ""},  // 100 rule
      {kDateTimeLayout, "31/04/2024 00:00:00", false, ""},
      {kDateTimeLayout, "00/01/2024 00:00:00", false, ""},
      {kDateTimeLayout, "01/13/2024 00:00:00", false, ""},
      {kDateTimeLayout, "01/01/2024 24:00:00", false, ""},
      {kDateTimeLayout, "01/01/2024 23:60:00", false, ""},
      {kDateTimeLayout, "1/01/2024 00:00:00", false, ""},    // one digit
      {kDateTimeLayout, "01/01/24 00:00:00", false, ""},     // short year
      {kDateTimeLayout, "01/01/2024 0:00:00", false, ""},    // one-digit hour
      {kDateTimeLayout, "01/01/2024 00:00:00 ", false, ""},  // trailing text
      {kDateTimeLayout, "01/01/2024 00:00:00.5", false, ""}, // fraction not in layout
      {kDateTimeLayout, "01-01-2024 00:00:00", false, ""},
      {kDateTimeLayout, "", false, ""},
      {kDateTimeLayout, "+1/01/2024 00:00:00", false, ""},
      {kDateLayout, "20240131", true, "31/01/2024 00:00:00"},
      {kDateLayout, "2024013", false, ""},
      {kStampLayout, "20240131081502.123", true, "31/01/2024 08:15:02"},
      {kStampLayout, "20240131081502.12", false, ""},
  };
  for (const auto& c : cases) {
    // Every text is read in kBrt, and the result keeps that zone, so want is the wall time as
    // written, not converted.
    Result<Time> r = ParseInZone(c.layout, c.text, kBrt);
    ASSERT_EQ(r.ok(), c.ok) << c.text << ": " << r.message();
    if (c.ok) {
      EXPECT_EQ(r->Format(kDateTimeLayout), c.want);
    }
  }
}

TEST(TimeTest, ParseKeepsZoneAndFraction) {
  Result<Time> r = ParseInZone(kStampLayout, "20240131081502.123", kBrt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Nanosecond(), 123000000);
  EXPECT_EQ(r->ZoneInfo().name, "-03");
  EXPECT_EQ(r->UTC().Format(kDateTimeLayout), "31/01/2024 11:15:02");
  // A text that does not match the layout gets a message quoting the layout and the element where
  // matching stopped. A valid shape with an impossible date gets only a range message.
  EXPECT_EQ(ParseInZone(kDateTimeLayout, "x", kBrt).message(),
            "parsing time \"x\" as \"02/01/2006 15:04:05\": cannot parse \"x\" as \"02\"");
  EXPECT_EQ(ParseInZone(kDateTimeLayout, "31/04/2024 00:00:00", kBrt).message(),
            "parsing time \"31/04/2024 00:00:00\": day out of range");
}

TEST(TimeTest, LocalZoneRoundTrip) {
  // Checked against the C library's localtime_r, so Local must agree with whatever offset the
  // system zone has on that date.
  const Time t = Time::Date(2024, 7, 15, 12, 30, 0, 0, Zone::Local());
  EXPECT_EQ(t.Format(kDateTimeLayout), "15/07/2024 12:30:00");
  time_t unix = t.Unix();
  struct tm tm;
  ASSERT_NE(localtime_r(&unix, &tm), nullptr);
  EXPECT_EQ(tm.tm_hour, 12);
  EXPECT_EQ(tm.tm_mday, 15);
}

TEST(TimeTest, ArithmeticSaturates) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Days(2), Hours(48));
  EXPECT_EQ(Minutes(10), Seconds(600));
  // A count too large for a Duration saturates at max or min instead of wrapping; kMax/1000
  // minutes is still far beyond the range.
  EXPECT_EQ(Days(kMax), Duration::max());
  EXPECT_EQ(Days(-kMax), Duration::min());
  EXPECT_EQ(Minutes(kMax / 1000), Duration::max());
  EXPECT_EQ(SaturatingAdd(Duration::max(), Seconds(1)), Duration::max());

  const Time t = Time::Date(2024, 1, 1, 10, 0, 0, 0, kBrt);
  EXPECT_EQ(t.Add(Minutes(10)).Format(kDateTimeLayout), "01/01/2024 10:10:00");
  // One unit back from 10:00:00 shows as .999, so the millisecond layout cuts the fraction rather
  // than rounding it up.
  EXPECT_EQ(t.Add(Duration(-1)).Format(kStampLayout), "20240101095959.999");
  EXPECT_EQ(t.Add(Minutes(10)).Sub(t), Minutes(10));
  EXPECT_EQ(t.Sub(t.Add(Seconds(5))), Seconds(-5));
  // Sub saturates as well, because the 2023 years since Time() do not fit in a Duration.
  EXPECT_EQ(t.Sub(Time()), Duration::max());  // more than 292 years
  EXPECT_TRUE(t.Before(t.Add(Duration(1))));
  // Near the top of the seconds range, converting to milliseconds overflows, so UnixMilli
  // saturates at kMax. Add does not wrap either, and Format still produces text.
  const Time far = Time::FromUnix(std::numeric_limits<int64_t>::max() - 1, 0, kBrt);
  EXPECT_FALSE(far.Add(Duration::max()).Before(far));
  EXPECT_EQ(far.UnixMilli(), kMax);
  EXPECT_FALSE(far.Format(kDateTimeLayout).empty());
  // Equal compares instants, so the same moment in another zone counts as equal.
  EXPECT_TRUE(t.Equal(t.UTC()));
}

TEST(TimeTest, ClockCanBeReplaced) {
  FakeClock fake(Time::Date(2024, 1, 31, 8, 0, 0, 0, Zone::Local()));
  // SetClock returns the clock it replaces, which is put back at the end. Only non-fatal checks
  // come before that, so later tests never see the fake clock.
  Clock* previous = SetClock(&fake);
  EXPECT_EQ(Now().Format(kDateTimeLayout), "31/01/2024 08:00:00");
  fake.Advance(Hours(24));
  EXPECT_EQ(Now().Format(kDateLayout), "20240201");
  SetClock(previous);
  EXPECT_GT(Now().Unix(), Time::Date(2024, 2, 1, 0, 0, 0, 0, Zone::UTC()).Unix());
}

}  // namespace
}  // namespace qor

/*
 * Checks the text forms of instants in both directions, and the ordering and arithmetic of Time.
 * Formatting and parsing run through tables of inputs and expected results, mostly built around
 * one base second, and a round trip then ties the two together. Cases before the epoch recur
 * because plain integer division would round them the wrong way.
 */
#include "internal/timeutil/time.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::timeutil {
namespace {

// 2024-05-01T10:34:56Z
constexpr int64_t kBase = 1714559696;

// The cases cover a fraction that shrinks, leading zeros that must stay, a leap day in a century
// year, and -1 ns, which belongs to the last second of 1969.
TEST(TimeTest, FormatDropsTrailingZerosAndWritesUtc) {
  struct {
    Time t;
    std::string want;
  } cases[] = {
      {Time(), ""},
      {Time::FromUnix(kBase), "2024-05-01T10:34:56Z"},
      {Time::FromUnix(kBase, 120000000), "2024-05-01T10:34:56.12Z"},
      {Time::FromUnix(kBase, 1), "2024-05-01T10:34:56.000000001Z"},
      {Time::FromUnix(kBase, 999999999), "2024-05-01T10:34:56.999999999Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnixMillis(1735689599999), "2024-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Format(c.t), c.want);
    auto p = Ptr(c.t);
    // Ptr must be empty exactly where Format gives "", so one table serves both functions.
    EXPECT_EQ(p.has_value(), !c.t.IsZero());
    if (p) {
      EXPECT_EQ(*p, c.want);
    }
  }
}

// Unlike Format, the fraction keeps its zeros: a whole second still ends in ".000Z".
TEST(TimeTest, FormatUnixMillisWritesThreeDigitsFlooredToTheSecond) {
  const struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {1741064767089, "2025-03-04T05:06:07.089Z"},
      {1741064767000, "2025-03-04T05:06:07.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  // before the epoch the second is the one before
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUnixMillis(c.ms), c.want) << c.ms;
}

// Offsets are undone towards UTC: 05:04:56-05:30 plus five and a half hours is 10:34:56Z, the base
// second. The one-digit hour 9 gives the instant 3600 seconds earlier.
TEST(TimeTest, ParseRFC3339) {
  struct {
    std::string in;
    Time want;  // zero when the text must not parse
  } cases[] = {
      {"2024-05-01T10:34:56Z", Time::FromUnix(kBase)},
      // An instant at UTC+2 is the same instant as 10:34:56.12Z.
      {"2024-05-01T12:34:56.12+02:00", Time::FromUnix(kBase, 120000000)},
      {"2024-05-01T05:04:56-05:30", Time::FromUnix(kBase)},
      {"2024-05-01T10:34:56.123456789Z", Time::FromUnix(kBase, 123456789)},
      {"2024-05-01T10:34:56.1234567891Z", Time::FromUnix(kBase, 123456789)},  // tenth digit dropped
      {"2024-05-01T10:34:56,5Z", Time::FromUnix(kBase, 500000000)},
      {"2024-05-01T9:34:56Z", Time::FromUnix(kBase - 3600)},
      {"2024-02-29T00:00:00Z", Time::FromUnix(1709164800)},
      {"", Time()},
      {"2024-05-01T10:34:56", Time()},   // no zone
      {"2024-05-01 10:34:56Z", Time()},  // not the T form
      {"2024-05-01t10:34:56Z", Time()},
      {"2024-05-01T10:34:56z", Time()},
      {"2024-05-01T10:34:56.Z", Time()},  // point without digits
      {"2024-05-01T10:34:56+0200", Time()},
      {"2024-05-01T10:34:56+02", Time()},
      {" 2024-05-01T10:34:56Z", Time()},  // nothing is trimmed
      {"2024-05-01T10:34:56Z ", Time()},
      {"2023-02-29T00:00:00Z", Time()},  // not a leap year
      {"2024-13-01T00:00:00Z", Time()},
      {"2024-05-01T24:00:00Z", Time()},
      {"2024-05-01T10:60:00Z", Time()},
      {"2024-05-01T10:00:60Z", Time()},
      {"2024-5-01T10:00:00Z", Time()},
      {"0001-01-01T00:00:00Z", Time()},  // outside the nanosecond range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time got = ParseRFC3339(c.in);
    // UnixNanos is 0 both for the zero instant and for the epoch, so without this check a rejected
    // text and a parsed 1970-01-01T00:00:00Z would look the same.
    EXPECT_EQ(got.IsZero(), c.want.IsZero());
    EXPECT_EQ(got.UnixNanos(), c.want.UnixNanos());
  }
}

TEST(TimeTest, FormatParseRoundTrip) {
  // Both sides of the epoch are covered, from 1900 to 2100. The int64_t wrappers give the list
  // elements one type, which the loop needs to deduce it.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, kBase * 1000000000 + 5,
                     int64_t{4102444800} * 1000000000 + 100, int64_t{-2208988800} * 1000000000}) {
    SCOPED_TRACE(ns);
    Time t = Time::FromUnixNanos(ns);
    EXPECT_EQ(ParseRFC3339(Format(t)), t);
  }
}

// The zero instant is below even instants before the epoch, and adding to it leaves it zero, so a
// missing time cannot turn into a real one.
TEST(TimeTest, ZeroInstantOrdersFirstAndArithmetic) {
  Time zero;
  Time epoch = Time::FromUnix(0);
  Time early = Time::FromUnix(-100);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_LT(zero, early);
  EXPECT_TRUE(early.Before(epoch));
  EXPECT_EQ(epoch.Sub(early), 100 * 1000000000LL);
  EXPECT_TRUE(zero.Add(5).IsZero());
  // -1.5 seconds floors to -2, where truncation would give -1; the next line checks the same for
  // milliseconds.
  EXPECT_EQ(Time::FromUnixNanos(-1500000000).Unix(), -2);
  EXPECT_EQ(Time::FromUnixNanos(-1500000).UnixMillis(), -2);
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Needs a machine clock set later than the base second in May 2024.
  EXPECT_GT(now.Unix(), kBase);
}

}  // namespace
}  // namespace tarnwick::timeutil

/*
 * Checks Quote, FormatDuration and ParseDuration against tables of inputs and expected results.
 * The duration tables lean on the places where the text changes shape, one nanosecond either side
 * of a unit, and on both ends of the int64 range. A last loop feeds FormatDuration's output to
 * ParseDuration, which ties the two together.
 */
#include "internal/base/gotext.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick::base {
namespace {

// The input "\x80" "abc" is written as two literals because a, b and c are hex digits and would
// otherwise be read as part of the \x escape. The case with a NUL byte passes its length, since a
// plain literal would end there.
TEST(GoTextTest, Quote) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xFF", R"("\xff")"},
      {"\x80"
       "abc",
       R"("\x80abc")"},
      {"\xE2\x82", R"("\xe2\x82")"},          // cut rune: each byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate bytes
      {"héllo 世界 😀", "\"héllo 世界 😀\""},   // printable runes stay
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},   // a real U+FFFD is printable
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      {"\xC2\xA0", R"("\u00a0")"},            // no-break space
      {"\xC2\xAD", R"("\u00ad")"},            // soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", R"("\u200b\u2028\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // supplementary private use
  };
  for (const auto& c : cases) {
    // PrintToString keeps control bytes readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Each unit is built from the one before, in nanoseconds, so expected values read like the
// durations they stand for.
constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;

TEST(GoTextTest, FormatDuration) {
  struct {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1µs"},
      {1500, "1.5µs"},
      {kMs - 1, "999.999µs"},
      {kMs, "1ms"},
      {1500000, "1.5ms"},
      {850 * kMs, "850ms"},
      {kS - 1, "999.999999ms"},
      {kS, "1s"},
      {1234 * kMs, "1.234s"},
      {kM - 1, "59.999999999s"},
      {kM, "1m0s"},
      {2 * kM, "2m0s"},
      {kM + kS, "1m1s"},
      {kH - kS, "59m59s"},
      {kH, "1h0m0s"},
      {kH + 2 * kM + 3500 * kMs, "1h2m3.5s"},
      {100 * kH, "100h0m0s"},
      {-2 * kS, "-2s"},
      {-1, "-1ns"},
      {-1500 * kUs, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
  // The chrono overload takes nanoseconds; coarser durations convert to it implicitly.
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(850)), "850ms");
}

TEST(GoTextTest, ParseDuration) {
  struct {
    std::string in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"+5s", 5 * kS},
      {"-2s", -2 * kS},
      {"1h30m", kH + 30 * kM},
      {"250ms", 250 * kMs},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1h2m3.5s", kH + 2 * kM + 3500 * kMs},
      {"1us", kUs},
      {"1\xC2\xB5s", kUs},  // micro sign
      {"1\xCE\xBCs", kUs},  // Greek mu
      {"3ns", 3},
      {"0.1h", 6 * kM},
      {"1.0000000001s", kS},  // digits past nanoseconds are dropped
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    // A value that no case expects, so that a parse returning true without storing a result fails,
    // also where 0 is wanted.
    int64_t got = -12345;
    EXPECT_TRUE(ParseDuration(c.in, &got));
    EXPECT_EQ(got, c.want);
  }
  // Refused are text without a number, a number without a unit, unknown units, a second point,
  // stray spaces and values beyond int64. In "1e3s" the unit would be "e".
  const char* bad[] = {"",         "-",
                       "s",        "1",
                       "10",       "1x",
                       "1d",       ".s",
                       "-.s",      "1.2.3s",
                       " 1s",      "1s ",
                       "1 s",      "9223372036854775808ns",
                       "2562048h", "99999999999999999999s",
                       "1e3s"};
  for (const char* in : bad) {
    SCOPED_TRACE(in);
    int64_t got = 77;
    EXPECT_FALSE(ParseDuration(in, &got));
  }
  // Every formatted duration parses back.
  for (int64_t d : {int64_t{1}, 1500 * kUs, 59 * kS + 1, kH + 1, -kH - 7 * kMs}) {
    int64_t got = 0;
    // ASSERT ends the test here, as comparing `got` after a failed parse would say nothing. The
    // last value, for example, goes through "-1h0m0.007s".
    ASSERT_TRUE(ParseDuration(FormatDuration(d), &got));
    EXPECT_EQ(got, d);
  }
}

}  // namespace
}  // namespace tarnwick::base

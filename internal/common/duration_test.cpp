/*
 * Checks duration text in both directions with tables of literal values and then with a round
 * trip. One table fixes the printed form of given nanosecond counts, two more fix what the parser
 * accepts and the exact message for what it refuses, and the last test feeds formatted text back
 * to the parser. The tables lean on the places where behaviour changes: unit boundaries, the ends
 * of the int64 range, and fractions finer than a nanosecond. The tests share only the two limits
 * and can run in any order.
 */
#include "internal/common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The magnitude of kMin is 2^63, one more than kMax, so a negative text may reach one nanosecond
// further than a positive one.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct FormatCase {
  int64_t ns;
  const char* text;
};

TEST(FormatDuration, Table) {
  // Rows sit on both sides of each change of unit, such as 999'999 and 1'000'000. From one minute
  // up, lower units are printed even when zero ("1h0m0s"). 89'400'000'000 splits into 1 minute and
  // a remainder of 29'400'000'000, whose trailing zeros are dropped to give "1m29.4s".
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {1'000'001, "1.000001ms"},
      {100'000'000, "100ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'000'000'000, "59s"},
      {60'000'000'000, "1m0s"},
      {89'400'000'000, "1m29.4s"},
      {89'000'000'000, "1m29s"},
      {300'000'000'000, "5m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'610'000'000'000, "1h0m10s"},
      {3'660'000'000'000, "1h1m0s"},
      {90'061'000'000'000, "25h1m1s"},
      {-1, "-1ns"},
      {-1'500'000, "-1.5ms"},
      {-300'000'000'000, "-5m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The count is streamed so that a failure names its row; EXPECT lets the remaining rows run.
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

struct ParseCase {
  const char* text;
  int64_t ns;
};

TEST(ParseDuration, Accepts) {
  // A bare "0" is the one number accepted without a unit, with or without a sign. The 0.333...
  // hour row falls just short of 1'200'000'000'000 ns, so truncation gives 1'199'999'999'999 where
  // rounding would give the full 20 minutes. The 32 nines show that a fraction may have more
  // digits than 64 bits can hold.
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"100ms", 100'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.0s", 1'000'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"13\u03bcs", 13'000},  // Greek mu
      {"14ms", 14'000'000},
      {"15m", 900'000'000'000},
      {"1h0m10s", 3'610'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"3h30m45s100ms200us300ns", 12'645'100'200'300},
      {"1s1s1s", 3'000'000'000},  // terms simply add up
      {"-1m30s", -90'000'000'000},  // the sign covers every term
      {"1.5ms", 1'500'000},
      {"0.3333333333333333333h", 1'199'999'999'999},  // truncated, no rounding up
      {"1.0000000019s", 1'000'000'001},                 // digits past 1ns dropped
      {"0.99999999999999999999999999999999s", 999'999'999},
      {"0.1ns", 0},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"9223372036.854775807s", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"00001s", 1'000'000'000},
  };
  for (const auto& c : cases) {
    Result<Duration> r = parseDuration(c.text);
    // ASSERT ends the test here, because a failed result has no value for the next line to read.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.text;
  }
}

struct RejectCase {
  const char* text;
  const char* message;
};

TEST(ParseDuration, Rejects) {
  // The message depends on where parsing stops. "1..5s" reads "1." as a number and then finds a
  // dot where the unit should be, so the unit is missing. A unit runs up to the next digit or dot,
  // which is why "1s " reports the unit "s " with its space. "00" is not the bare "0" and so needs
  // a unit. Too large a value is refused at several points: twenty nines while reading digits,
  // 2562048h before multiplying, and 9223372036854775808ns only at the end, since with a minus
  // sign it would fit.
  const RejectCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"5000000h", R"(time: invalid duration "5000000h")"},
      {"2000000h2000000h", R"(time: invalid duration "2000000h2000000h")"},  // terms fit, sum not
      // The unit and the text are quoted, so odd bytes show escaped.
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"1\n", R"(time: unknown unit "\n" in duration "1\n")"},
  };
  for (const auto& c : cases) {
    Result<Duration> r = parseDuration(c.text);
    // The count is read only when the assertion fails, and then r does hold a value.
    ASSERT_FALSE(r.ok()) << c.text << " parsed as " << r->count();
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  // The values cover each printed unit and both signs. 1'500 ns prints with the micro sign, so the
  // parser has to know that spelling, and 3'723'000'000'007 ns prints as "1h2m3.000000007s", which
  // needs all nine fraction digits. kMin comes back only if the parser allows a magnitude of 2^63
  // after a minus sign.
  const Duration values[] = {
      nanoseconds(1),     nanoseconds(999),         microseconds(1),  nanoseconds(1'500),
      milliseconds(100),  nanoseconds(1'234'567),   seconds(1),       milliseconds(2'500),
      minutes(5),         seconds(3'610),           milliseconds(89'400),
      hours(1000),        nanoseconds(3'723'000'000'007),
      nanoseconds(kMax),  nanoseconds(kMin),        nanoseconds(-42), -minutes(90),
  };
  for (Duration d : values) {
    std::string text = formatDuration(d);
    Result<Duration> back = parseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    // Counts are compared, not texts, so the round trip has to be exact to the nanosecond.
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

}  // namespace
}  // namespace vx

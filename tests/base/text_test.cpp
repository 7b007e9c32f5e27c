#include "fix/base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "support/env.h"

namespace fix {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Time at(year_month_day day, nanoseconds sinceMidnight) {
  return Time(sys_days(day).time_since_epoch() + sinceMidnight);
}

// ---- Integers ----

struct IntCase {
  std::string text;
  std::optional<int64_t> strict;  // parseInt64
  int64_t clamped;                // parseInt64Clamped
};

TEST(ParseInt64, Table) {
  const IntCase cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"00042", 42, 42},
      {"+5", 5, 5},
      {"-0", 0, 0},
      {"-17", -17, -17},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"+9223372036854775807", kMax, kMax},
      // Either side of the 18 digits that cannot overflow.
      {"999999999999999999", 999'999'999'999'999'999, 999'999'999'999'999'999},
      {"1000000000000000000", 1'000'000'000'000'000'000, 1'000'000'000'000'000'000},
      {"-999999999999999999", -999'999'999'999'999'999, -999'999'999'999'999'999},
      // One past each edge, and far past it.
      {"9223372036854775808", std::nullopt, kMax},
      {"-9223372036854775809", std::nullopt, kMin},
      {"+99999999999999999999", std::nullopt, kMax},
      {"-99999999999999999999", std::nullopt, kMin},
      {"10000000000000000000", std::nullopt, kMax},
      // Not decimal integers.
      {"", std::nullopt, 0},
      {"+", std::nullopt, 0},
      {"-", std::nullopt, 0},
      {" 1", std::nullopt, 0},
      {"1 ", std::nullopt, 0},
      {"1 2", std::nullopt, 0},
      {"1.0", std::nullopt, 0},
      {"0x10", std::nullopt, 0},
      {"--1", std::nullopt, 0},
      {"+-1", std::nullopt, 0},
      {"abc", std::nullopt, 0},
      {"12a", std::nullopt, 0},
      {"99999999999999999999x", std::nullopt, 0},
      {"\xef\xbc\x91", std::nullopt, 0},  // fullwidth digit one
      {std::string("1\0", 2), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(parseInt64(c.text), c.strict);
    EXPECT_EQ(parseInt64Clamped(c.text), c.clamped);
  }
}

// ---- Floats ----

struct FloatCase {
  std::string text;
  std::optional<double> value;
};

TEST(ScanFloat, ReadsTheLongestNumericPrefixLikeScanf) {
  const FloatCase cases[] = {
      {"1.5", 1.5},
      {"1.08123", 1.08123},
      {"1.5abc", 1.5},
      {"  1.5", 1.5},
      {"\t\n\v\f\r 7", 7},
      {"-2e3x", -2000},
      {"+3", 3},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e", 1},
      {"1e+", 1},
      {"1e-", 1},
      {"1E2", 100},
      {"1e+2", 100},
      {"2.5e-1", 0.25},
      {"1.2.3", 1.2},
      {"1,5", 1},
      {"0x10", 0},  // no hexadecimal: the 0 before x is the number
      {"007", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+.", std::nullopt},
      {"e5", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"nan", std::nullopt},
      {"infinity", std::nullopt},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(scanFloat(c.text), c.value);
  }
  const auto negZero = scanFloat("-0");
  ASSERT_TRUE(negZero.has_value());
  EXPECT_TRUE(std::signbit(*negZero));
}

// strtod in the C locale reads the same decimal syntax as scanf's %f; with no
// 'x', 'i', 'n' or 'p' in the input it never takes the hexadecimal, inf or
// nan forms. The two must agree on every such text, including the ones whose
// value is out of the double range.
void expectSameAsStrtod(const std::string& text) {
  SCOPED_TRACE("text \"" + text + "\"");
  char* end = nullptr;
  const double expected = std::strtod(text.c_str(), &end);
  const auto got = scanFloat(text);
  if (end == text.c_str()) {
    EXPECT_EQ(got, std::nullopt);
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(std::signbit(*got), std::signbit(expected));
}

TEST(ScanFloat, AgreesWithStrtodOnRandomDecimalText) {
  const std::string alphabet = "0123456789.eE+- \ta";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> len(0, 10);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (size_t i = len(rng); i > 0; --i) text += alphabet[pick(rng)];
    expectSameAsStrtod(text);
    if (HasFailure()) return;
  }
}

// Prices and sizes as they come on the wire: up to 18 digits around a
// point, so both the short path (15 digits or fewer) and the general one
// are crossed.
TEST(ScanFloat, AgreesWithStrtodOnPriceLikeText) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> digit(0, 9), intDigits(0, 9), fracDigits(0, 9);
  for (int n = 0; n < 50000; ++n) {
    std::string text = n % 7 == 0 ? "-" : "";
    for (int i = intDigits(rng); i > 0; --i) text += static_cast<char>('0' + digit(rng));
    if (n % 5 != 0) text += '.';
    for (int i = fracDigits(rng); i > 0; --i) text += static_cast<char>('0' + digit(rng));
    expectSameAsStrtod(text);
    if (HasFailure()) return;
  }
  for (const char* text : {"999999999999999", "9999999999999999", "0.000000000000001", "1.08505",
                           "1000000", "9007199254740993", "123456789.123456"}) {
    expectSameAsStrtod(text);
  }
}

TEST(ScanFloat, AgreesWithStrtodBeyondTheDoubleRange) {
  const std::string zeros(400, '0');
  for (const std::string& text : std::initializer_list<std::string>{
           "1" + zeros,             // overflow without an exponent
           "-1" + zeros + ".5",     // negative overflow
           "0." + zeros + "1",      // underflow without an exponent
           "-0." + zeros + "1",     // negative underflow
           "0." + zeros + "1e300",  // tiny mantissa brought back into range
           "0." + zeros + "1e+5",   // tiny despite a positive exponent
           "1" + zeros + "e-5",     // huge despite a negative exponent
           "000." + zeros + "e-999",
           "1e99999999999999999999",
           "1e-99999999999999999999",
           "0.00001e-400",
           "4.9e-324",  // the smallest subnormal
           "1.7976931348623157e308",
       }) {
    expectSameAsStrtod(text);
  }
}

// ---- Prices as "%.5f" ----

double inf() { return std::numeric_limits<double>::infinity(); }

std::string printfFixed5(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

TEST(Fixed5, PrintsWhatPrintfPrints) {
  const double cases[] = {0.0,           -0.0,          1.0,           1.08505,
                          1.085055,      0.000004,      -0.000004,     0.000005,
                          0.015625,  // an exact tie in binary: printf rounds it to even
                          0.046875,  // another
                          2.5e-6,    // near a tie
                          123456.789015, 999999.999994, 999999.999995, 1e6,
                          -1e6,          1e300,         -123.456785,   4.9e-324,
                          inf(),         -inf(),        std::nan("")};
  for (double v : cases) {
    EXPECT_EQ(fmt::format("{}", Fixed5{v}), printfFixed5(v)) << v;
  }
  // Ordinary prices take the short path.
  char buf[16];
  EXPECT_NE(formatFixed5Short(1.08505, buf), nullptr);
  EXPECT_EQ(formatFixed5Short(0.015625, buf), nullptr);
}

TEST(Fixed5, AgreesWithPrintfOnRandomPricesAndNearTies) {
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> price(0, 2000);
  std::uniform_int_distribution<int64_t> units(0, 99999999999);
  std::uniform_int_distribution<int> ulps(-3, 3);
  for (int n = 0; n < 200000; ++n) {
    double v = price(rng);
    if (n % 2 == 1) {
      // A few ulps from a half-way point between two printed values.
      v = (static_cast<double>(units(rng)) + 0.5) / 1e5;
      for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? inf() : 0);
    }
    if (n % 3 == 0) v = -v;
    ASSERT_EQ(fmt::format("{}", Fixed5{v}), printfFixed5(v)) << v;
  }
}

// ---- Decimals we send ----

TEST(FormatDecimal, ShortestPlainDecimal) {
  const std::pair<double, const char*> cases[] = {
      {1000000, "1000000"},         {1.0851, "1.0851"},
      {0.00001, "0.00001"},                                       // "{}" would give 1e-05
      {0.000000125, "0.000000125"}, {1e16, "10000000000000000"},  // "{}" would give 1e+16
      {150.125, "150.125"},         {0.1 + 0.2, "0.30000000000000004"},
      {2500000.5, "2500000.5"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(formatDecimal(v), want);
    EXPECT_EQ(DecimalText(v).view(), want);  // the order path's own buffer
  }
}

// Whatever the value, the text has no exponent and reads back as the same
// double.
TEST(FormatDecimal, RoundTripsWithoutExponent) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-9, 12);
  for (int n = 0; n < 20000; ++n) {
    const double v = std::pow(10.0, exponent(rng));
    const std::string text = formatDecimal(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// ---- Times ----

TEST(FormatSendingTime, UtcWithTruncatedMilliseconds) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {at(2024y / January / 2, 3h + 4min + 5s + 678ms), "20240102-03:04:05.678"},
      {at(2024y / January / 2, 3h + 4min + 5s + 678900us), "20240102-03:04:05.678"},
      {at(2024y / January / 2, 3h + 4min + 5s + 999999999ns), "20240102-03:04:05.999"},
      {at(2024y / February / 29, 23h + 59min + 59s + 999ms), "20240229-23:59:59.999"},
      {at(2000y / March / 1, 0s), "20000301-00:00:00.000"},
      {at(2099y / December / 31, 12h + 7ms), "20991231-12:00:00.007"},
      {Time(), "19700101-00:00:00.000"},
      {Time() - 1ms, "19691231-23:59:59.999"},
      // Before 1970 the milliseconds are cut toward the epoch, not down.
      {Time() - 1ns, "19700101-00:00:00.000"},
      {Time() - 1500us, "19691231-23:59:59.999"},
      {at(1969y / December / 31, 0s), "19691231-00:00:00.000"},
      {at(1900y / February / 28, 24h), "19000301-00:00:00.000"},  // 1900 is no leap year
      {at(1700y / January / 1, 1h + 2min + 3s + 4ms), "17000101-01:02:03.004"},
      // The ends of the clock's range.
      {kZeroTime, "16770921-00:12:43.146"},
      {Time::max(), "22620411-23:47:16.854"},
  };
  // A zone far from UTC shows that local time is never used.
  testing::ScopedEnv env;
  env.set("TZ", "<+0530>-5:30");
  for (const auto& c : cases) {
    EXPECT_EQ(formatSendingTime(c.t), c.want);
  }
}

TEST(FormatRFC3339, ZeroTimeIsYearOne) {
  EXPECT_EQ(formatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(FormatRFC3339, LocalZoneAndOffset) {
  const Time t = at(2024y / January / 2, 3h + 4min + 5s);
  struct Case {
    std::string tz;
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", t, "2024-01-02T03:04:05Z"},
      {"UTC0", t + 500ms, "2024-01-02T03:04:05.5Z"},
      {"UTC0", t + 1ns, "2024-01-02T03:04:05.000000001Z"},
      {"UTC0", t + 123456780ns, "2024-01-02T03:04:05.12345678Z"},
      {"UTC0", Time() - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {"UTC0", Time() - 1500ms, "1969-12-31T23:59:58.5Z"},
      {"UTC0", kZeroTime + 1ns, "1677-09-21T00:12:43.145224193Z"},
      {"UTC0", Time::max(), "2262-04-11T23:47:16.854775807Z"},
      {"<+0530>-5:30", t, "2024-01-02T08:34:05+05:30"},
      {"EST5", t, "2024-01-01T22:04:05-05:00"},
      {"EST5", t + 250ms, "2024-01-01T22:04:05.25-05:00"},
      // A zone with summer time shows the offset of the instant itself.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024y / July / 1, 12h), "2024-07-01T14:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024y / January / 1, 12h), "2024-01-01T13:00:00+01:00"},
  };
  testing::ScopedEnv env;
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(formatRFC3339(c.t), c.want) << "TZ=" << c.tz;
  }
  env.set("TZ", "EST5");
  EXPECT_EQ(formatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(UnixMillis, CountsFromTheEpoch) {
  EXPECT_EQ(unixMillis(Time()), 0);
  EXPECT_EQ(unixMillis(at(2024y / January / 2, 3h + 4min + 5s + 678900us)), 1704164645678);
}

}  // namespace
}  // namespace fix

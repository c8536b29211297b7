/*
 * Checks the conversions between JSON values and C++ types in both directions: numbers, complex
 * numbers, time points, paths and wide strings. Most tests run a table of cases through to_if,
 * which answers unfit input with an empty optional, while to throws std::bad_variant_access and
 * narrow_cast throws std::bad_cast. The time tests also depend on the TZ variable of the whole
 * process. Their fixture saves and restores it, and a zone has to be set before each conversion
 * that uses local time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "VelkIo/json/value.hpp"
#include "support/special_values.hpp"

namespace {

using JSON::Array;
using JSON::Number;
using JSON::Object;
using JSON::Value;
using JSON::Value_Cast;

using test_support::inf;

// Same value, NaN matching NaN.
template <class F>
bool same(std::optional<F> got, std::optional<F> want) {
  // Both sides must agree on being empty before either is dereferenced below.
  if (got.has_value() != want.has_value()) return false;
  if (!got) return true;
  // NaN is unequal even to itself, so == could not match it.
  if (std::isnan(*want)) return std::isnan(*got);
  // The sign bit tells 0.0 from -0.0, which == takes as equal.
  return *got == *want && std::signbit(*got) == std::signbit(*want);
}

// An integer converts only if a double holds it exactly: 2^53 does, 2^53 + 1 does not. At the
// upper end, 2^64 - 2048 is the largest double below 2^64 and passes, while 2^64 - 1 would have to
// be rounded and is refused. Of the strings, just the three exact spellings of the special values
// are read, and "1" is not parsed as a number.
TEST(ValueCast, Double) {
  struct Case {
    Value value;
    std::optional<double> expected;
  } cases[] = {
      {Value(1.25), 1.25},
      {Value(Number(inf)), inf},  // a double Number is taken as it is
      {Value((1LL << 53) + 1), std::nullopt},
      {Value(1LL << 53), 9007199254740992.0},
      {Value(-(1LL << 53) - 1), std::nullopt},
      {Value(std::numeric_limits<long long>::min()), -9223372036854775808.0},
      {Value(18446744073709551615ULL - 2047), 18446744073709549568.0},
      {Value(18446744073709551615ULL), std::nullopt},
      {Value("Infinity"), inf},
      {Value("-Infinity"), -inf},
      {Value("NaN"), std::numeric_limits<double>::quiet_NaN()},
      {Value("infinity"), std::nullopt},
      {Value("1"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
      {Value(Array{1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.index());
    EXPECT_TRUE(same(Value_Cast<double>::to_if(c.value), c.expected));
  }
  EXPECT_THROW(Value_Cast<double>::to(Value("x")), std::bad_variant_access);
  // JSON has no number literal for infinity, so it is written as a string.
  EXPECT_EQ(Value_Cast<double>::from(-inf), Value("-Infinity"));
}

// Doubles and integers follow different rules. A double is rounded to the nearest float and
// overflows to infinity, as 0.1 and 1e39 show. An integer must be exact: 2^24 + 1 needs 25
// significant bits and is refused, whereas the much larger 3 * 2^40 needs two and passes.
TEST(ValueCast, Float) {
  const float finf = std::numeric_limits<float>::infinity();
  struct Case {
    Value value;
    std::optional<float> expected;
  } cases[] = {
      {Value(1e39), finf},
      {Value(-1e39), -finf},
      {Value(0.1), 0.1f},
      {Value(3.4028234663852886e38), std::numeric_limits<float>::max()},
      {Value((1 << 24) + 1), std::nullopt},
      {Value(1 << 24), 16777216.0f},
      {Value(3ULL << 40), 3298534883328.0f},
      {Value("NaN"), std::numeric_limits<float>::quiet_NaN()},
      {Value("-Infinity"), -finf},
      {Value("0.1"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(Value_Cast<float>::to_if(c.value), c.expected));
}

// A double is taken if it is whole and in range, so 3.0 gives 3 and 3.5 gives nothing. The range
// cases lie on both sides of each limit: -2147483648.0 is the smallest int and passes, and one
// less is refused.
TEST(ValueCast, Integers) {
  struct Case {
    Value value;
    std::optional<int> expected;
  } cases[] = {
      {Value(3.0), 3},
      {Value(-0.0), 0},
      {Value(3.5), std::nullopt},
      {Value(2147483648.0), std::nullopt},
      {Value(-2147483648.0), -2147483648},
      {Value(-2147483649.0), std::nullopt},
      {Value(Number(std::numeric_limits<double>::quiet_NaN())), std::nullopt},
      {Value(2147483647u), 2147483647},
      {Value(2147483648u), std::nullopt},
      {Value(-2147483648LL), -2147483648},
      {Value(-2147483649LL), std::nullopt},
      {Value("3"), std::nullopt},
      {Value(true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Value_Cast<int>::to_if(c.value), c.expected);

  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64. The next double is 2^64
  // itself, one past the largest unsigned long, and must be refused.
  EXPECT_EQ(Value_Cast<unsigned long>::to_if(Value(18446744073709549568.0)),
            18446744073709549568ul);
  EXPECT_EQ(Value_Cast<unsigned long>::to_if(Value(18446744073709551616.0)), std::nullopt);
  EXPECT_EQ(Value_Cast<unsigned long>::to_if(Value(-1)), std::nullopt);
  // The limits are not symmetric: -2^63 is the smallest long long, but 2^63 is one more than the
  // largest.
  EXPECT_EQ(Value_Cast<long long>::to_if(Value(-9223372036854775808.0)),
            std::numeric_limits<long long>::min());
  EXPECT_EQ(Value_Cast<long long>::to_if(Value(9223372036854775808.0)), std::nullopt);
  EXPECT_EQ(Value_Cast<unsigned char>::to_if(Value(255)), 255);
  EXPECT_EQ(Value_Cast<unsigned char>::to_if(Value(256)), std::nullopt);
  EXPECT_THROW(Value_Cast<short>::to(Value(40000)), std::bad_variant_access);
}

TEST(ValueCast, Complex) {
  using C = std::complex<double>;
  // The real part is the member with the empty name and the imaginary part is "i". Each goes
  // through the number cast, so "-Infinity" is accepted, and other members are ignored.
  const Object full{{"", 1}, {"i", "-Infinity"}, {"extra", "ignored"}};
  EXPECT_EQ(Value_Cast<C>::to_if(full), C(1, -inf));
  // Both parts are required, and one unreadable part makes the whole value unreadable.
  EXPECT_EQ(Value_Cast<C>::to_if(Object{{"", 1}}), std::nullopt);
  EXPECT_EQ(Value_Cast<C>::to_if(Object{{"", "x"}, {"i", 1}}), std::nullopt);
  // The parts follow the float rule, so 1e39 overflows to infinity here too.
  EXPECT_EQ(Value_Cast<std::complex<float>>::to_if(Object{{"", 0.5}, {"i", 1e39}}),
            std::complex<float>(0.5f, std::numeric_limits<float>::infinity()));
  // A list of two numbers is not taken for a complex number.
  EXPECT_THROW(Value_Cast<C>::to(Value(Array{1, 2})), std::bad_variant_access);
  EXPECT_THROW(Value_Cast<std::complex<float>>::to(Value(Object{})), std::bad_variant_access);
  EXPECT_EQ(Value_Cast<C>::to(Value(C(2, 3))), C(2, 3));
}

// Conversions to an integer type, or from an integer to a floating type, must keep the value
// exactly or throw. Conversions from double to float may round.
TEST(NarrowCast, RangeAndExactness) {
  EXPECT_EQ(JSON::narrow_cast<unsigned char>(255.0), 255);
  EXPECT_THROW(JSON::narrow_cast<unsigned char>(256.0), std::bad_cast);
  EXPECT_THROW(JSON::narrow_cast<unsigned char>(1.5), std::bad_cast);
  EXPECT_THROW(JSON::narrow_cast<unsigned char>(-1.0), std::bad_cast);
  // NaN and infinity have to be caught before the conversion, because converting them to an
  // integer type is undefined in C++.
  EXPECT_THROW(JSON::narrow_cast<int>(std::numeric_limits<double>::quiet_NaN()), std::bad_cast);
  EXPECT_THROW(JSON::narrow_cast<long>(inf), std::bad_cast);
  EXPECT_EQ(JSON::narrow_cast<short>(-32768.0), -32768);
  EXPECT_EQ(JSON::narrow_cast<long>(-9223372036854775808.0), std::numeric_limits<long>::min());
  // The literal is 2^63, one past the largest long. A limit of 2^63 - 1 turned into a double would
  // round up to this same number, so a plain "not greater than" test would let it through.
  EXPECT_THROW(JSON::narrow_cast<long>(9223372036854775808.0), std::bad_cast);

  EXPECT_EQ(JSON::narrow_cast<double>(1LL << 53), 9007199254740992.0);
  EXPECT_THROW(JSON::narrow_cast<double>((1LL << 53) + 1), std::bad_cast);
  EXPECT_EQ(JSON::narrow_cast<double>(std::numeric_limits<long long>::min()),
            -9223372036854775808.0);
  // 16777217 is 2^24 + 1 and needs 25 bits. The next integer is even, fits in 24 and passes.
  EXPECT_THROW(JSON::narrow_cast<float>(16777217), std::bad_cast);
  EXPECT_EQ(JSON::narrow_cast<float>(16777218u), 16777218.0f);

  EXPECT_EQ(JSON::narrow_cast<unsigned short>(65535), 65535);
  // A plain cast would wrap these without notice: -1 to 65535 here, and 4294967295 to -1 in the
  // next line.
  EXPECT_THROW(JSON::narrow_cast<unsigned short>(-1), std::bad_cast);
  EXPECT_THROW(JSON::narrow_cast<int>(4294967295u), std::bad_cast);
  EXPECT_THROW(JSON::narrow_cast<unsigned>(-1LL), std::bad_cast);
  EXPECT_EQ(JSON::narrow_cast<long long>(9223372036854775807ULL), 9223372036854775807LL);

  // Out of range becomes infinity of the same sign, and NaN stays NaN; neither throws.
  EXPECT_EQ(JSON::narrow_cast<float>(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(JSON::narrow_cast<float>(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(JSON::narrow_cast<float>(0.1), 0.1f);
  EXPECT_TRUE(std::isnan(JSON::narrow_cast<float>(std::numeric_limits<double>::quiet_NaN())));
}

// ---- time points ----------------------------------------------------------------------------

using JSON::Time_Point;
using Cast = Value_Cast<Time_Point>;

// Central European time as a POSIX rule, so the test needs no zone database.
constexpr const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX rules count the offset westwards, opposite to ISO text: EST5 is written as -05:00, and
// IST-5:30 below as +05:30.
constexpr const char* new_york = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* india = "IST-5:30";
// A local mean time of whole seconds, as zones had before standard time (Amsterdam's).
constexpr const char* mean_time = "LMT-0:19:32";
// West of Greenwich, so that the dropping of seconds is also tested on a negative offset.
constexpr const char* mean_time_west = "LMT0:17:30";

// Keeps the changes of TZ within each test, since the variable belongs to the whole process.
class TimePoint : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ is not the same as an empty one, so a variable that was absent is removed again.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // tzset makes the C library read the changed variable; without it, local conversions could go on
  // using the previous zone.
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The instant of a UTC date and time plus nanoseconds.
  static Time_Point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
    using namespace std::chrono;
    // Calendar arithmetic instead of mktime keeps the expected instants independent of the zone
    // under test.
    return Time_Point(sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} +
                      seconds{ss} + nanoseconds{ns});
  }

 private:
  std::optional<std::string> saved_;
};

// The fraction has nine digits even when it is zero. One nanosecond before the epoch must read
// 23:59:59.999999999 of the previous day, so seconds are rounded down and not towards zero.
// Offsets lose their seconds towards zero: 19:32 east becomes +00:19 with the time 00:19:00, and
// 17:30 west becomes -00:17 with 23:43:00.
TEST_F(TimePoint, WritesLocalTimeWithFractionAndOffset) {
  struct Case {
    const char* tz;
    Time_Point instant;
    const char* text;
  } cases[] = {
      {cet, utc(2024, 3, 5, 13, 7, 9, 42), "2024-03-05T14:07:09.000000042+01:00"},
      {cet, utc(2024, 7, 1, 10, 0, 0), "2024-07-01T12:00:00.000000000+02:00"},
      {new_york, utc(2024, 1, 2, 3, 4, 5, 999999999), "2024-01-01T22:04:05.999999999-05:00"},
      {india, utc(2024, 1, 1, 0, 0, 0), "2024-01-01T05:30:00.000000000+05:30"},
      {"UTC0", utc(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.500000000+00:00"},
      {"UTC0", Time_Point(std::chrono::nanoseconds(-1)), "1969-12-31T23:59:59.999999999+00:00"},
      // An offset with seconds: the text carries whole minutes of it, and the time at that
      // offset, so that it names the instant written.
      {mean_time, utc(1900, 1, 1, 0, 0, 0), "1900-01-01T00:19:00.000000000+00:19"},
      {mean_time_west, utc(1900, 1, 1, 0, 0, 0, 5), "1899-12-31T23:43:00.000000005-00:17"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(Cast::from(c.instant), c.text);
  }
}

// An offset in the text decides the instant whatever TZ says: 14:07:09-02:30 is 16:37:09 UTC.
// Without a readable one TZ decides, so 14:07:09 in New York in early March is 19:07:09 UTC.
// Digits after the ninth of the fraction are cut off. A date without a time, or a blank in place
// of the T, is refused.
TEST_F(TimePoint, ReadsZonesDirectlyAndLocalTimesLocally) {
  struct Case {
    const char* tz;
    const char* text;
    std::optional<Time_Point> expected;
  } cases[] = {
      {cet, "2024-03-05T14:07:09.5+01:00", utc(2024, 3, 5, 13, 7, 9, 500000000)},
      {new_york, "2024-03-05T14:07:09.5+01:00", utc(2024, 3, 5, 13, 7, 9, 500000000)},
      {india, "2024-03-05T14:07:09.5+0100", utc(2024, 3, 5, 13, 7, 9, 500000000)},
      {new_york, "2024-03-05T14:07:09Z", utc(2024, 3, 5, 14, 7, 9)},
      {cet, "2024-03-05T14:07:09-02:30", utc(2024, 3, 5, 16, 37, 9)},
      {cet, "2024-03-05T14:07:09.123456789123Z", utc(2024, 3, 5, 14, 7, 9, 123456789)},
      // Without a zone the text is a local time.
      {cet, "2024-03-05T14:07:09.25", utc(2024, 3, 5, 13, 7, 9, 250000000)},
      {new_york, "2024-03-05T14:07:09", utc(2024, 3, 5, 19, 7, 9)},
      {cet, "2024-07-05T14:07:09", utc(2024, 7, 5, 12, 7, 9)},
      // An offset that does not read leaves the local time.
      {new_york, "2024-03-05T14:07:09+01:0", utc(2024, 3, 5, 19, 7, 9)},
      {new_york, "2024-03-05T14:07:09+01:00x", utc(2024, 3, 5, 19, 7, 9)},
      // Wall times that do not exist locally (daylight-saving gap) and times in the
      // repeated hour read exactly when they carry an offset.
      {cet, "2024-03-31T02:30:00+02:00", utc(2024, 3, 31, 0, 30, 0)},
      {cet, "2024-03-31T02:30:00+01:00", utc(2024, 3, 31, 1, 30, 0)},
      {cet, "2024-10-27T02:30:00+02:00", utc(2024, 10, 27, 0, 30, 0)},
      {cet, "2024-10-27T02:30:00+01:00", utc(2024, 10, 27, 1, 30, 0)},
      {new_york, "2024-03-10T02:30:00-05:00", utc(2024, 3, 10, 7, 30, 0)},
      {cet, "1969-12-31T23:59:59.500000000+00:00", utc(1969, 12, 31, 23, 59, 59, 500000000)},
      {cet, "2024-03-05", std::nullopt},
      {cet, "2024-03-05 14:07:09Z", std::nullopt},
      {cet, "garbage", std::nullopt},
      // Beyond the range of a nanosecond time point.
      {cet, "9999-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zone(c.tz);
    EXPECT_EQ(Cast::to_if(Value(c.text)), c.expected);
  }
  // A number is not read as a count of seconds.
  EXPECT_EQ(Cast::to_if(Value(12)), std::nullopt);
  EXPECT_THROW(Cast::to(Value(Array{})), std::bad_variant_access);
}

// In the cet zone, 00:30 and 01:30 UTC on 2024-10-27 both show 02:30 on the clock, so only the
// written offset can tell them apart on the way back.
TEST_F(TimePoint, RoundTripsThroughText) {
  const Time_Point instants[] = {
      utc(2024, 3, 5, 13, 7, 9, 42),     utc(2024, 3, 31, 1, 30, 0),
      utc(2024, 10, 27, 0, 30, 0),       utc(2024, 10, 27, 1, 30, 0, 1),
      utc(1970, 1, 1, 0, 0, 0),          utc(1969, 12, 31, 23, 59, 59, 500000000),
      utc(1900, 6, 15, 12, 0, 0, 12345), Time_Point(std::chrono::nanoseconds(-1)),
  };
  for (const char* tz : {cet, new_york, india, mean_time, mean_time_west, "UTC0"}) {
    zone(tz);
    for (const auto& instant : instants) {
      const std::string text = Cast::from(instant);
      SCOPED_TRACE(text);
      EXPECT_EQ(Cast::to_if(Value(text)), instant);
      // The text of an instant depends on the zone, so both sides have to be made while the same
      // TZ is set.
      EXPECT_EQ(Value(instant), Value(text));
      EXPECT_EQ(Value(text).get<Time_Point>(), instant);
    }
  }
}

}  // namespace

namespace {

// The bytes c3 a9 are the UTF-8 form of U+00E9 and must pass through unchanged both ways.
TEST(ValueCast, PathsTravelAsUtf8) {
  const std::filesystem::path path = "/data/\xc3\xa9t\xc3\xa9/stack.vbf";
  const Value value(path);
  EXPECT_EQ(value, Value("/data/\xc3\xa9t\xc3\xa9/stack.vbf"));
  EXPECT_EQ(value.get<std::filesystem::path>(), path);
  EXPECT_THROW(Value(1).get<std::filesystem::path>(), std::bad_variant_access);
}

// Wide text becomes UTF-8 and back. A std::wstring knows its length, so a zero character inside it
// survives.
TEST(KeyCast, WideKeys) {
  EXPECT_EQ(JSON::Key_Cast<const wchar_t*>::from(L"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(JSON::Key_Cast<std::wstring>::from(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(JSON::Key_Cast<std::wstring>::from(std::wstring()), "");
  EXPECT_EQ(JSON::Key_Cast<std::wstring>::to_if(Value("\xe2\x82\xac")), std::wstring(L"\u20ac"));
  EXPECT_EQ(JSON::Key_Cast<std::wstring>::to_if(Value(1)), std::nullopt);
}

}  // namespace

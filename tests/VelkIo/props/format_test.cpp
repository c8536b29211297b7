/*
 * Checks how property values become text and how text becomes values again. The tables cover
 * velk_val2string and velk_string2val, which handle a whole OProp, the second one steered by a
 * type code. The round trip joins them by reading each text back under the value's own code. The
 * last tests call the OPropFormat functions for single values and streams, which treat unreadable
 * text differently: they leave the target as it was in cases where velk_string2val gives a zero.
 */
#include "VelkIo/props/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "VelkIo/props/compare.hpp"
#include "support/error_text.hpp"
#include "support/special_values.hpp"

namespace {

using test_support::nan;
using test_support::inf;

using test_support::error_of;

// Without dims the array keeps the shape its list gives it; with dims the product has to fit the
// number of values, as {2, 2} or {4, 1} does for four.
template <class T>
OProp value_array(std::initializer_list<T> values, std::vector<std::size_t> dims = {}) {
  OProparray<T> a(values);
  if (!dims.empty()) a.set_size(dims, OProparrayBase::reshape_checked);
  return OProp(std::move(a));
}

// Array elements are joined by single spaces in storage order, so 2x2 and 4x1 arrays give the same
// text and the shape is lost. Reals get 17 significant digits, and a float shows its exact value
// as a double would: 0.1f becomes 0.10000000149011612. The lowest int is spelled as a subtraction
// because the literal 2147483648 does not fit an int.
TEST(ValueText, Writing) {
  const struct {
    OProp value;
    const char* text;
  } cases[] = {
      {OProp(), ""},
      {OProp(velk_EMPTY()), ""},
      {value_array<double>({}), ""},
      {OProp(static_cast<unsigned char>(200)), "200"},
      {OProp(static_cast<signed char>(-3)), "-3"},
      {OProp(static_cast<unsigned short>(65535)), "65535"},
      {OProp(static_cast<short>(-32768)), "-32768"},
      {OProp(4294967295u), "4294967295"},
      {OProp(-2147483647 - 1), "-2147483648"},
      {OProp(18446744073709551615ul), "18446744073709551615"},
      {OProp(-9223372036854775807l - 1), "-9223372036854775808"},
      {OProp(0.1), "0.10000000000000001"},
      {OProp(100.0), "100"},
      {OProp(1e20), "1e+20"},
      {OProp(0.1f), "0.10000000149011612"},
      {OProp(-inf), "-Inf"},
      {OProp(std::numeric_limits<float>::infinity()), "Inf"},
      {OProp(true), "1"},
      {OProp(std::complex<double>(1, -2.5)), "(1,-2.5)"},
      {OProp(std::complex<float>(inf, nan)), "(Inf,NaN)"},
      {OProp(OPropstring(L"a b\u00e9")), "a b\xc3\xa9"},
      {value_array<double>({1, 3, 2.5, nan}, {2, 2}), "1 3 2.5 NaN"},
      {value_array<double>({1, 3, 2.5, nan}, {4, 1}), "1 3 2.5 NaN"},
      {value_array<OPropstring>({L"a b", L"c"}), "a b c"},
      {value_array<bool>({true, false, true}), "1 0 1"},
      {value_array<unsigned char>({1, 255}), "1 255"},
      {value_array<std::complex<float>>({{1, 2}, {3, 4}}), "(1,2) (3,4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(velk_val2string(c.value), c.text) << c.text;

  OProp cell;
  cell.set<OProp>() = OProp(1);
  // Structs, cells and cell arrays have no text form, even when the only thing inside is a plain
  // int.
  for (const OProp& p : {OProp(OPropstruct()), cell, value_array<OProp>({OProp(1)})})
    EXPECT_EQ(error_of([&] { velk_val2string(p); }), "Conversion of unknown type to string.");
}

TEST(ValueText, Reading) {
  const struct {
    // Reading takes the first value and ignores what follows, so "  42 17" gives 42. A complex
    // value may have a blank after its comma but not before it or before the parenthesis, and one
    // bad part makes both parts 0. Strings lose leading white space and keep trailing blanks.
    const char* text;
    int code;
    // Out-of-range numbers depend on the width. One-byte types are read as int and cut to a byte:
    // 300 - 256 = 44, and 200 as a signed byte is 200 - 256 = -56. Wider types give 0, as 70000
    // does for a short. For logicals "2" counts as unreadable and gives false.
    OProp expected;
  } cases[] = {
      {"  42 17", 32, OProp(42)},
      {"abc", 128, OProp(0.0)},
      {"-Inf", 64, OProp(-std::numeric_limits<float>::infinity())},
      {"Inf", 128, OProp(inf)},
      {"NaN", 128, OProp(nan)},
      {"Infinity", 128, OProp(inf)},
      {" \tInf", 128, OProp(inf)},  // white space before a word as before a number
      {"nan", 128, OProp(0.0)},
      {"-In", 128, OProp(0.0)},
      {"1e999", 128, OProp(0.0)},
      {"300", 1, OProp(static_cast<unsigned char>(44))},
      {"-1", 1, OProp(static_cast<unsigned char>(255))},
      {"200", 2, OProp(static_cast<signed char>(-56))},
      {"x", 2, OProp(static_cast<signed char>(0))},
      {"70000", 8, OProp(static_cast<short>(0))},
      {"-32768", 8, OProp(static_cast<short>(-32768))},
      {"65536", 4, OProp(static_cast<unsigned short>(0))},
      {"4294967296", 16, OProp(0u)},
      {"9223372036854775808", 8192, OProp(0l)},
      {"18446744073709551615", 4096, OProp(18446744073709551615ul)},
      {"2", 0x10000, OProp(false)},
      {"1", 0x10000, OProp(true)},
      {"(1.5, 2)", 0x40000080, OProp(std::complex<double>(1.5, 2))},
      {" (1,2)", 0x40000080, OProp(std::complex<double>(0, 0))},
      {"(1 ,2)", 0x40000040, OProp(std::complex<float>(0, 0))},
      {"(1,2", 0x40000040, OProp(std::complex<float>(0, 0))},
      {"(-Inf,NaN)", 0x40000080, OProp(std::complex<double>(-inf, nan))},
      {"(1, -Inf)", 0x40000080, OProp(std::complex<double>(1, -inf))},
      {"  hello world ", 0x20000, OProp(OPropstring(L"hello world "))},
      {" \t\n", 0x20000, OProp(OPropstring())},
      {"\xc3\xa9t\xc3\xa9", 0x20000, OProp(OPropstring(L"\u00e9t\u00e9"))},
      {"whatever", 0x40000, OProp(velk_EMPTY())},
  };
  for (const auto& c : cases) {
    const OProp got = velk_string2val(c.text, c.code);
    // Even failed conversions must carry the requested type, with a zero or empty value inside.
    EXPECT_EQ(got.get_id(), c.code) << c.text;
    // Some rows expect NaN, so this relies on OProp's == treating two NaNs as equal, unlike == on
    // doubles.
    EXPECT_TRUE(got == c.expected) << c.text << " -> " << velk_val2string(got);
  }
  // Code 0 asks for no type and yields a property without content instead of an error.
  EXPECT_FALSE(velk_string2val("1", 0).has_content());
  // Having a size or a C++ type is not enough to be readable: 1024 and 2048 have both and still
  // throw, as do array codes and the unused code 7.
  for (int code : {static_cast<int>(0x80000080u), 0x8000, 0x4000, 1024, 2048, 0x40000001, 7})
    EXPECT_EQ(error_of([&] { velk_string2val("1 2 3", code); }),
              "Conversion of string to invalid type.")
        << code;
}

TEST(ValueText, ScalarsRoundTrip) {
  // Mostly the ends of each type's range, where a lost digit or a wrong cut would show first.
  const OProp values[] = {
      OProp(0.1),
      OProp(-1.0 / 3),
      OProp(std::numeric_limits<double>::denorm_min()),
      OProp(std::numeric_limits<double>::max()),
      OProp(std::numeric_limits<double>::lowest()),
      OProp(-0.0),
      OProp(inf),
      OProp(-inf),
      OProp(nan),
      OProp(0.1f),
      OProp(std::numeric_limits<float>::denorm_min()),
      OProp(std::numeric_limits<float>::max()),
      OProp(-std::numeric_limits<float>::infinity()),
      OProp(std::complex<double>(1e-300, -7.25)),
      OProp(std::complex<float>(3.3f, nan)),
      OProp(static_cast<signed char>(-128)),
      OProp(static_cast<unsigned char>(255)),
      OProp(static_cast<short>(-1234)),
      OProp(static_cast<unsigned short>(40000)),
      OProp(-123456789),
      OProp(4000000000u),
      OProp(-9223372036854775807l),
      OProp(18446744073709551615ul),
      OProp(true),
      OProp(false),
      OProp(OPropstring(L"text with \u20ac and spaces ")),
  };
  for (const auto& v : values) {
    const std::string text = velk_val2string(v);
    const OProp back = velk_string2val(text, v.get_id());
    EXPECT_TRUE(back == v) << text;
    // -0.0 == 0.0 holds for doubles, so the sign of zero needs its own check. The code test comes
    // first because get<double> throws for other types.
    if (v.get_id() == 128) {
      EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(v.get<double>())) << text;
    }
  }
}

TEST(OPropFormat, StringToValue) {
  const struct {
    const char* text;
    // Start differs from expected in the rows where the call must write, and equals it where the
    // variable may stay untouched, as with the empty text.
    bool start;
    bool expected;
  } bools[] = {
      {"0", true, false}, {"1", false, true}, {"2", false, true},
      {"-1", false, true}, {"x", true, false}, {"", true, true},
      {"  ", false, false},
  };
  for (const auto& c : bools) {
    bool v = c.start;
    OPropFormat::string2val(c.text, v);
    EXPECT_EQ(v, c.expected) << '"' << c.text << '"';
  }
  // Numbers wrap into the byte as 300 - 256 = 44 and -1 + 256 = 255. The unreadable "zz" then
  // leaves the 255 in place.
  unsigned char b = 7;
  OPropFormat::string2val(std::string("300"), b);
  EXPECT_EQ(b, 44);
  OPropFormat::string2val(std::string("-1"), b);
  EXPECT_EQ(b, 255);
  OPropFormat::string2val(std::string("zz"), b);
  EXPECT_EQ(b, 255);
}

TEST(OPropFormat, StringToRealLeavesTheStreamUsable) {
  std::istringstream in("1 Inf -Inf NaN Infinity x");
  double v[5];
  // ASSERT stops the test at a failed read, since the checks below would otherwise use an unset
  // element of v.
  for (double& d : v) ASSERT_TRUE(OPropFormat::string2real(in, d));
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], inf);
  EXPECT_EQ(v[2], -inf);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[4], inf);
  std::string rest;
  in >> rest;
  // Reading stopped right after "Inf", so the remainder of "Infinity" is still in the stream.
  EXPECT_EQ(rest, "inity");
  double d = 5;
  // The failed read must keep d and also leave the stream without an error state, or the
  // extraction of c below would do nothing.
  EXPECT_FALSE(OPropFormat::string2real(in, d));  // " x"
  EXPECT_EQ(d, 5);
  char c;
  in >> c;
  EXPECT_EQ(c, 'x');  // back where the value would have begun
  EXPECT_FALSE(OPropFormat::string2real(in, d));  // end of text
}

}  // namespace

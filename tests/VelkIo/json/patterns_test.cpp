/*
 * Checks the regular expressions that the JSON library offers for values, units and prefixes, and
 * the text it shows for numbers with a unit. Pattern strings are compared literally, and the value
 * patterns are also run through std::regex, alone and joined with a unit pattern. The display
 * tests cover both sides of the contract: what a number looks like in each unit, and which values
 * are refused with an exception.
 */
#include "VelkIo/json/patterns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <variant>

namespace {

// regex_match needs the pattern to cover the whole text, so "1.2.3" fails even though "1.2" at its
// start would match.
bool matches_whole(const std::string& pattern, const std::string& text) {
  return std::regex_match(text, std::regex(pattern));
}

// Each non-empty pattern has exactly one capturing group around the whole value; the inner groups
// are (?:...). Code that joins patterns can therefore count on one group index per value. Strings,
// lists and maps have no pattern and give an empty text.
TEST(TypePattern, Texts) {
  EXPECT_EQ(JSON::type_pattern<std::monostate>(), "(null)");
  EXPECT_EQ(JSON::type_pattern<JSON::Boolean>(), "(false|true)");
  EXPECT_EQ(JSON::type_pattern<long long>(), "([+-]?[0-9]+)");
  EXPECT_EQ(JSON::type_pattern<JSON::Number>(),
            "([+-]?(?:(?:[0-9]+[.]?[0-9]*)|(?:[.][0-9]+))(?:[eE][+-]?[0-9]+)?)");
  EXPECT_EQ(JSON::type_pattern<JSON::Number>().size(), 65u);
  EXPECT_TRUE(JSON::type_pattern<std::string>().empty());
  EXPECT_TRUE(JSON::type_pattern<JSON::List_Template<JSON::Value>>().empty());
  EXPECT_TRUE((JSON::type_pattern<JSON::Map_Template<std::string, JSON::Value>>().empty()));
  // Built once: every call returns the same object.
  EXPECT_EQ(&JSON::type_pattern<JSON::Number>(), &JSON::type_pattern<JSON::Number>());
  // Comparing addresses rather than contents shows that the same object is handed out again
  // instead of an equal copy.
  EXPECT_EQ(&JSON::Quantity::prefix_pattern(), &JSON::Quantity::prefix_pattern());
  EXPECT_EQ(&JSON::Quantity::prefix_factors(), &JSON::Quantity::prefix_factors());
  EXPECT_EQ(&JSON::Format<JSON::Pixel>::unit_pattern(), &JSON::Format<JSON::Pixel>::unit_pattern());
}

// A number needs a digit on at least one side of the point, so "-1." and ".5" match but "." does
// not, and an exponent needs digits of its own. The integer pattern takes a sign and digits only,
// which rules out "1.0".
TEST(TypePattern, Matching) {
  struct Case {
    const char* text;
    bool number, integer;
  } cases[] = {
      {"1", true, true},        {"-1.", true, false},  {".5", true, false},
      {"+2.5e-3", true, false}, {"3E10", true, false}, {"-42", true, true},
      {"1.0", true, false},     {".", false, false},   {"e5", false, false},
      {"1e", false, false},     {"NaN", false, false}, {"Infinity", false, false},
      {"", false, false},       {"1.2.3", false, false}, {"+", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_whole(JSON::type_pattern<JSON::Number>(), c.text), c.number) << c.text;
    EXPECT_EQ(matches_whole(JSON::type_pattern<long long>(), c.text), c.integer) << c.text;
  }
  std::smatch m;
  // The match results hold iterators into this string, so it has to be a named object that
  // outlives them.
  const std::string entry = "width: -12.5e2 px";
  ASSERT_TRUE(std::regex_search(entry, m, std::regex(JSON::type_pattern<JSON::Number>() +
                                                     JSON::Format<JSON::Pixel>::unit_pattern())));
  // The unit group does not capture, so group 1 is the number alone, without " px".
  EXPECT_EQ(m[1].str(), "-12.5e2");
}

// Sizes count bytes: the degree sign takes two in UTF-8, which with the question mark makes 3.
TEST(UnitPattern, Texts) {
  EXPECT_EQ(JSON::Format<JSON::Pixel>::unit_pattern(), "\\s?(?:px)?");
  EXPECT_EQ(JSON::Format<JSON::Pixel>::unit_pattern().size(), 10u);
  EXPECT_EQ(JSON::Format<JSON::Percentage>::unit_pattern(), "\\s?%?");
  EXPECT_EQ(JSON::Format<JSON::Percentage>::unit_pattern().size(), 5u);
  EXPECT_EQ(JSON::Format<JSON::Degree>::unit_pattern(), "\xC2\xB0?");
  EXPECT_EQ(JSON::Format<JSON::Degree>::unit_pattern().size(), 3u);
}

// Four significant digits are shown, with an exponent once the decimal exponent reaches 4: 123456
// becomes 1.235e+05, whereas 0.0001234, at exponent -4, stays in fixed form. Pixels and percent
// have a space before the unit, degrees have none.
TEST(Display, NumbersWithUnits) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t two53 = std::int64_t(1) << 53;
  struct Case {
    JSON::Value value;
    std::string pixel, percent, degree;
  } cases[] = {
      {JSON::Value(3.14159), "3.142 px", "3.142 %", "3.142\xC2\xB0"},
      {JSON::Value(123456), "1.235e+05 px", "1.235e+05 %", "1.235e+05\xC2\xB0"},
      {JSON::Value(45), "45 px", "45 %", "45\xC2\xB0"},
      {JSON::Value(0.5), "0.5 px", "0.5 %", "0.5\xC2\xB0"},
      {JSON::Value(0.0001234), "0.0001234 px", "0.0001234 %", "0.0001234\xC2\xB0"},
      {JSON::Value(two53), "9.007e+15 px", "9.007e+15 %", "9.007e+15\xC2\xB0"},
      {JSON::Value(std::uint64_t(7)), "7 px", "7 %", "7\xC2\xB0"},
      {JSON::Value(inf), "inf px", "inf %", "inf\xC2\xB0"},
      {JSON::Value(-inf), "-inf px", "-inf %", "-inf\xC2\xB0"},
      {JSON::Value(std::nan("")), "nan px", "nan %", "nan\xC2\xB0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSON::Format<JSON::Pixel>().display(c.value), c.pixel);
    EXPECT_EQ(JSON::Format<JSON::Percentage>().display(c.value), c.percent);
    EXPECT_EQ(JSON::Format<JSON::Degree>().display(c.value), c.degree);
  }
}

// Strings are not converted, even when they spell a number. An integer is accepted only if a
// double holds it exactly: 2^53 is displayed in the test above, 2^53 + 1 throws here.
TEST(Display, NonNumericValuesThrow) {
  const JSON::Value cases[] = {
      JSON::Value(),
      JSON::Value(true),
      JSON::Value("3"),
      JSON::Value("infinity"),
      JSON::Value((std::int64_t(1) << 53) + 1),  // no double holds it
      JSON::Value(std::vector<double>{1.0}),
  };
  for (const auto& v : cases) {
    try {
      JSON::Format<JSON::Pixel>().display(v);
      // Reached only if display returned. The failure is not fatal, so the remaining values are
      // still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_variant_access& e) {
      EXPECT_STREQ(e.what(), "bad variant access");
    }
  }
}

TEST(Quantity, PrefixFactorsAndPattern) {
  const auto& f = JSON::Quantity::prefix_factors();
  EXPECT_EQ(f.size(), 18u);
  EXPECT_EQ(f.at(""), 1.0);
  // The micro sign, two bytes in UTF-8, and the plain letter u are two spellings of the same
  // factor.
  EXPECT_EQ(f.at("\xC2\xB5"), f.at("u"));
  EXPECT_EQ(f.at("u"), 1e-6);
  EXPECT_EQ(f.at("y"), 1e-24);
  EXPECT_EQ(f.at("a"), 1e-18);
  EXPECT_EQ(f.at("m"), 1e-3);
  EXPECT_EQ(f.at("k"), 1e3);
  EXPECT_EQ(f.at("Y"), 1e24);
  // The prefixes for hundredths, tenths, tens and hundreds are left out; the factors checked above
  // are powers of 1000.
  for (const char* absent : {"c", "d", "da", "h"}) EXPECT_EQ(f.count(absent), 0u) << absent;

  EXPECT_EQ(JSON::Quantity::prefix_pattern(), "([yzafpnumkMGTPEZY\\x{00B5}]?)");
  // 29 is 2 for the opening brackets, 16 letters, 8 for the escaped micro sign and 3 for the
  // closing part.
  EXPECT_EQ(JSON::Quantity::prefix_pattern().size(), 29u);
}

}  // namespace

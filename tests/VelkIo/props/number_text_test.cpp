// The stream-free number texts must give exactly what the standard streams give.
#include "VelkIo/props/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "VelkIo/props/format.hpp"

namespace {

namespace text = Velk::props::text;

// The text is bounded by what write_element returns, so the buffer needs no terminating zero;
// max_element_text has to cover the longest element.
template <class T>
std::string written(const T& value) {
  char buffer[text::max_element_text];
  return std::string(buffer, text::write_element(buffer, value));
}

std::string streamed(double value) {
  std::ostringstream out;
  // The stream's default of 6 digits would hide differences, while 17 are enough to tell any two
  // doubles apart.
  out.precision(17);
  OPropFormat::real2string(value, out);
  return out.str();
}

TEST(NumberText, FloatingValuesAsAStreamWritesThem) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach all exponents, including denormals, infinities and NaNs, which a
    // uniform range of numbers would hardly touch.
    const double any = std::bit_cast<double>(random());
    ASSERT_EQ(written(any), streamed(any)) << any;
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    std::ostringstream out;
    out.precision(17);
    OPropFormat::real2string(f, out);
    ASSERT_EQ(written(f), out.str()) << f;
  }
  // With 17 digits a stream changes notation between 1e16, written as 10000000000000000, and 1e17,
  // written as 1e+17. The neighbours check both sides of that switch.
  for (double d : {0.0, -0.0, 0.1, 100.0, 1e20, 1e16, 1e17, 5e-324, 1.7976931348623157e308,
                   123456789012345678.0})
    EXPECT_EQ(written(d), streamed(d));
  EXPECT_EQ(written(std::complex<double>(1, -2.5)), "(1,-2.5)");
  EXPECT_EQ(written(static_cast<unsigned char>(200)), "200");
  EXPECT_EQ(written(static_cast<signed char>(-3)), "-3");
  EXPECT_EQ(written(true), "1");
}

// What stream extraction reads from the text, or nothing.
template <class T>
std::optional<T> extracted(const std::string& s) {
  std::istringstream in(s);
  T v;
  if constexpr (std::is_floating_point_v<T>) {
    // Plain extraction does not know the words Inf and NaN, so reals go through string2real.
    if (!OPropFormat::string2real(in, v)) return std::nullopt;
  } else if constexpr (sizeof(T) == 1) {
    // Extracting into a character type would take one character instead of a number. An int is
    // read and cut to the byte: "65535" gives 255 as unsigned char, while "4294967296" does not
    // fit the int and gives nothing.
    int i;
    if (!(in >> i)) return std::nullopt;
    v = static_cast<T>(i);
  } else {
    if (!(in >> v)) return std::nullopt;
  }
  return v;
}

template <class T>
std::optional<T> read(const std::string& s) {
  const char* p = s.data();
  T v;
  // The end is passed explicitly, and text after the value is no failure: "12abc" reads as the int
  // 12.
  if (!text::read_element(p, p + s.size(), v)) return std::nullopt;
  return v;
}

TEST(NumberText, ReadingAsStreamExtraction) {
  // The integers sit on and just past the limits of each width, and the broken forms test where
  // extraction gives up, as in "1e+" or "-.".
  const char* const texts[] = {
      "", " ", "1", " \n\t-2", "+3", "-", "+", ".", "-.", ".5", "5.", "1.2.3", "1e5", "1E+5",
      "1e-5x", "1e", "1e+", "e5", "-e5", "0x10", "007", "1.5e308", "1e309", "-1e309", "1e-320",
      "1e-400", "3.4028235e38", "3.5e38", "Inf", "-Inf", "Infinity", "NaN", "nan", "inf",
      "+Inf", "-In", "In", "2147483647", "2147483648", "-2147483648", "-2147483649",
      "4294967295", "4294967296", "-1", "65535", "65536", "-65536", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "18446744073709551615",
      "18446744073709551616", "99999999999999999999999", "12abc", "--1", "1 2",
      "00000000000000000000000000000000000000001", "0.000000000000000000000000000000000001e37",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(read<double>(t).has_value(), extracted<double>(t).has_value());
    // Presence is compared first and values only when both exist. NaN is left out because it never
    // equals itself.
    if (read<double>(t) && extracted<double>(t) && !std::isnan(*read<double>(t))) {
      EXPECT_EQ(*read<double>(t), *extracted<double>(t));
    }
    EXPECT_EQ(read<float>(t).has_value(), extracted<float>(t).has_value());
    if (read<float>(t) && extracted<float>(t) && !std::isnan(*read<float>(t))) {
      EXPECT_EQ(*read<float>(t), *extracted<float>(t));
    }
    // Comparing the optionals checks presence and value together, which works because integers
    // have no NaN.
    EXPECT_EQ(read<short>(t), extracted<short>(t));
    EXPECT_EQ(read<unsigned short>(t), extracted<unsigned short>(t));
    EXPECT_EQ(read<int>(t), extracted<int>(t));
    EXPECT_EQ(read<unsigned int>(t), extracted<unsigned int>(t));
    EXPECT_EQ(read<long>(t), extracted<long>(t));
    EXPECT_EQ(read<unsigned long>(t), extracted<unsigned long>(t));
    EXPECT_EQ(read<unsigned char>(t), extracted<unsigned char>(t));
    EXPECT_EQ(read<signed char>(t), extracted<signed char>(t));
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(random());
    const std::string t = written(d);
    // Two optionals holding NaN compare unequal, so NaN would fail here even when both readers
    // agree.
    if (std::isnan(d)) continue;
    // The yardstick is the stream's reading of the same text, not the original d.
    ASSERT_EQ(read<double>(t), extracted<double>(t)) << t;
  }
  // Logicals take the numbers 0 and 1 only.
  EXPECT_EQ(read<bool>(" 1"), true);
  EXPECT_EQ(read<bool>("0"), false);
  // The number parses but is no logical, so the result is nothing rather than true.
  EXPECT_EQ(read<bool>("2"), std::nullopt);
  EXPECT_EQ(read<bool>("x"), std::nullopt);
  // Complex values need their parentheses and comma.
  EXPECT_EQ(read<std::complex<double>>(" (1, -2)"), std::complex<double>(1, -2));
  EXPECT_EQ(read<std::complex<double>>("(Inf,NaN)")->real(), INFINITY);
  EXPECT_EQ(read<std::complex<double>>("(1 2)"), std::nullopt);
  EXPECT_EQ(read<std::complex<double>>("1,2)"), std::nullopt);
}

}  // namespace

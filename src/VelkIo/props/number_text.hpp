// Number texts of property values in both directions, without streams.
//
// Writing gives the bytes a default-flag output stream with precision 17 writes (floating
// values like printf's %.17g, non-finite ones as "Inf", "-Inf", "NaN"; 8-bit integers as
// numbers; logicals as 1 and 0; complex values as "(re,im)"), independent of the locale.
//
// Reading follows the standard stream extraction of the classic locale: leading white
// space skipped; integers with an optional sign and range rules of their type (unsigned
// types take a '-' and wrap, as extraction does); floating values by the longest prefix of
// the form [sign] digits [. digits] [e [sign] digits], which must be a complete number,
// and then the words "Inf", "NaN" and "-Inf"; 8-bit integers read an int and keep its low
// 8 bits; logicals read a number that must be 0 or 1. A reader returns false when no value
// can be read; `p` then stands somewhere after the leading white space.
#pragma once

#include <charconv>
#include <clocale>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <system_error>
#include <type_traits>

namespace Velk::props::text {

// Room one element text needs: two floating texts of at most 24 characters, parentheses
// and a comma.
inline constexpr std::size_t max_element_text = 64;

// ---- writing -----------------------------------------------------------------------------

// Writes at `out`, before `end`, the end of the caller's buffer.
template <class F>
char* write_real(char* out, char* end, F value) {
  const double v = static_cast<double>(value);
  if (std::fabs(v) <= static_cast<double>(std::numeric_limits<F>::max()))
    return std::to_chars(out, end, v, std::chars_format::general, 17).ptr;
  const char* word = v > 0 ? "Inf" : v < 0 ? "-Inf" : "NaN";
  while (*word) *out++ = *word++;
  return out;
}

inline char* write_element(char* out, bool value) {
  *out++ = value ? '1' : '0';
  return out;
}
inline char* write_element(char* out, float value) {
  return write_real(out, out + max_element_text, value);
}
inline char* write_element(char* out, double value) {
  return write_real(out, out + max_element_text, value);
}
template <class F>
char* write_element(char* out, const std::complex<F>& value) {
  char* const end = out + max_element_text;
  *out++ = '(';
  out = write_real(out, end, value.real());
  *out++ = ',';
  out = write_real(out, end, value.imag());
  *out++ = ')';
  return out;
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
char* write_element(char* out, I value) {
  // 8-bit types are numbers, never characters.
  using Wide = std::conditional_t<(sizeof(I) < sizeof(int)), int, I>;
  return std::to_chars(out, out + max_element_text, static_cast<Wide>(value)).ptr;
}

// ---- reading -----------------------------------------------------------------------------

inline bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const char* skip_space(const char* p, const char* end) noexcept {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// An optional sign and decimal digits as a magnitude. False without a digit; `overflow`
// is set when the magnitude does not fit 64 bits.
inline bool read_magnitude(const char*& p, const char* end, bool& negative,
                           std::uint64_t& magnitude, bool& overflow) noexcept {
  p = skip_space(p, end);
  negative = false;
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  magnitude = 0;
  overflow = false;
  const char* first = p;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    magnitude = magnitude * 10 + digit;
  }
  return p != first;
}

// Integers of 16 to 64 bits, as stream extraction reads them.
template <class I>
  requires(std::is_integral_v<I> && sizeof(I) >= 2)
bool read_integer(const char*& p, const char* end, I& value) noexcept {
  bool negative, overflow;
  std::uint64_t magnitude;
  if (!read_magnitude(p, end, negative, magnitude, overflow) || overflow) return false;
  if constexpr (std::is_signed_v<I>) {
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    value = negative ? static_cast<I>(0 - magnitude) : static_cast<I>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<I>::max()) return false;
    value = static_cast<I>(negative ? 0 - magnitude : magnitude);
  }
  return true;
}

namespace detail {

// The C locale for the rare conversions that go through strtod.
inline locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The value of a complete number token [first, last); false for an incomplete token or
// a value beyond the range of F (underflow gives the rounded tiny value or zero).
template <class F>
bool convert_token(const char* first, const char* last, F& value) {
  if (first != last && *first == '+') ++first;
  F v;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec == std::errc() && ptr == last) {
    value = v;
    return true;
  }
  if (ec != std::errc::result_out_of_range || ptr != last) return false;
  // Over- or underflow: the C library says which.
  std::string token(first, last);
  char* stop;
  if constexpr (std::is_same_v<F, float>)
    v = strtof_l(token.c_str(), &stop, c_locale());
  else
    v = strtod_l(token.c_str(), &stop, c_locale());
  if (std::isinf(v)) return false;
  value = v;
  return true;
}

}  // namespace detail

template <class F>
  requires std::is_floating_point_v<F>
bool read_real(const char*& p, const char* end, F& value) {
  p = skip_space(p, end);
  if (p == end) return false;
  const char* start = p;
  // The token stream extraction collects.
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  bool mantissa = false, point = false, exponent = false;
  while (q != end) {
    const char c = *q;
    if (c >= '0' && c <= '9') {
      mantissa = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
      exponent = true;
      if (q + 1 != end && (q[1] == '+' || q[1] == '-')) ++q;
    } else {
      break;
    }
    ++q;
  }
  if (detail::convert_token(start, q, value)) {
    p = q;
    return true;
  }
  // The words of non-finite values.
  if (end - start >= 3) {
    const std::string_view word(start, 3);
    if (word == "Inf") {
      value = std::numeric_limits<F>::infinity();
      p = start + 3;
      return true;
    }
    if (word == "NaN") {
      value = std::numeric_limits<F>::quiet_NaN();
      p = start + 3;
      return true;
    }
    if (word == "-In" && end - start >= 4 && start[3] == 'f') {
      value = -std::numeric_limits<F>::infinity();
      p = start + 4;
      return true;
    }
  }
  return false;
}

inline bool read_element(const char*& p, const char* end, float& value) {
  return read_real(p, end, value);
}
inline bool read_element(const char*& p, const char* end, double& value) {
  return read_real(p, end, value);
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
bool read_element(const char*& p, const char* end, I& value) {
  if constexpr (sizeof(I) == 1) {
    int v;
    if (!read_integer(p, end, v)) return false;
    value = static_cast<I>(v);
    return true;
  } else {
    return read_integer(p, end, value);
  }
}
inline bool read_element(const char*& p, const char* end, bool& value) {
  long v;
  if (!read_integer(p, end, v) || (v != 0 && v != 1)) return false;
  value = v == 1;
  return true;
}
template <class F>
bool read_element(const char*& p, const char* end, std::complex<F>& value) {
  p = skip_space(p, end);
  F re, im;
  if (p == end || *p != '(') return false;
  ++p;
  if (!read_real(p, end, re) || p == end || *p != ',') return false;
  ++p;
  if (!read_real(p, end, im) || p == end || *p != ')') return false;
  ++p;
  value = {re, im};
  return true;
}

}  // namespace Velk::props::text

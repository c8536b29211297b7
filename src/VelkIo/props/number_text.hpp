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

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string_view>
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

template <class F>
  requires std::is_floating_point_v<F>
bool read_real(const char*& p, const char* end, F& value) {
  p = skip_space(p, end);
  if (p == end) return false;
  const char* const start = p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (digits != end && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
    // The number is converted straight from the text. Extraction collects the longest
    // token of the number's form and needs all of it to convert: an exponent mark
    // without digits after the number spoils it, and so does a value beyond the range
    // of F (underflow gives the rounded tiny value or zero).
    F v;
    const auto [last, error] = fast_float::from_chars(*start == '+' ? start + 1 : start, end, v);
    if (error != std::errc() || (last != end && (*last == 'e' || *last == 'E')) ||
        std::isinf(v))
      return false;
    value = v;
    p = last;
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

// The text of a scalar element into `value`: reals and wider integers become 0 when no
// number can be read; as stream extraction into a bool, 0 is false, other numbers true,
// text without a number false, and blank text leaves the value alone; 8-bit integers and
// complex values stay as they are when nothing can be read.
template <class T>
void read_scalar(std::string_view t, T& value) {
  const char* p = t.data();
  const char* const end = p + t.size();
  T v{};
  if constexpr (std::is_floating_point_v<T>) {
    value = read_real(p, end, v) ? v : T();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (skip_space(p, end) == end) return;
    bool negative, overflow;
    std::uint64_t magnitude;
    if (!read_magnitude(p, end, negative, magnitude, overflow))
      value = false;
    else
      value = overflow || magnitude != 0;
  } else if constexpr (sizeof(T) == 1 || !std::is_arithmetic_v<T>) {
    if (read_element(p, end, v)) value = v;
  } else {
    value = read_integer(p, end, v) ? v : T();
  }
}

}  // namespace Velk::props::text

// Conversions between JSON values and the native types that the system stores in JSON:
// floats and doubles (non-finite ones as the strings "NaN", "Infinity", "-Infinity"),
// integers, complex numbers (the map {"": real, "i": imaginary}), file-system paths,
// time points, wide-string map keys, and the range-checked JSON::narrow_cast.
// Included by value.hpp; Value::get<T> reads through these traits.
#pragma once

#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "VelkIo/json/value.hpp"
#include "strings/strings.hpp"

namespace JSON {

namespace detail {

// An integer is exact in a floating type F when the set bits of its magnitude span at
// most the digits of F's significand (53 for double, 24 for float). Zero is exact.
template <class F>
constexpr bool exact_magnitude(unsigned long long magnitude) noexcept {
  if (magnitude == 0) return true;
  return std::bit_width(magnitude) - std::countr_zero(magnitude) <=
         std::numeric_limits<F>::digits;
}
template <class F, class I>
constexpr bool exact_in(I x) noexcept {
  if constexpr (std::is_signed_v<I>) {
    const auto u = static_cast<unsigned long long>(static_cast<long long>(x));
    return exact_magnitude<F>(x < 0 ? 0ull - u : u);
  } else {
    return exact_magnitude<F>(static_cast<unsigned long long>(x));
  }
}

// Whether the integer x lies within the range of the integer type To.
template <class To, class From>
constexpr bool fits(From x) noexcept {
  using L = std::numeric_limits<To>;
  if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
    return x >= L::min() && x <= L::max();
  } else if constexpr (std::is_signed_v<From>) {
    return x >= 0 && static_cast<std::make_unsigned_t<From>>(x) <= L::max();
  } else {
    return x <= static_cast<std::make_unsigned_t<To>>(L::max());
  }
}

// Whether the double d is finite, integral and within the range of the integer type To.
template <class To>
constexpr bool integral_fits(double d) noexcept {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // 2^digits, one past the largest value; exact in double for every integer type.
  constexpr double upper = 2.0 * static_cast<double>(std::numeric_limits<To>::max() / 2 + 1);
  constexpr double lower = std::is_signed_v<To> ? -upper : 0.0;
  return d >= lower && d < upper;
}

// A double rounded to float; finite values beyond the float range become infinities.
inline float to_float(double d) noexcept {
  constexpr double largest = std::numeric_limits<float>::max();
  if (d > largest) return std::numeric_limits<float>::infinity();
  if (d < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The three non-finite number strings.
inline std::optional<double> non_finite(const std::string& text) noexcept {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

template <class I>
std::optional<I> integer_of(const Value& value) noexcept {
  auto* number = std::get_if<Number>(&value);
  if (!number) return std::nullopt;
  switch (number->index()) {
    case 0: {
      const double d = *std::get_if<0>(number);
      if (!integral_fits<I>(d)) return std::nullopt;
      return static_cast<I>(d);
    }
    case 1: {
      const long long x = *std::get_if<1>(number);
      if (!fits<I>(x)) return std::nullopt;
      return static_cast<I>(x);
    }
    default: {
      const unsigned long long x = *std::get_if<2>(number);
      if (!fits<I>(x)) return std::nullopt;
      return static_cast<I>(x);
    }
  }
}

template <class F>
std::optional<F> floating_of(const Value& value) noexcept {
  if (auto* number = std::get_if<Number>(&value)) {
    switch (number->index()) {
      case 0:
        if constexpr (std::is_same_v<F, float>)
          return to_float(*std::get_if<0>(number));
        else
          return *std::get_if<0>(number);
      case 1: {
        const long long x = *std::get_if<1>(number);
        if (!exact_in<F>(x)) return std::nullopt;
        return static_cast<F>(x);
      }
      default: {
        const unsigned long long x = *std::get_if<2>(number);
        if (!exact_in<F>(x)) return std::nullopt;
        return static_cast<F>(x);
      }
    }
  }
  if (auto* text = std::get_if<std::string>(&value)) {
    if (auto d = non_finite(*text)) return static_cast<F>(*d);
  }
  return std::nullopt;
}

template <class T>
T value_or_throw(std::optional<T>&& result) {
  if (!result) throw std::bad_variant_access();
  return std::move(*result);
}

}  // namespace detail

// double: a Number of the double kind as it is; an integer Number when a double holds it
// exactly; the strings "Infinity", "-Infinity", "NaN"; nothing else.
template <>
struct Value_Cast<double, 0> {
  static std::optional<double> to_if(const Value& value) noexcept {
    return detail::floating_of<double>(value);
  }
  static double to(const Value& value) { return detail::value_or_throw(to_if(value)); }
  static Value from(double x) { return Value(x); }
};

// float: a double Number rounded to the nearest float (beyond the float range: the
// infinity of its sign); an integer Number when a float holds it exactly; the three
// non-finite strings.
template <>
struct Value_Cast<float, 0> {
  static std::optional<float> to_if(const Value& value) noexcept {
    return detail::floating_of<float>(value);
  }
  static float to(const Value& value) { return detail::value_or_throw(to_if(value)); }
  static Value from(float x) { return Value(x); }
};

// Integer types: a Number of any kind whose value is an integer within the type's range
// (a double must be finite and without fraction); strings and Booleans never convert.
template <class I>
  requires detail::integer<I>
struct Value_Cast<I, 0> {
  static std::optional<I> to_if(const Value& value) noexcept {
    return detail::integer_of<I>(value);
  }
  static I to(const Value& value) { return detail::value_or_throw(to_if(value)); }
  static Value from(I x) { return Value(x); }
};

// bool: only the Boolean alternative.
template <>
struct Value_Cast<bool, 0> {
  static std::optional<bool> to_if(const Value& value) noexcept {
    if (auto* b = std::get_if<Boolean>(&value)) return b->value;
    return std::nullopt;
  }
  static bool to(const Value& value) { return detail::value_or_throw(to_if(value)); }
  static Value from(bool x) { return Value(x); }
};

// Complex numbers in the JSON complex form {"": real part, "i": imaginary part}; each part
// reads as its floating type does; further members are ignored.
template <class F>
  requires(std::is_same_v<F, float> || std::is_same_v<F, double>)
struct Value_Cast<std::complex<F>, 0> {
  static std::optional<std::complex<F>> to_if(const Object& map) noexcept {
    auto re = map.find(std::string_view());
    auto im = map.find(std::string_view("i"));
    if (re == map.end() || im == map.end()) return std::nullopt;
    auto real = Value_Cast<F, 0>::to_if(re->second);
    auto imag = Value_Cast<F, 0>::to_if(im->second);
    if (!real || !imag) return std::nullopt;
    return std::complex<F>(*real, *imag);
  }
  static std::complex<F> to(const Value& value) {
    auto* map = std::get_if<Object>(&value);
    if (!map) throw std::bad_variant_access();
    return detail::value_or_throw(to_if(*map));
  }
  static Value from(const std::complex<F>& x) { return Value(x); }
};

// File-system paths travel as their UTF-8 text.
template <>
struct Value_Cast<std::filesystem::path, 0> {
  static std::string from(const std::filesystem::path& path) {
    return qb::strings::to_utf8(path);
  }
  static std::filesystem::path to(const Value& value) {
    auto* text = std::get_if<std::string>(&value);
    if (!text) throw std::bad_variant_access();
    return qb::strings::to_path(*text);
  }
};

// Time points with nanosecond resolution travel as local time text:
// "2024-03-05T14:07:09.000000042+01:00" (date and time, nine fraction digits, UTC offset).
using Time_Point = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Time_Point::duration, std::chrono::nanoseconds>);

template <>
struct Value_Cast<Time_Point, 0> {
  // The local time of the instant with its fraction and offset. The whole seconds are
  // rounded toward negative infinity, so the fraction is never negative.
  static std::string from(Time_Point instant);
  // Reads the first 19 characters as "%Y-%m-%dT%H:%M:%S" (a year of up to four digits,
  // the other fields of one or two), then an optional fraction and an optional zone
  // ("Z", "+hh:mm", "+hhmm", or with '-'). With a zone the instant is computed from the
  // fields directly; without one the fields are a local time. Empty
  // for a value that is no string, text that does not read, or an instant outside the
  // range of the time point.
  static std::optional<Time_Point> to_if(const Value& value);
  static Time_Point to(const Value& value) { return detail::value_or_throw(to_if(value)); }
};

// Wide-string map keys, converted to and from UTF-8 (invalid input is dropped).
template <>
struct Key_Cast<const wchar_t*, 0> {
  static std::string from(const wchar_t* key) {
    return qb::strings::detail::convert_encoding<char, wchar_t>(key, static_cast<std::size_t>(-1));
  }
};
template <>
struct Key_Cast<std::wstring, 0> {
  static std::string from(const std::wstring& key) {
    return qb::strings::detail::convert_encoding<char, wchar_t>(key.data(), key.size());
  }
  static std::optional<std::wstring> to_if(const Value& value) {
    auto* text = std::get_if<std::string>(&value);
    if (!text) return std::nullopt;
    return qb::strings::detail::convert_encoding<wchar_t, char>(text->data(), text->size());
  }
};

// The value x in the arithmetic type To when To represents it; a default std::bad_cast
// otherwise. Double to float never fails: beyond the float range it gives an infinity.
template <class To, class From>
  requires(std::is_arithmetic_v<To> && std::is_arithmetic_v<From>)
To narrow_cast(From x) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if (!detail::integral_fits<To>(static_cast<double>(x))) throw std::bad_cast();
    return static_cast<To>(x);
  } else if constexpr (std::is_integral_v<From> && std::is_floating_point_v<To>) {
    if (!detail::exact_in<To>(x)) throw std::bad_cast();
    return static_cast<To>(x);
  } else if constexpr (std::is_integral_v<From>) {
    if (!detail::fits<To>(x)) throw std::bad_cast();
    return static_cast<To>(x);
  } else if constexpr (sizeof(To) < sizeof(From)) {
    return detail::to_float(static_cast<double>(x));
  } else {
    return static_cast<To>(x);
  }
}

}  // namespace JSON

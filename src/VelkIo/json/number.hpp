// JSON::Number: the numeric alternative of a JSON value. Integers stay integers, so
// 64-bit identifiers, counts and sizes never pass through a double; the three kinds
// compare and compute with each other by fixed rules.
#pragma once

#include <cmath>
#include <compare>
#include <concepts>
#include <type_traits>
#include <variant>

namespace JSON {

namespace detail {

// Character types are text, not numbers; bool has a JSON alternative of its own.
template <class T>
inline constexpr bool is_character_v =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept signed_integer = std::is_integral_v<T> && std::is_signed_v<T> && !is_character_v<T>;

template <class T>
concept unsigned_integer = std::is_integral_v<T> && std::is_unsigned_v<T> &&
                           !std::is_same_v<T, bool> && !is_character_v<T>;

template <class T>
concept integer = signed_integer<T> || unsigned_integer<T>;

}  // namespace detail

// Index 0: double, 1: signed 64-bit, 2: unsigned 64-bit. The kind is kept as built; only
// assignment and the arithmetic below change it.
//
// Arithmetic never traps and never has undefined behaviour: integer operations wrap
// modulo 2^64 (they are done on unsigned 64-bit values), an integer division by zero gives
// 0 of the result kind, and the signed -2^63 / -1 gives -2^63 (the wrapped quotient).
class Number : public std::variant<double, long long, unsigned long long> {
 public:
  using Base = std::variant<double, long long, unsigned long long>;

  constexpr Number() noexcept = default;
  template <std::floating_point F>
  constexpr Number(F value) noexcept : Base(std::in_place_index<0>, static_cast<double>(value)) {}
  template <detail::signed_integer I>
  constexpr Number(I value) noexcept : Base(std::in_place_index<1>, static_cast<long long>(value)) {}
  template <detail::unsigned_integer I>
  constexpr Number(I value) noexcept
      : Base(std::in_place_index<2>, static_cast<unsigned long long>(value)) {}
  // Enumerations travel as their integer value, in the kind of their underlying type.
  template <class E>
    requires std::is_enum_v<E>
  constexpr Number(E value) noexcept : Number(static_cast<std::underlying_type_t<E>>(value)) {}
  Number(bool) = delete;

  // The double kind is true when not zero or NaN; the integer kinds when not zero.
  constexpr explicit operator bool() const noexcept {
    switch (index()) {
      case 0: return !(*std::get_if<0>(this) == 0.0);
      case 1: return *std::get_if<1>(this) != 0;
      default: return *std::get_if<2>(this) != 0;
    }
  }

  // Integers of the two kinds compare exactly; a double against an integer compares after
  // the integer is rounded to double; NaN is unordered against everything.
  constexpr std::partial_ordering operator<=>(const Number& other) const noexcept {
    const int a = static_cast<int>(index()), b = static_cast<int>(other.index());
    if (a == 1 && b == 1) return *std::get_if<1>(this) <=> *std::get_if<1>(&other);
    if (a == 2 && b == 2) return *std::get_if<2>(this) <=> *std::get_if<2>(&other);
    if (a == 1 && b == 2) {
      const long long x = *std::get_if<1>(this);
      if (x < 0) return std::partial_ordering::less;
      return static_cast<unsigned long long>(x) <=> *std::get_if<2>(&other);
    }
    if (a == 2 && b == 1) {
      const long long y = *std::get_if<1>(&other);
      if (y < 0) return std::partial_ordering::greater;
      return *std::get_if<2>(this) <=> static_cast<unsigned long long>(y);
    }
    return as_double() <=> other.as_double();
  }
  constexpr bool operator==(const Number& other) const noexcept {
    return (*this <=> other) == 0;
  }

  Number& operator+=(const Number& other) noexcept { return *this = combine<Add>(other); }
  Number& operator-=(const Number& other) noexcept { return *this = combine<Sub>(other); }
  Number& operator*=(const Number& other) noexcept { return *this = combine<Mul>(other); }
  Number& operator/=(const Number& other) noexcept { return *this = combine<Div>(other); }

  // Same kind: the double without sign bit, the signed magnitude with wrap-around (so
  // -2^63 maps to itself), the unsigned value unchanged.
  Number absolute() const noexcept {
    switch (index()) {
      case 0: return std::fabs(*std::get_if<0>(this));
      case 1: {
        const long long x = *std::get_if<1>(this);
        const auto u = static_cast<unsigned long long>(x);
        return static_cast<long long>(x < 0 ? 0ull - u : u);
      }
      default: return *std::get_if<2>(this);
    }
  }

  // The value rounded to the nearest double, whatever the kind.
  constexpr double as_double() const noexcept {
    switch (index()) {
      case 0: return *std::get_if<0>(this);
      case 1: return static_cast<double>(*std::get_if<1>(this));
      default: return static_cast<double>(*std::get_if<2>(this));
    }
  }

 private:
  enum Operation { Add, Sub, Mul, Div };

  template <Operation op>
  static constexpr double apply(double a, double b) noexcept {
    if constexpr (op == Add) return a + b;
    if constexpr (op == Sub) return a - b;
    if constexpr (op == Mul) return a * b;
    if constexpr (op == Div) return a / b;
  }
  template <Operation op>
  static constexpr unsigned long long apply(unsigned long long a, unsigned long long b) noexcept {
    if constexpr (op == Add) return a + b;
    if constexpr (op == Sub) return a - b;
    if constexpr (op == Mul) return a * b;
    if constexpr (op == Div) return b == 0 ? 0 : a / b;
  }
  template <Operation op>
  static constexpr long long apply(long long a, long long b) noexcept {
    const auto ua = static_cast<unsigned long long>(a), ub = static_cast<unsigned long long>(b);
    if constexpr (op == Div) {
      if (b == 0) return 0;
      if (b == -1) return static_cast<long long>(0ull - ua);  // -2^63 / -1 wraps to -2^63
      return a / b;
    } else {
      return static_cast<long long>(apply<op>(ua, ub));
    }
  }

  template <Operation op>
  Number combine(const Number& other) const noexcept {
    const auto a = index(), b = other.index();
    if (a == 0 || b == 0) return apply<op>(as_double(), other.as_double());
    if (a == 1 && b == 1) return apply<op>(*std::get_if<1>(this), *std::get_if<1>(&other));
    // Any unsigned operand: the usual arithmetic conversions, unsigned 64-bit arithmetic.
    return apply<op>(unsigned_bits(), other.unsigned_bits());
  }
  constexpr unsigned long long unsigned_bits() const noexcept {
    return index() == 1 ? static_cast<unsigned long long>(*std::get_if<1>(this))
                        : *std::get_if<2>(this);
  }
};

inline Number operator+(Number a, const Number& b) noexcept { return a += b; }
inline Number operator-(Number a, const Number& b) noexcept { return a -= b; }
inline Number operator*(Number a, const Number& b) noexcept { return a *= b; }
inline Number operator/(Number a, const Number& b) noexcept { return a /= b; }

}  // namespace JSON

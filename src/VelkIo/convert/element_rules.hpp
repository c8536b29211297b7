// Element-wise conversion rules shared by the raw sample loops and the property casts.
//
// Every rule is total: out-of-range values, infinities and NaN convert to fixed results
// instead of going through a bare floating-to-integer cast, whose result the language leaves
// undefined and which the compiler folds differently at each optimisation level. The rules
// are written as comparisons and selects without branches, so that the loops built on them
// vectorise.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Velk::convert {

template <class T>
concept Sample_Real = std::is_arithmetic_v<T>;

namespace detail {

// Exclusive lower and inclusive upper bound (as F) of the values whose truncation fits a
// signed 32-bit integer. -2^31 - 1 is not a float; the float just below -2^31 is -2^31 - 256.
template <std::floating_point F>
inline constexpr F i32_below = std::is_same_v<F, float> ? F(-2147483904.0) : F(-2147483649.0);

// v truncated toward zero to a signed 32-bit integer; NaN, the infinities and every value
// whose truncation lies outside [-2^31, 2^31 - 1] give -2^31 (the "integer indefinite"
// value of the hardware conversion, made explicit).
template <std::floating_point F>
constexpr std::int32_t trunc_i32(F v) {
  const bool in = v > i32_below<F> && v < F(2147483648.0);
  const auto t = static_cast<std::int32_t>(in ? v : F(0));
  return in ? t : std::numeric_limits<std::int32_t>::min();
}

// v truncated toward zero to a signed 64-bit integer; NaN, the infinities and every value
// outside [-2^63, 2^63) give -2^63. Both bounds are exact in float and double, and no float
// or double lies strictly between -2^63 - 1 and -2^63.
template <std::floating_point F>
constexpr std::int64_t trunc_i64(F v) {
  const bool in = v >= F(-9223372036854775808.0) && v < F(9223372036854775808.0);
  const auto t = static_cast<std::int64_t>(in ? v : F(0));
  return in ? t : std::numeric_limits<std::int64_t>::min();
}

// c when flag is set, +0 otherwise. Selected through the bits: a plain conditional around
// floating-point values is turned back into a branch under the default trapping-math rules,
// which keeps the loops from vectorising.
template <std::floating_point F>
constexpr F select_or_zero(bool flag, F c) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<F>(std::bit_cast<Bits>(c) & (Bits(0) - Bits(flag)));
}

// Unsigned 32-bit destination: values in [2^31, 2^32) are shifted down by 2^31 (exact) and
// get their top bit back afterwards, everything below goes through the signed conversion.
// So every truncation in [-2^31, 2^32 - 1] lands modulo 2^32; larger values and +infinity
// give 0, smaller ones, -infinity and NaN give 2^31. Only 32-bit conversions are used, which
// vectorise on every x86-64 level.
template <std::floating_point F>
constexpr std::uint32_t trunc_u32(F v) {
  const bool big = v >= F(2147483648.0);
  const F w = v - select_or_zero(big, F(2147483648.0));
  return static_cast<std::uint32_t>(trunc_i32(w)) ^ (big ? 0x80000000u : 0u);
}

// Unsigned 64-bit destination: the same scheme over 64 bits. Exact on [0, 2^64); 2^64 and
// above and +infinity give 0; truncations in [-2^63, 0) are taken modulo 2^64; values below
// -2^63, -infinity and NaN give 2^63.
template <std::floating_point F>
constexpr std::uint64_t trunc_u64(F v) {
  const bool big = v >= F(9223372036854775808.0);
  const F w = v - select_or_zero(big, F(9223372036854775808.0));
  return static_cast<std::uint64_t>(trunc_i64(w)) ^ (big ? 0x8000000000000000ull : 0ull);
}

}  // namespace detail

// Converts one real sample (integer, float, double or bool) to D:
// - integer to integer: modulo 2^w (sign- or zero-extending when widening);
// - integer to float or double and double to float: nearest, ties to even (an overflowing
//   double gives an infinity of its sign, NaN stays NaN);
// - float or double to a 8- or 16-bit integer: the low bits of the 32-bit truncation above;
//   to a 32- or 64-bit integer: the truncations above;
// - anything to bool: false for zero (-0.0 included), true otherwise (NaN included);
// - bool to a number: 0 or 1.
template <Sample_Real D, Sample_Real S>
constexpr D convert_element(S v) {
  if constexpr (std::is_same_v<D, S>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return v != S(0);
  } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
    if constexpr (sizeof(D) <= 2)
      return static_cast<D>(detail::trunc_i32(v));
    else if constexpr (sizeof(D) == 4 && std::is_signed_v<D>)
      return static_cast<D>(detail::trunc_i32(v));
    else if constexpr (sizeof(D) == 4)
      return static_cast<D>(detail::trunc_u32(v));
    else if constexpr (std::is_signed_v<D>)
      return static_cast<D>(detail::trunc_i64(v));
    else
      return static_cast<D>(detail::trunc_u64(v));
  } else {
    // integer to integer (defined modulo 2^w), integer to floating (nearest), floating to
    // floating (IEEE: exact widening, nearest narrowing with overflow to infinity).
    return static_cast<D>(v);
  }
}

}  // namespace Velk::convert

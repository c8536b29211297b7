// Physical units at run time and at compile time.
//
// A unit (or a quantity) is a dimension, written as nine rational exponents over the base
// units m, kg, s, A, K, mol, cd, rad and sr (in that order), and a factor that converts one
// of it into the coherent SI unit of that dimension: 1 km is m^1 with the factor 1000.
// Container files store the units of stack axes and sample data in this form, so the order
// of the base units and the field layout of a reduced exponent are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Velk::units {

namespace detail {

// A rational exponent. Every fraction the library computes is reduced, so equal rational
// values have equal fields (the sign may sit in the denominator, see reduce()).
struct Fraction {
  std::int32_t numerator = 1;
  std::int32_t denominator = 1;

  constexpr Fraction() noexcept = default;
  constexpr Fraction(std::int32_t n) noexcept : numerator(n) {}
  constexpr Fraction(std::int32_t n, std::int32_t d) noexcept : numerator(n), denominator(d) {}

  // Brings the fraction to lowest terms. Returns false, leaving the fields unchanged, when
  // the reduced fields do not fit 32 bits, which only fields of -2^31 can cause
  // (-2^31/-1 is 2^31; 2147483647/-2^31 reduces to -2147483647/2^31).
  bool reduce() noexcept;

  // Reads an exponent text ("2", "-3", "1/2", "(1/2)", "(-1/3)") without reducing it.
  // False when the text does not match or a number does not fit 32 bits; the fraction may
  // then hold part of the text's numbers.
  bool parse(const std::string& text) noexcept;

  friend constexpr bool operator==(const Fraction&, const Fraction&) noexcept = default;
};

// Reduces n/d into out by Euclid's algorithm on the truncating remainder, so the sign of
// a negative value ends wherever the sequence leaves it (-1/2 becomes 1/-2): the stored
// unit records of the container files hold exactly these fields. Works in the wider type
// I, so no intermediate step can overflow; false when the result does not fit 32 bits.
template <class I>
constexpr bool reduce_into(I n, I d, Fraction& out) noexcept {
  if (n == 0) {
    d = 1;
  } else if (d == 0) {
    n = 1;
  } else {
    I x = n, y = d;
    while (y != 0) {
      I r = x % y;
      x = y;
      y = r;
    }
    n /= x;
    d /= x;
  }
  constexpr I lo = std::numeric_limits<std::int32_t>::min();
  constexpr I hi = std::numeric_limits<std::int32_t>::max();
  if (n < lo || n > hi || d < lo || d > hi) return false;
  out = Fraction(static_cast<std::int32_t>(n), static_cast<std::int32_t>(d));
  return true;
}

constexpr bool scaled_exponent_fits(std::int64_t e, std::int64_t scale) noexcept {
  Fraction f;
  return reduce_into<std::int64_t>(e, scale, f);
}

}  // namespace detail

// Compile-time exponents are integers: the true exponent times this scale. It is
// 2^6 * 3^3 * 5^3 * 7, so every denominator from 1 to 10 divides it.
inline constexpr std::int64_t exponent_scale = 1512000;

// A unit known at compile time: a factor tagged with its nine scaled exponents.
template <std::int64_t M, std::int64_t KG, std::int64_t S, std::int64_t A, std::int64_t K,
          std::int64_t MOL, std::int64_t CD, std::int64_t RAD, std::int64_t SR>
class Value {
 public:
  static constexpr std::array<std::int64_t, 9> scaled_exponents{M, KG, S, A, K, MOL, CD, RAD, SR};

  static constexpr std::array<detail::Fraction, 9> exponents() noexcept {
    std::array<detail::Fraction, 9> out{};
    for (std::size_t i = 0; i < 9; ++i)
      detail::reduce_into<std::int64_t>(scaled_exponents[i], exponent_scale, out[i]);
    return out;
  }

  constexpr Value() noexcept = default;
  constexpr explicit Value(double factor) noexcept : factor_(factor) {}
  constexpr double factor() const noexcept { return factor_; }

 private:
  static constexpr bool exponents_fit() noexcept {
    for (std::int64_t e : scaled_exponents)
      if (!detail::scaled_exponent_fits(e, exponent_scale)) return false;
    return true;
  }
  static_assert(exponents_fit(), "unit exponent does not fit a 32-bit fraction");

  double factor_ = 1.0;
};

class BaseUnit;

// A physical unit or quantity at run time. Plain value; no operation throws for bad input:
// unreadable text, incompatible sums and exponents beyond 32-bit fractions yield an
// invalid value.
class RuntimeValue {
 public:
  using Fraction = detail::Fraction;
  using Exponents = std::array<Fraction, 9>;

  RuntimeValue() noexcept;
  RuntimeValue(double v) noexcept;
  RuntimeValue(const std::string& text);
  template <std::int64_t... E>
  RuntimeValue(const Value<E...>& v) noexcept
      : valid_(true), exponents_(Value<E...>::exponents()), factor_(v.factor()) {}
  RuntimeValue(const RuntimeValue&) = default;
  RuntimeValue& operator=(const RuntimeValue&) = default;
  virtual ~RuntimeValue() = default;

  RuntimeValue& operator=(double v) noexcept;
  // Parses the text with the unit table's rules; on failure the value is dimensionless,
  // factor 1 and invalid.
  RuntimeValue& operator=(const std::string& text);

  // Assigns the unit text, then multiplies the factor by v (also when the text failed).
  void set_value(const std::string& unit, double v);
  // Takes the exponents as they are (no reduction) and the factor; validity is unchanged.
  void set_value(const Exponents& exponents, double factor) noexcept;
  // Valid, dimensionless, factor 1.
  void clear() noexcept;

  bool valid() const noexcept { return valid_; }
  const Exponents& exponents() const noexcept { return exponents_; }
  double factor() const noexcept { return factor_; }

  RuntimeValue& operator*=(const RuntimeValue& o) noexcept;
  RuntimeValue& operator/=(const RuntimeValue& o) noexcept;
  RuntimeValue& operator^=(const Fraction& f) noexcept;
  RuntimeValue& operator+=(const RuntimeValue& o) noexcept;
  RuntimeValue& operator-=(const RuntimeValue& o) noexcept;

  // Both valid, equal exponent fields, and factors equal within a relative 1e-9 (a zero
  // factor equals only zero; NaN equals nothing).
  bool operator==(const RuntimeValue& o) const noexcept;
  // Both valid with equal exponent fields; the factors are ignored.
  bool is_compatible(const RuntimeValue& o) const noexcept;
  // Valid and every exponent 0/1.
  bool is_dimensionless() const noexcept;
  // The factor of a dimensionless value, otherwise a quiet NaN.
  explicit operator double() const noexcept;

  // The first unit-table entry compatible with this value, never "kg" (a mass is found as
  // "g"); null when there is none or the value is invalid.
  const BaseUnit* is_single_unit() const;
  bool is_single_unit(std::string& name) const;

  // Writes the value as a number text and a unit text. digits: significant digits (1..16);
  // flags: bit 0 blank between number and unit (and "1" for an empty numerator of a
  // composite unit), bit 1 use decimal prefixes, bit 2 allow prefixes on dimensionless
  // values. The power arguments are accepted for interface compatibility; the prefix range
  // always comes from the chosen unit.
  void format(std::string& number, std::string& unit, unsigned digits, int flags,
              int minimum_power, int maximum_power) const;
  std::string format(unsigned digits, int flags, int minimum_power, int maximum_power) const;

 private:
  void invalidate() noexcept;

  bool valid_ = true;
  Exponents exponents_{Fraction(0), Fraction(0), Fraction(0), Fraction(0), Fraction(0),
                       Fraction(0), Fraction(0), Fraction(0), Fraction(0)};
  double factor_ = 1.0;
};

// A named row of the unit table: a unit with the range of decimal prefixes that formatting
// may put in front of it.
class BaseUnit : public RuntimeValue {
 public:
  BaseUnit(const std::string& name, RuntimeValue value, int min, int max);
  virtual ~BaseUnit() = default;

  int min_prefix() const noexcept { return min_prefix_; }
  int max_prefix() const noexcept { return max_prefix_; }
  const std::string& name() const noexcept { return name_; }

  // The table of named units, built on first use and read-only afterwards.
  static const std::vector<BaseUnit>& get_unit_array();
  // The prefix text of a power of ten ("k" for 3, "µ" or with ascii "u" for -6); empty for
  // powers without a prefix.
  static std::string get_prefix(int power, bool ascii);
  // The power of ten of the prefix that starts the text and its length in bytes; 1000 with
  // length 0 when the text starts with no prefix, 0 with length 0 for an empty text.
  static int match_prefix(const std::string& text, int& length) noexcept;
  // Reads a unit expression ("1.5 mm", "km/h", "kg*m/s^2", "m^(1/2)"). True with out set,
  // or false with out untouched.
  static bool parse(const std::string& text, RuntimeValue& out);

 private:
  int min_prefix_;
  int max_prefix_;
  std::string name_;
};

// Named units of the table, one constant per translation unit.
namespace detail {
inline constexpr std::int64_t X = exponent_scale;
}

constexpr Value<detail::X, 0, 0, 0, 0, 0, 0, 0, 0> m{1.0};
constexpr Value<0, detail::X, 0, 0, 0, 0, 0, 0, 0> kg{1.0};
constexpr Value<0, 0, detail::X, 0, 0, 0, 0, 0, 0> s{1.0};
constexpr Value<0, 0, 0, detail::X, 0, 0, 0, 0, 0> A{1.0};
constexpr Value<0, 0, 0, 0, detail::X, 0, 0, 0, 0> K{1.0};
constexpr Value<0, 0, 0, 0, 0, detail::X, 0, 0, 0> mol{1.0};
constexpr Value<0, 0, 0, 0, 0, 0, detail::X, 0, 0> cd{1.0};
constexpr Value<0, 0, 0, 0, 0, 0, 0, detail::X, 0> rad{1.0};
constexpr Value<0, 0, 0, 0, 0, 0, 0, 0, detail::X> sr{1.0};
constexpr Value<0, 0, -detail::X, 0, 0, 0, 0, 0, 0> Hz{1.0};
constexpr Value<detail::X, detail::X, -2 * detail::X, 0, 0, 0, 0, 0, 0> N{1.0};
constexpr Value<-detail::X, detail::X, -2 * detail::X, 0, 0, 0, 0, 0, 0> Pa{1.0};
constexpr Value<2 * detail::X, detail::X, -2 * detail::X, 0, 0, 0, 0, 0, 0> J{1.0};
constexpr Value<2 * detail::X, detail::X, -3 * detail::X, 0, 0, 0, 0, 0, 0> W{1.0};
constexpr Value<0, 0, detail::X, detail::X, 0, 0, 0, 0, 0> C{1.0};
constexpr Value<2 * detail::X, detail::X, -3 * detail::X, -detail::X, 0, 0, 0, 0, 0> V{1.0};
constexpr Value<-2 * detail::X, -detail::X, 4 * detail::X, 2 * detail::X, 0, 0, 0, 0, 0> F{1.0};
constexpr Value<2 * detail::X, detail::X, -3 * detail::X, -2 * detail::X, 0, 0, 0, 0, 0> ohm{1.0};
constexpr Value<-2 * detail::X, -detail::X, 3 * detail::X, 2 * detail::X, 0, 0, 0, 0, 0> S{1.0};
constexpr Value<2 * detail::X, detail::X, -2 * detail::X, -detail::X, 0, 0, 0, 0, 0> Wb{1.0};
constexpr Value<0, detail::X, -2 * detail::X, -detail::X, 0, 0, 0, 0, 0> T{1.0};
constexpr Value<2 * detail::X, detail::X, -2 * detail::X, -2 * detail::X, 0, 0, 0, 0, 0> H{1.0};
constexpr Value<0, 0, 0, 0, 0, 0, detail::X, 0, detail::X> lm{1.0};
constexpr Value<-2 * detail::X, 0, 0, 0, 0, 0, detail::X, 0, detail::X> lux{1.0};
constexpr Value<0, 0, -detail::X, 0, 0, 0, 0, 0, 0> Bq{1.0};
constexpr Value<2 * detail::X, 0, -2 * detail::X, 0, 0, 0, 0, 0, 0> Gy{1.0};
constexpr Value<0, detail::X, 0, 0, 0, 0, 0, 0, 0> g{0.001};
constexpr Value<0, detail::X, 0, 0, 0, 0, 0, 0, 0> t{1000.0};
constexpr Value<0, 0, 0, 0, 0, 0, 0, detail::X, 0> deg{0.017453292519943295};
constexpr Value<detail::X, 0, 0, 0, 0, 0, 0, 0, 0> pc{3.0856775807e16};
constexpr Value<detail::X, 0, 0, 0, 0, 0, 0, 0, 0> angstrom{1e-10};
constexpr Value<detail::X, 0, 0, 0, 0, 0, 0, 0, 0> fermi{1e-15};
constexpr Value<2 * detail::X, 0, 0, 0, 0, 0, 0, 0, 0> barn{1e-28};
constexpr Value<0, 0, detail::X, 0, 0, 0, 0, 0, 0> h{3600.0};
constexpr Value<0, 0, detail::X, detail::X, 0, 0, 0, 0, 0> e{1.60217733e-19};
constexpr Value<2 * detail::X, detail::X, -2 * detail::X, 0, 0, 0, 0, 0, 0> eV{1.60217733e-19};
constexpr Value<-detail::X, detail::X, -2 * detail::X, 0, 0, 0, 0, 0, 0> bar{1e5};
constexpr Value<0, detail::X, -2 * detail::X, -detail::X, 0, 0, 0, 0, 0> G{1e-4};
constexpr Value<0, 0, -detail::X, 0, 0, 0, 0, 0, 0> Ci{3.7e10};

}  // namespace Velk::units

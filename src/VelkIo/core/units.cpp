// Rational exponents and the arithmetic of run-time unit values.
#include "VelkIo/core/units.hpp"

#include <cmath>
#include <limits>

namespace Velk::units {

namespace detail {

namespace {

// Exponent arithmetic runs in 128 bits: products of two 32-bit fields and sums of two such
// products always fit, and the result is reduced before it is narrowed back to 32 bits.
__extension__ typedef __int128 wide_int;

// Cross-multiplies and reduces: 1/2 + 1/3 gives (1*2 + 1*3)/(2*3) = 5/6.
bool _s_sum(const Fraction& x, const Fraction& y, Fraction& out) noexcept {
  const wide_int a = x.numerator, b = x.denominator, c = y.numerator, d = y.denominator;
  return reduce_into<wide_int>(c * b + a * d, b * d, out);
}

bool _s_difference(const Fraction& x, const Fraction& y, Fraction& out) noexcept {
  const wide_int a = x.numerator, b = x.denominator, c = y.numerator, d = y.denominator;
  return reduce_into<wide_int>(a * d - c * b, d * b, out);
}

bool _s_product(const Fraction& x, const Fraction& y, Fraction& out) noexcept {
  const wide_int a = x.numerator, b = x.denominator, p = y.numerator, q = y.denominator;
  return reduce_into<wide_int>(a * p, b * q, out);
}

// Applies `op` to the exponents of each base unit; false when a result does not fit.
template <class Op>
bool _s_each(const RuntimeValue::Exponents& x, const RuntimeValue::Exponents& y, Op op,
             RuntimeValue::Exponents& out) noexcept {
  // Stops at the first exponent that does not fit, which leaves `out` partly written, so the
  // operators pass a local array and copy it only on success.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!op(x[i], y[i], out[i])) return false;
  return true;
}

// Reads a run of decimal digits starting at i; false when the number exceeds limit.
bool _s_digits(const std::string& text, std::size_t& i, std::int64_t limit,
               std::int64_t& value) noexcept {
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps the value near the limit, so a digit run of any length
    // cannot overflow 64 bits.
    if (value > limit) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool Fraction::reduce() noexcept {
  // The fields are passed by value, so writing the result into this same object is fine.
  return reduce_into<wide_int>(numerator, denominator, *this);
}

bool Fraction::parse(const std::string& text) noexcept {
  constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n > 0 && text[0] == '(') {
    if (text[n - 1] != ')') return false;
    i = 1;
  }
  bool negative = false;
  if (i < n && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::int64_t value = 0;
  // The magnitude of a negative numerator may reach 2^31.
  if (!_s_digits(text, i, negative ? int_max + 1 : int_max, value)) return false;
  // Negated in 64 bits before narrowing: 2147483648 becomes -2147483648, which fits, while the
  // positive number would not.
  numerator = static_cast<std::int32_t>(negative ? -value : value);
  if (i == n) {
    denominator = 1;
    return true;
  }
  if (text[i] != '/') return false;
  ++i;
  if (!_s_digits(text, i, int_max, value)) return false;
  denominator = static_cast<std::int32_t>(value);
  if (i == n) return true;
  return text[i] == ')' && i + 1 == n;
}

}  // namespace detail

RuntimeValue::RuntimeValue() noexcept = default;

RuntimeValue::RuntimeValue(double v) noexcept : factor_(v) {}

RuntimeValue::RuntimeValue(const std::string& text) { *this = text; }

RuntimeValue& RuntimeValue::operator=(double v) noexcept {
  clear();
  factor_ = v;
  return *this;
}

RuntimeValue& RuntimeValue::operator=(const std::string& text) {
  clear();
  RuntimeValue parsed;
  if (BaseUnit::parse(text, parsed))
    *this = parsed;
  else
    invalidate();
  return *this;
}

void RuntimeValue::set_value(const std::string& unit, double v) {
  *this = unit;
  factor_ *= v;
}

void RuntimeValue::set_value(const Exponents& exponents, double factor) noexcept {
  // Comparisons work field by field, so callers should pass reduced exponents: 2/2 would not match
  // 1/1. An invalid value stays invalid here.
  exponents_ = exponents;
  factor_ = factor;
}

void RuntimeValue::clear() noexcept {
  valid_ = true;
  // Zero must be stored as 0/1, the form reduce_into produces and is_dimensionless expects.
  exponents_.fill(Fraction(0));
  factor_ = 1.0;
}

void RuntimeValue::invalidate() noexcept {
  // clear() sets valid_ to true, so it has to run before the flag is dropped.
  clear();
  valid_ = false;
}

RuntimeValue& RuntimeValue::operator*=(const RuntimeValue& o) noexcept {
  Exponents result;
  // Only the operand's validity is tested. If this value is already invalid, the success path
  // leaves valid_ alone, so it remains invalid.
  if (!o.valid_ || !detail::_s_each(exponents_, o.exponents_, detail::_s_sum, result)) {
    invalidate();
    return *this;
  }
  exponents_ = result;
  factor_ *= o.factor_;
  return *this;
}

RuntimeValue& RuntimeValue::operator/=(const RuntimeValue& o) noexcept {
  Exponents result;
  if (!o.valid_ || !detail::_s_each(exponents_, o.exponents_, detail::_s_difference, result)) {
    invalidate();
    return *this;
  }
  exponents_ = result;
  // Dividing 1000 (km) by 3600 (h) gives about 0.2778, the factor of km/h in m/s. A zero divisor
  // yields an infinity or NaN but does not clear valid_.
  factor_ /= o.factor_;
  return *this;
}

RuntimeValue& RuntimeValue::operator^=(const Fraction& f) noexcept {
  Exponents powers, result;
  // Repeating the power for all base units lets _s_each do the work: m^2 raised to 1/2 gives 2/2,
  // reduced to 1/1.
  powers.fill(f);
  if (!detail::_s_each(exponents_, powers, detail::_s_product, result)) {
    invalidate();
    return *this;
  }
  exponents_ = result;
  // The casts avoid integer division, which would turn 1/2 into 0. A factor of 1e6 raised to 1/2
  // becomes 1000.
  factor_ = std::pow(factor_, static_cast<double>(f.numerator) / static_cast<double>(f.denominator));
  return *this;
}

RuntimeValue& RuntimeValue::operator+=(const RuntimeValue& o) noexcept {
  // Factors are already in SI units, so they add directly: 1 km + 500 m is 1000 + 500 = 1500. A
  // mismatch also resets the dimension and factor.
  if (o.valid_ && is_compatible(o))
    factor_ += o.factor_;
  else
    invalidate();
  return *this;
}

RuntimeValue& RuntimeValue::operator-=(const RuntimeValue& o) noexcept {
  if (o.valid_ && is_compatible(o))
    factor_ -= o.factor_;
  else
    invalidate();
  return *this;
}

bool RuntimeValue::operator==(const RuntimeValue& o) const noexcept {
  if (!valid_ || !o.valid_ || exponents_ != o.exponents_) return false;
  const double a = factor_, b = o.factor_;
  // Zero is settled first because the relative test below divides by both factors.
  if (a == 0.0) return b == 0.0;
  if (b == 0.0) return false;
  // Two infinite factors compare unequal too, since their difference is NaN.
  const double diff = std::fabs(a - b);
  // Written so that a NaN on either side compares unequal.
  return diff / std::fabs(a) < 1e-9 && diff / std::fabs(b) < 1e-9;
}

bool RuntimeValue::is_compatible(const RuntimeValue& o) const noexcept {
  return valid_ && o.valid_ && exponents_ == o.exponents_;
}

bool RuntimeValue::is_dimensionless() const noexcept {
  if (!valid_) return false;
  for (const auto& f : exponents_)
    if (f.numerator != 0 || f.denominator != 1) return false;
  return true;
}

RuntimeValue::operator double() const noexcept {
  // Radians are a base unit here, so an angle is not dimensionless and converts to NaN.
  return is_dimensionless() ? factor_ : std::numeric_limits<double>::quiet_NaN();
}

const BaseUnit* RuntimeValue::is_single_unit() const {
  if (!valid_) return nullptr;
  // Iterates by reference because the returned pointer must refer to the table's own entry.
  // Factors are ignored, so 5 km matches a plain metre entry, and table order decides between
  // units of equal dimension such as Hz and Bq.
  for (const auto& unit : BaseUnit::get_unit_array())
    if (is_compatible(unit) && unit.name() != "kg") return &unit;
  return nullptr;
}

bool RuntimeValue::is_single_unit(std::string& name) const {
  const BaseUnit* unit = is_single_unit();
  // Without a match, `name` keeps its previous content.
  if (!unit) return false;
  name = unit->name();
  return true;
}

}  // namespace Velk::units

// The unit table and the text forms of unit values: parsing unit expressions and writing
// quantities with decimal prefixes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "VelkIo/core/units.hpp"

namespace Velk::units {

namespace {

// Nested sub-expressions (parentheses and operators) a unit text may have; deeper texts
// are refused so that hostile input cannot exhaust the stack or take quadratic time.
constexpr int _s_max_parse_depth = 100;

constexpr double _s_powers_of_ten[] = {
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13,
    1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,
    1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,
    1e24};

double _s_pow10(int power) {
  if (power >= -24 && power <= 24) return _s_powers_of_ten[power + 24];
  return std::pow(10.0, power);
}

// v / 10^power, also for powers whose 10^power is below the smallest double.
double _s_scale_down(double v, int power) {
  if (power < -290) return (v * 1e300) / _s_pow10(power + 300);
  return v / _s_pow10(power);
}

// The decimal exponent of a finite, non-zero number, nudged up so that values a hair
// below a power of ten count as that power.
int _s_decade(double v) {
  return static_cast<int>(std::floor(std::log(std::fabs(v)) / 2.302585092994046 + 0.0001));
}

int _s_floor_div3(int v) { return v >= 0 ? v / 3 : -((-v + 2) / 3); }

bool _s_is_digit(char c) { return c >= '0' && c <= '9'; }

int _s_match_prefix(std::string_view text, int& length) {
  length = 0;
  if (text.empty()) return 0;
  if (text.size() >= 2 && (text.substr(0, 2) == "\xC2\xB5" || text.substr(0, 2) == "\xCE\xBC")) {
    length = 2;
    return -6;
  }
  int power = 1000;
  switch (text[0]) {
    case 'y': power = -24; break;
    case 'z': power = -21; break;
    case 'f': power = -15; break;
    case 'p': power = -12; break;
    case 'n': power = -9; break;
    case 'u': power = -6; break;
    case 'm': power = -3; break;
    case 'c': power = -2; break;
    case 'd': power = -1; break;
    case 'h': power = 2; break;
    case 'k': power = 3; break;
    case 'M': power = 6; break;
    case 'G': power = 9; break;
    case 'T': power = 12; break;
    case 'P': power = 15; break;
    case 'E': power = 18; break;
    case 'Z': power = 21; break;
    case 'Y': power = 24; break;
    default: return 1000;
  }
  length = 1;
  return power;
}

const BaseUnit* _s_find_row(std::string_view name) {
  for (const auto& row : BaseUnit::get_unit_array())
    if (row.name() == name) return &row;
  return nullptr;
}

RuntimeValue _s_scaled(const RuntimeValue& unit, double factor) {
  RuntimeValue out;
  out.set_value(unit.exponents(), factor);
  return out;
}

// The leading number of a unit term, or 1 when there is none. False for a malformed
// number; pos is left after the number.
bool _s_parse_number(std::string_view text, std::size_t& pos, double& number) {
  number = 1.0;
  pos = 0;
  const char first = text[0];
  if (first != '+' && first != '-' && first != '.' && !_s_is_digit(first)) return true;
  std::size_t i = (first == '+' || first == '-') ? 1 : 0;
  bool point = false, exponent = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (_s_is_digit(c)) continue;
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      if (exponent) break;
      if (i + 1 < text.size() &&
          (text[i + 1] == '+' || text[i + 1] == '-' || _s_is_digit(text[i + 1]))) {
        exponent = true;
        ++i;
        continue;
      }
      return false;
    }
    break;
  }
  // Converted independently of the process locale; the whole number text must convert
  // and fit a double.
  std::string_view digits = text.substr(0, i);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, number);
  if (ec != std::errc() || ptr != end) return false;
  pos = i;
  return true;
}

// The exponent after '^'. Fraction::parse reads a missing numerator as 0 and a missing
// denominator as 0; a power needs digits in its numerator and a denominator other than 0,
// so "m^", "m^(/2)" and "m^(1/0)" are no units.
bool _s_parse_power(std::string_view text, detail::Fraction& power) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '(') ++i;
  if (i < text.size() && text[i] == '-') ++i;
  if (i == text.size() || !_s_is_digit(text[i])) return false;
  return power.parse(std::string(text)) && power.denominator != 0;
}

bool _s_parse(std::string_view text, RuntimeValue& out, int depth) {
  if (text.empty() || depth > _s_max_parse_depth) return false;
  if (text.size() > 1 && text.front() == '(' && text.back() == ')')
    return _s_parse(text.substr(1, text.size() - 2), out, depth + 1);

  // Split at the last '*' or '/' outside parentheses, so a/b*c is (a/b)*c; the same scan
  // finds the last '^' outside parentheses.
  int level = 0;
  std::size_t caret = std::string_view::npos;
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ')') {
      ++level;
    } else if (c == '(') {
      --level;
    } else if (level == 0) {
      if (c == '*' || c == '/') {
        RuntimeValue left, right;
        if (!_s_parse(text.substr(0, i), left, depth + 1) ||
            !_s_parse(text.substr(i + 1), right, depth + 1))
          return false;
        if (c == '*')
          left *= right;
        else
          left /= right;
        if (!left.valid()) return false;
        out = left;
        return true;
      }
      if (c == '^' && caret == std::string_view::npos) caret = i;
    }
  }
  if (level != 0) return false;

  if (caret != std::string_view::npos) {
    // The power applies to everything on its left, number included: 2 m^2 is (2 m)^2.
    RuntimeValue base;
    if (!_s_parse(text.substr(0, caret), base, depth + 1)) return false;
    detail::Fraction power;
    if (!_s_parse_power(text.substr(caret + 1), power)) return false;
    base ^= power;
    if (!base.valid()) return false;
    out = base;
    return true;
  }

  std::size_t pos = 0;
  double number = 1.0;
  if (!_s_parse_number(text, pos, number)) return false;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::string_view name = text.substr(pos);

  if (name.empty()) {
    out = RuntimeValue(number);
    return true;
  }
  if (const BaseUnit* row = _s_find_row(name)) {
    out = _s_scaled(*row, row->factor() * number);
    return true;
  }
  int length = 0;
  const int power = _s_match_prefix(name, length);
  if (length == 0) return false;
  const double scaled = _s_pow10(power) * number;
  const std::string_view rest = name.substr(static_cast<std::size_t>(length));
  if (rest.empty()) {
    out = RuntimeValue(scaled);
    return true;
  }
  const BaseUnit* row = _s_find_row(rest);
  if (!row) return false;
  // Prefixes the conventions of the table exclude: the kilogram already carries one,
  // masses above the kilogram are tonnes, tonnes are not divided below 100 kg, and times
  // are not prefixed upwards.
  if (rest == "kg") return false;
  if (rest == "g" && power > 3) return false;
  if (rest == "t" && power < 2) return false;
  if (rest == "s" && power >= 1) return false;
  out = _s_scaled(*row, scaled * row->factor());
  return true;
}

}  // namespace

BaseUnit::BaseUnit(const std::string& name, RuntimeValue value, int min, int max)
    : RuntimeValue(value), min_prefix_(min), max_prefix_(max), name_(name) {}

const std::vector<BaseUnit>& BaseUnit::get_unit_array() {
  // Searches walk the rows in order, so the order decides which unit formatting chooses
  // (s before h, Hz before Bq, g for any mass).
  static const std::vector<BaseUnit> table{
      {"m", m, -24, 3},       {"kg", kg, 0, 0},
      {"s", s, -24, 0},       {"A", A, -24, 24},
      {"K", K, -24, 0},       {"mol", mol, -24, 0},
      {"cd", cd, -24, 24},    {"rad", rad, -3, 0},
      {"sr", sr, 0, 0},       {"", RuntimeValue(), -24, 24},
      {"Hz", Hz, -24, 24},    {"N", N, -24, 24},
      {"Pa", Pa, -24, 24},    {"J", J, -24, 24},
      {"W", W, -24, 24},      {"C", C, -24, 24},
      {"V", V, -24, 24},      {"F", F, -24, 24},
      {"ohm", ohm, -24, 24},  {"S", S, -24, 24},
      {"Wb", Wb, -24, 24},    {"T", T, -24, 24},
      {"H", H, -24, 24},      {"lm", lm, -24, 24},
      {"lux", lux, -24, 24},  {"Bq", Bq, -24, 24},
      {"Gy", Gy, -24, 24},    {"g", g, -24, 3},
      {"t", t, 0, 24},        {"deg", deg, 0, 0},
      {"pc", pc, -24, 24},    {"angstrom", angstrom, 0, 0},
      {"fermi", fermi, 0, 0}, {"barn", barn, 0, 0},
      {"h", h, 0, 0},         {"e", e, 0, 0},
      {"eV", eV, -24, 24},    {"bar", bar, -24, 24},
      {"G", G, -24, 24},      {"Bq", Bq, -24, 24},
      {"Ci", Ci, -24, 24},
  };
  return table;
}

std::string BaseUnit::get_prefix(int power, bool ascii) {
  switch (power) {
    case -24: return "y";
    case -21: return "z";
    case -18: return "a";
    case -15: return "f";
    case -12: return "p";
    case -9: return "n";
    case -6: return ascii ? "u" : "\xC2\xB5";
    case -3: return "m";
    case -2: return "c";
    case -1: return "d";
    case 2: return "h";
    case 3: return "k";
    case 6: return "M";
    case 9: return "G";
    case 12: return "T";
    case 15: return "P";
    case 18: return "E";
    case 21: return "Z";
    case 24: return "Y";
    default: return {};
  }
}

int BaseUnit::match_prefix(const std::string& text, int& length) noexcept {
  return _s_match_prefix(text, length);
}

bool BaseUnit::parse(const std::string& text, RuntimeValue& out) {
  RuntimeValue result;
  if (!_s_parse(text, result, 0)) return false;
  out = result;
  return true;
}

void RuntimeValue::format(std::string& number, std::string& unit, unsigned digits, int flags,
                          int /*minimum_power*/, int /*maximum_power*/) const {
  digits = std::clamp(digits, 1u, 16u);
  const int precision = static_cast<int>(digits) - 1;

  // A prefix on a bare number would read as a unit (500m for 0.5), so it needs its own flag.
  const bool use_prefix = (flags & 2) && (!is_dimensionless() || (flags & 4));

  int lowest = 0, highest = 0;
  double v = factor_;
  if (const BaseUnit* row = is_single_unit()) {
    unit = row->name();
    lowest = row->min_prefix();
    highest = row->max_prefix();
    v = factor_ / row->factor();
    if (row->name() == "g") {
      if (!use_prefix) {
        unit = "kg";
        lowest = highest = 0;
        v /= 1000.0;
      } else if (v >= 1e6) {
        unit = "t";
        lowest = 0;
        highest = 24;
        v /= 1e6;
      }
    }
  } else {
    static constexpr const char* base_names[9] = {"m", "kg", "s", "A", "K", "mol", "cd", "rad", "sr"};
    std::string upper, lower;
    for (std::size_t i = 0; i < exponents_.size(); ++i) {
      const Fraction& f = exponents_[i];
      if (f.numerator == 0) continue;
      const long long magnitude = std::llabs(static_cast<long long>(f.numerator));
      std::string power;
      if (f.denominator != 1)
        power = fmt::format("^({}/{})", magnitude, f.denominator);
      else if (magnitude != 1)
        power = fmt::format("^{}", magnitude);
      if (f.numerator < 0) {
        lower += '/';
        lower += base_names[i];
        lower += power;
      } else {
        if (!upper.empty()) upper += '*';
        upper += base_names[i];
        upper += power;
      }
    }
    if (upper.empty() && (flags & 1)) upper = "1";
    unit = upper + lower;
  }

  if (factor_ == 0.0) {
    number = fmt::format("{:.{}f}", 0.0, precision);
    return;
  }
  // NaN, the infinities and a value that vanished in the division have no decade.
  if (!std::isfinite(v) || v == 0.0) {
    number = fmt::format("{:.{}f}", v, precision);
    return;
  }

  const int e = _s_decade(v);
  if (use_prefix && !((flags & 1) && e == -1)) {
    const int p = e < lowest ? lowest : e > highest ? highest : 3 * _s_floor_div3(e);
    const double scaled = v / _s_pow10(p);
    if (std::fabs(scaled) < 1000.0 && std::fabs(scaled) >= 0.01 && p != 0) {
      unit.insert(0, BaseUnit::get_prefix(p, false));
      v = scaled;
    }
  }
  const int e2 = _s_decade(v);
  if (std::fabs(v) >= 1000.0 || std::fabs(v) < 0.01)
    number = fmt::format("{:.{}f}e{}", _s_scale_down(v, e2), precision, e2);
  else
    number = fmt::format("{:.{}f}", v, std::max(static_cast<int>(digits) - e2 - 1, 0));
}

std::string RuntimeValue::format(unsigned digits, int flags, int minimum_power,
                                 int maximum_power) const {
  std::string number, unit;
  format(number, unit, digits, flags, minimum_power, maximum_power);
  if (flags & 1) number += ' ';
  return number + unit;
}

}  // namespace Velk::units

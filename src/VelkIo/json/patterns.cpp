/*
 * Supplies the specialisations behind the pattern and display templates, and the decimal prefix
 * tables. Each pattern sits in a function-local static, so the first call builds it thread-safely,
 * even during another file's static initialisation. The display functions share one formatter and
 * differ only in their suffix.
 */
#include "VelkIo/json/patterns.hpp"

#include <locale>
#include <sstream>

namespace JSON {

namespace {

const std::string& _s_empty() {
  static const std::string empty;
  return empty;
}

// Fixed or exponent notation, whichever is shorter, with at most 4 significant digits and
// trailing zeros dropped; written in the classic locale whatever the global one is.
std::string _s_display(const Value& value, const char* unit) {
  const double v = value.get<double>();
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(4);
  // The default float format picks the notation: 0.5 with " px" gives "0.5 px", while 123456 gives
  // "1.235e+05 px".
  out << v << unit;
  return out.str();
}

}  // namespace

template <>
const std::string& type_pattern<std::monostate>() {
  static const std::string pattern = "(null)";
  return pattern;
}

template <>
const std::string& type_pattern<Boolean>() {
  static const std::string pattern = "(false|true)";
  return pattern;
}

template <>
const std::string& type_pattern<long long>() {
  static const std::string pattern = "([+-]?[0-9]+)";
  return pattern;
}

template <>
const std::string& type_pattern<Number>() {
  // The inner groups do not capture, so the whole number stays one group. "5." and ".5" match but
  // "." does not. This is wider than the JSON reader, which refuses a leading '+' or '.'.
  static const std::string pattern =
      "([+-]?(?:(?:[0-9]+[.]?[0-9]*)|(?:[.][0-9]+))(?:[eE][+-]?[0-9]+)?)";
  return pattern;
}

template <>
const std::string& type_pattern<std::string>() {
  return _s_empty();
}

template <>
const std::string& type_pattern<List_Template<Value>>() {
  return _s_empty();
}

template <>
const std::string& type_pattern<Map_Template<std::string, Value>>() {
  return _s_empty();
}

template <>
const std::string& Format<Pixel>::unit_pattern() {
  static const std::string pattern = "\\s?(?:px)?";
  return pattern;
}

template <>
const std::string& Format<Percentage>::unit_pattern() {
  static const std::string pattern = "\\s?%?";
  return pattern;
}

template <>
const std::string& Format<Degree>::unit_pattern() {
  // The sign is two UTF-8 bytes, so the engine must run in UTF-8 mode for '?' to make the whole
  // sign optional.
  static const std::string pattern = "\xC2\xB0?";
  return pattern;
}

template <>
std::string Format<Pixel>::display(const Value& value) const {
  return _s_display(value, " px");
}

template <>
std::string Format<Percentage>::display(const Value& value) const {
  return _s_display(value, " %");
}

template <>
std::string Format<Degree>::display(const Value& value) const {
  return _s_display(value, "\xC2\xB0");
}

const std::map<std::string, double>& Quantity::prefix_factors() {
  static const std::map<std::string, double> factors = [] {
    std::map<std::string, double> f{
        {"y", 1e-24}, {"z", 1e-21}, {"a", 1e-18}, {"f", 1e-15}, {"p", 1e-12}, {"n", 1e-9},
        {"u", 1e-6},  {"m", 1e-3},  {"", 1.0},    {"k", 1e3},   {"M", 1e6},   {"G", 1e9},
        {"T", 1e12},  {"P", 1e15},  {"E", 1e18},  {"Z", 1e21},  {"Y", 1e24},
    };
    // The micro sign is keyed by its UTF-8 bytes and takes the factor of "u", so both spellings
    // scale alike.
    f["\xC2\xB5"] = f["u"];
    return f;
  }();
  return factors;
}

const std::string& Quantity::prefix_pattern() {
  // Without a prefix the group still captures an empty text, which prefix_factors() maps to 1.
  // Each character of the class needs an entry there.
  static const std::string pattern =
      std::string("([") + "yzafpnum" + "kMGT" + "PE" + "Z" + "Y" + "\\x{00B5}" + "]?)";
  return pattern;
}

}  // namespace JSON

// Text-entry patterns and display formats for user interfaces that edit JSON values as
// text: the regular expression a typed entry must match for each JSON alternative, the
// unit suffix a user may type for pixels, percent and degrees with the matching display
// function, and the decimal prefixes with their factors.
//
// The patterns are written for a Perl-compatible engine ("\s", "\x{00B5}"); each type
// pattern is one capturing group, so it can be embedded in a larger expression. Every
// result is built once, on first use, and returned by reference to that one object.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "VelkIo/json/value.hpp"

namespace JSON {

// The pattern of a typed entry for T, an alternative of JSON::Value or long long; empty
// for strings, lists and maps, which have no typed entry.
template <class T>
const std::string& type_pattern();

template <>
const std::string& type_pattern<std::monostate>();
template <>
const std::string& type_pattern<Boolean>();
template <>
const std::string& type_pattern<long long>();
template <>
const std::string& type_pattern<Number>();
template <>
const std::string& type_pattern<std::string>();
template <>
const std::string& type_pattern<List_Template<Value>>();
template <>
const std::string& type_pattern<Map_Template<std::string, Value>>();

// Display units.
struct Pixel {};
struct Percentage {};
struct Degree {};

template <class... Units>
struct Format {
  // The unit suffix a user may type after the number.
  static const std::string& unit_pattern();
  // The value read as a double (numbers a double holds exactly and the non-finite number
  // strings), with at most 4 significant digits and the unit. Anything else throws
  // std::bad_variant_access.
  std::string display(const Value& value) const;
};

template <>
const std::string& Format<Pixel>::unit_pattern();
template <>
const std::string& Format<Percentage>::unit_pattern();
template <>
const std::string& Format<Degree>::unit_pattern();
template <>
std::string Format<Pixel>::display(const Value& value) const;
template <>
std::string Format<Percentage>::display(const Value& value) const;
template <>
std::string Format<Degree>::display(const Value& value) const;

// Decimal prefixes in powers of a thousand.
struct Quantity {
  // Prefix text to factor: the empty prefix, "u" and the micro sign among them.
  static const std::map<std::string, double>& prefix_factors();
  // One optional prefix letter as a capturing group.
  static const std::string& prefix_pattern();
};

}  // namespace JSON

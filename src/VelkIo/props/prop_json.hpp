// The JSON form of property trees: conversion in both directions between OProp and
// JSON::Value, JSON merging, property lookup by slash path, and the JSON text of trees.
//
// The JSON form by data-type code: no content, none and empty give null; logicals a
// Boolean; unsigned integers the unsigned and signed integers the signed 64-bit Number
// kind; single and double a double Number, or "NaN", "Infinity", "-Infinity"; complex
// values {"": re, "i": im}; strings their UTF-8 text; structures a map (the last of
// equal member names wins); arrays nested lists over the dimensions above 1, outermost
// list over the last of them, elements in storage order (a 2 x 3 array is three lists of
// two). The user bits, widths, singleton dimensions and member order are not kept.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"

namespace JSON {

// A property that a name or slash path does not find: "No property '<name>'", the name's
// control bytes shown as escapes.
class No_Property_Error : public std::invalid_argument {
 public:
  explicit No_Property_Error(const std::string& name);
};

// The JSON form of `value`, which is only read. A scalar cell or content of another kind
// throws std::invalid_argument "Property has unsupported type"; the array and type checks
// of the property layer throw their std::runtime_error.
Value get_value(const OProp& value);

// Builds the property tree of `json` in `prop` (normally empty): null leaves it alone;
// Boolean a logical; integers an int64, or a uint64 above the int64 range; doubles an
// int64 or uint64 when integral and in range, else a double; strings a string; a list of
// n items a 1 x n cell array; the complex form a complex double; any other map a
// structure whose members are addressed by the keys as property paths ("a.b" nests).
// A `prop` that already holds another type throws the type-mismatch error. Keys that are
// no member path ("", "a(2).b") throw std::runtime_error "Invalid property path ..."; a
// tree deeper than Velk::props::max_tree_depth is refused.
void create_value(const Value& json, OProp& prop);

// Writes `json` into the existing property `prop`, whose types and shapes stay: numbers
// only where they fit without loss, lists of exactly the array's JSON shape, map keys
// that name existing members (keys "__...__" skipped). True when a scalar changed (and
// for an accepted null). Failures: std::invalid_argument "Property has <kind> type",
// JSON::No_Property_Error, std::invalid_argument "Invalid argument for parameter '<key>':
// <message>." from inside structures, std::bad_variant_access for array elements and
// complex maps that do not convert. What was written before a failure stays written.
bool set_value(const Value& json, OProp& prop);

// Merges `from` into `into`: maps key by key (new keys only with `add_members`), lists
// appended element by element with `append_lists`; any other pair is replaced with
// `replace` or throws std::invalid_argument "Cannot merge '<from>' into '<into>'.".
// A null `from` changes nothing; a null `into` takes `from` only with `replace`.
void merge(const Value& from, Value& into, bool add_members, bool append_lists, bool replace);

// Looks a property up by names and element numbers separated by '/', through structures,
// struct arrays and cell arrays. Returns the property reached and the rest of the path
// that the property did not resolve (for example an element number of a value array), or
// null and "" when the path leads nowhere. The non-const form detaches shared content on
// its way; the const form only reads.
std::pair<OProp*, std::string> find_property(OProp& root, const std::string& path);
std::pair<const OProp*, std::string> find_property(const OProp& root, const std::string& path);

}  // namespace JSON

// The indented JSON text of `value` (no final line break).
std::string velk_export_json(const OProp& value);

// The property tree of the first JSON value in `text`.
OProp velk_import_json(const std::string& text);

// Short builders for XML element maps in the XML tests.
#pragma once

#include <initializer_list>
#include <string>

#include "VelkIo/json/value.hpp"

namespace xml_test {

using JSON::Array;
using JSON::Object;
using JSON::Value;

inline Value map(std::initializer_list<Object::value_type> members = {}) {
  return Value(Object(members));
}
inline Value list(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
// A document: the root element's name holding a one-item list.
inline Value doc(const std::string& name, Value element) {
  Object document;
  document[name].emplace_back(std::move(element));
  return Value(std::move(document));
}

inline const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

}  // namespace xml_test

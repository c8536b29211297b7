// Helpers of the OME model tests: documents from short XML texts and access to the JSON
// of a root.
#pragma once

#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/root.hpp"

namespace ome_test {

// The text of an OME document whose OME element declares a namespace (so that nothing is
// added to it) and holds `inner`.
inline std::string document(const std::string& inner, const std::string& attributes = "") {
  return "<OME xmlns=\"urn:test\"" + attributes + ">" + inner + "</OME>";
}

// The declaration that starts every text the root writes.
inline const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The OME element's map.
inline const JSON::Value& ome_map(const OME::Root& root) {
  return (*root.value())["OME"].get<JSON::Array>().front();
}

// The stored value of attribute `key` of the OME element, or null when it is absent.
inline JSON::Value ome_attribute(const OME::Root& root, const char* key) {
  const auto& map = ome_map(root).get<JSON::Object>();
  auto it = map.find(std::string_view(key));
  return it == map.end() ? JSON::Value() : it->second;
}

}  // namespace ome_test

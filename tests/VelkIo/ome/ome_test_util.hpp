// Helpers of the OME model tests: documents from short XML texts, access to the JSON of a
// root, and the values and comparisons that several tests share.
#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/root.hpp"
#include "support/special_values.hpp"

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

using test_support::inf;
using test_support::nan;

// What the root writes, without the declaration.
inline std::string written(const OME::Root& root) {
  return root.XML().substr(declaration.size());
}

// A StructuredAnnotations element holding `inner`.
inline std::string annotations(const std::string& inner) {
  return "<StructuredAnnotations>" + inner + "</StructuredAnnotations>";
}

// An XML annotation "Annotation:<n>" of namespace `ns` whose "Value" holds `value`.
inline std::string annotation(int n, const std::string& ns, const std::string& value = "") {
  return R"(<XMLAnnotation ID="Annotation:)" + std::to_string(n) + R"(" Namespace=")" + ns +
         R"("><Value>)" + value + "</Value></XMLAnnotation>";
}

inline OME::Image& image_at(OME::Root& root, std::size_t n) {
  return *std::next(root.ome().images().begin(), static_cast<std::ptrdiff_t>(n));
}

inline OME::Channel& first_channel(OME::Root& root) {
  return *root.ome().images().front().channel(0);
}

// Both absent, or both there and equal to within a few units in the last place.
inline void expect_same(std::optional<double> actual, std::optional<double> expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (expected) {
    EXPECT_DOUBLE_EQ(*actual, *expected);
  }
}

// Both absent, both NaN, or both there and equal.
inline void expect_identical(std::optional<double> actual, std::optional<double> expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  if (std::isnan(*expected)) {
    EXPECT_TRUE(std::isnan(*actual));
  } else {
    EXPECT_EQ(*actual, *expected);
  }
}

}  // namespace ome_test

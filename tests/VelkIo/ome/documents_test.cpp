// Typed attribute documents: conversion of stored text at binding; map and text element
// views.
#include "VelkIo/ome/documents.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::document;
using ome_test::ome_attribute;

// Binds an attribute document of type D to the OME element's attribute "A" holding `text`;
// the stored value afterwards, or nothing when binding refused the text (which must then
// have stayed in the tree unchanged).
template <class D>
std::optional<Value> bind_text(const std::string& text) {
  OME::Root root(document("", " A=\"" + text + "\""));
  try {
    D attribute(root.ome(), "A");
    return *attribute.value();
  } catch (const std::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "bad variant access");
    EXPECT_EQ(ome_attribute(root, "A"), Value(text));
    return std::nullopt;
  }
}

struct Case {
  std::optional<Value> (*bind)(const std::string&);
  const char* type;
  std::string text;
  std::optional<Value> expected;  // nothing: refused
};

constexpr auto integer = &bind_text<OME::Document<long long>>;
constexpr auto number = &bind_text<OME::Document<JSON::Number>>;
constexpr auto floating = &bind_text<OME::Document<double>>;
constexpr auto boolean = &bind_text<OME::Document<JSON::Boolean>>;
constexpr auto defaulted_boolean = &bind_text<OME::Document<JSON::Boolean, JSON::Default<false>>>;
constexpr auto text = &bind_text<OME::Document<std::string>>;

TEST(OmeDocument, StoredTextConvertsAtBinding) {
  const auto lowest = std::numeric_limits<long long>::min();
  const Case cases[] = {
      {integer, "long long", "42", Value(42)},
      {integer, "long long", "-7", Value(-7)},
      {integer, "long long", "007", Value(7)},
      {integer, "long long", "-9223372036854775808", Value(lowest)},
      {integer, "long long", "", Value(0)},  // stored files hold empty attributes
      {integer, "long long", "9223372036854775808", std::nullopt},  // out of range
      {integer, "long long", "+5", std::nullopt},
      {integer, "long long", " 5", std::nullopt},
      {integer, "long long", "5 ", std::nullopt},
      {integer, "long long", "1.0", std::nullopt},
      {integer, "long long", "1e3", std::nullopt},
      {integer, "long long", "0x10", std::nullopt},
      {integer, "long long", "-", std::nullopt},
      {number, "Number", "1.5", Value(1.5)},
      {number, "Number", "12", Value(12.0)},
      {number, "Number", "1e3", Value(1000.0)},
      {number, "Number", "", Value(0.0)},
      {number, "Number", "1e400", std::nullopt},  // out of range
      {number, "Number", "nan", std::nullopt},
      {number, "Number", "inf", std::nullopt},
      {number, "Number", "NaN", std::nullopt},
      {number, "Number", "1.5 ", std::nullopt},
      {floating, "double", "2.5e-7", Value(2.5e-7)},
      {floating, "double", "NaN", Value("NaN")},
      {floating, "double", "-Infinity", Value("-Infinity")},
      {floating, "double", "INF", Value("Infinity")},  // the XML form, as the reader gives it
      {floating, "double", "nan", Value("NaN")},
      {floating, "double", "", Value(0.0)},
      {floating, "double", "1e400", std::nullopt},
      {floating, "double", "1.5x", std::nullopt},
      {boolean, "Boolean", "true", Value(true)},
      {boolean, "Boolean", "false", Value(false)},
      {boolean, "Boolean", "False", std::nullopt},
      {boolean, "Boolean", "1", std::nullopt},
      {boolean, "Boolean", "", std::nullopt},
      {defaulted_boolean, "Boolean with default", "true", Value(true)},
      {text, "string", "12", Value("12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " over \"" + c.text + "\"");
    const auto stored = c.bind(c.text);
    ASSERT_EQ(stored.has_value(), c.expected.has_value());
    if (!stored) continue;
    EXPECT_EQ(*stored, *c.expected);
    EXPECT_EQ(stored->index(), c.expected->index());
    if (auto* n = std::get_if<JSON::Number>(&*stored)) {  // no change of number kind
      EXPECT_EQ(n->index(), std::get<JSON::Number>(*c.expected).index());
    }
  }
}

// In element classes, Document<T> names the attribute document, which binds, converts and
// links under its element, not the plain JSON document that the element itself derives.
struct Sized : OME::Element<OME::Object_of_Documents> {
  using Element::Element;
  Document<long long> size{*this, "Size"};
};
static_assert(std::is_same_v<decltype(Sized::size), OME::Document<long long>>);
static_assert(std::is_same_v<decltype(OME::Element<OME::Document<std::string>>::content),
                             OME::Document<std::string>>);

TEST(OmeDocument, BindingCreatesNothingAndLeavesTypedValuesAlone) {
  OME::Root root(document("", R"( A="3")"));
  const std::string before = root.XML();
  {
    OME::Document<long long> absent(root.ome(), "B");
    OME::Document<JSON::Boolean, JSON::Default<false>> defaulted(root.ome(), "C");
    EXPECT_FALSE(absent.has_value());
    EXPECT_EQ(absent.value(), nullptr);
    EXPECT_TRUE(defaulted.has_value());
    EXPECT_EQ(*defaulted.value(), Value(false));
    OME::Document<long long> first(root.ome(), "A");
  }
  EXPECT_EQ(ome_attribute(root, "A"), Value(3));
  // A Number already stored is not text: a second binding, even as a double attribute,
  // leaves it, and destroying the views changes nothing either.
  const std::string converted = root.XML();
  { OME::Document<double> again(root.ome(), "A"); }
  EXPECT_EQ(root.XML(), converted);
  EXPECT_EQ(converted, before);
}

TEST(OmeDocument, TextElementTellsTextFromElement) {
  OME::Root root(document("<Description/>"));
  OME::One_of<OME::Element<OME::Document<std::string>>> description(root.ome().content,
                                                                       "Description");
  OME::Element<OME::Document<std::string>>& element = description;
  EXPECT_TRUE(element.has_value());
  EXPECT_FALSE(static_cast<bool>(element));

  EXPECT_THROW(element.set(Value(5)), std::bad_variant_access);
  EXPECT_FALSE(static_cast<bool>(element));
  element.set(Value("text"));
  EXPECT_TRUE(static_cast<bool>(element));
  EXPECT_EQ(root.XML(), ome_test::declaration +
                            R"(<OME xmlns="urn:test"><Description>text</Description></OME>)");
}

// Replacing an element's whole map re-binds every view beneath it as at construction: IDs
// move to the new numbers and child lists are rebuilt over the new items.
TEST(OmeDocument, WholeMapWriteRebindsTheViewsBeneath) {
  OME::Root root(document(R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/></Instrument>)"));
  auto& instrument = root.ome().instruments().front();
  const auto& lasers = root.id_registry(OME::ID_Kind::Light_Source);

  JSON::Object replacement;
  replacement["ID"] = Value("Instrument:5");
  JSON::Object content;
  JSON::Array laser_items;
  for (const char* id : {"LightSource:7", "LightSource:8"}) {
    JSON::Object laser;
    laser["ID"] = Value(id);
    laser_items.emplace_back(std::move(laser));
  }
  content["Laser"] = Value(std::move(laser_items));
  replacement[""] = Value(std::move(content));
  instrument.set(Value(replacement));

  EXPECT_EQ(instrument.id.count(), 1u);
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Instrument), (OME::ID_Registry{5}));
  ASSERT_EQ(instrument.light_sources().size(), 2u);
  EXPECT_EQ(lasers, (OME::ID_Registry{7, 8}));
  EXPECT_EQ(*instrument.light_sources().back().id.value(), Value("LightSource:8"));

  EXPECT_THROW(instrument.set(Value("not a map")), std::bad_variant_access);
  EXPECT_EQ(instrument.light_sources().size(), 2u);
}

}  // namespace

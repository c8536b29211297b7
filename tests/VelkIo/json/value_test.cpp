/*
 * Exercises the JSON value type through its public operations: building from native values,
 * comparing, promoting null to a container, typed and path access, copying, moving and the two-way
 * enumeration tables. The tests share no mutable state, only helpers such as what_of, which turns
 * a thrown exception into comparable text. Two enumerations get their string tables first, one
 * defined inside its class and one out of line, and the conversion tests rely on both. The depth
 * tests at the end build chains with make_deep, change the last leaf through deepest, and go to a
 * million levels, where one stack frame per level would exhaust an ordinary stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "support/special_values.hpp"

namespace shade {
// The last enumerator has no row in the table below, so building a Value from it throws
// std::out_of_range instead of storing a number.
enum class Tone : unsigned char { light, dark, unnamed };
}  // namespace shade

template <>
struct JSON::String_Cast<shade::Tone, 0> : JSON::Enum_Strings<shade::Tone> {
  static const Table& map() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A duplicate row would throw from that first call.
    static const Table table{{shade::Tone::light, "light"}, {shade::Tone::dark, "dark"}};
    return table;
  }
};

// A table declared with its enumeration and defined out of line, as a library does it.
namespace shade {
// The fixed underlying type makes Level(0) a valid value although no enumerator has it, which lets
// a test ask for the text of a value without a row.
enum Level : int { low = -1, high = 1 };
}  // namespace shade

template <>
struct JSON::String_Cast<shade::Level, 0> : JSON::Enum_Strings<shade::Level> {
  static const Table& map();
};

// A member of an explicit specialization is defined without a template prefix. The return type is
// spelled out because Table is a name of the class and is not in scope until the body.
const JSON::String_Table<shade::Level>& JSON::String_Cast<shade::Level, 0>::map() {
  static const Table table{{shade::low, "low"}, {shade::high, "high"}};
  return table;
}

namespace {

using JSON::Array;
using JSON::Number;
using JSON::Object;
using JSON::Value;

using test_support::inf;
using test_support::nan;

// Exceptions not derived from std::exception pass through to the test. When f returns normally the
// placeholder comes back, so a comparison with an expected message fails rather than passing
// unnoticed.
std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Indexes are checked because numbers compare by value across their alternatives, so equality
// alone would not show that 3u stayed unsigned. A Value holds null at 0, a boolean at 1 and a
// number at 2; a Number holds a double at 0, a signed integer at 1 and an unsigned one at 2.
TEST(Value, BuiltFromNativeValues) {
  EXPECT_EQ(Value().index(), 0u);
  EXPECT_EQ(Value(nullptr).index(), 0u);
  EXPECT_EQ(Value(true), Value(JSON::Boolean(true)));
  EXPECT_EQ(Value(true).index(), 1u);
  EXPECT_EQ(std::get<Number>(Value(-3)).index(), 1u);
  EXPECT_EQ(std::get<Number>(Value(static_cast<short>(3))).index(), 1u);
  EXPECT_EQ(std::get<Number>(Value(3u)).index(), 2u);
  EXPECT_EQ(std::get<Number>(Value(std::size_t{3})).index(), 2u);
  EXPECT_EQ(std::get<Number>(Value(2.5)).index(), 0u);
  EXPECT_EQ(std::get<Number>(Value(0.1f)), Number(static_cast<double>(0.1f)));
  // The sign bit is read directly, since -0.0 == 0.0 holds and equality would miss a lost sign.
  EXPECT_TRUE(std::signbit(std::get<0>(std::get<Number>(Value(-0.0)))));
  EXPECT_EQ(Value(std::numeric_limits<double>::max()).index(), 2u);

  // Non-finite floating values become their strings.
  EXPECT_EQ(Value(inf), Value("Infinity"));
  EXPECT_EQ(Value(-std::numeric_limits<float>::infinity()), Value("-Infinity"));
  EXPECT_EQ(Value(nan), Value("NaN"));
  EXPECT_EQ(Value(std::copysign(nan, -1.0)), Value("NaN"));
  // Both sides became the string "NaN" and so are equal, unlike two Numbers that hold a NaN
  // double.
  EXPECT_EQ(Value(nan), Value(nan));

  EXPECT_EQ(Value("text"), Value(std::string("text")));
  // The explicit length of 4 keeps the null character and the c after it.
  EXPECT_EQ(Value(std::string_view("ab\0c", 4)), Value(std::string("ab\0c", 4)));

  // A complex number becomes an object with the real part under the empty key and the imaginary
  // part under "i". Each part follows the rule for floating values, so the infinite one is stored
  // as a string.
  const Value complex(std::complex<double>(1.0, inf));
  EXPECT_EQ(complex, Value(Object{{"", 1}, {"i", "Infinity"}}));
  const Value zero(std::complex<float>(0.0f, 0.0f));
  EXPECT_EQ(zero, Value(Object{{"", 0.0}, {"i", 0.0}}));

  EXPECT_EQ(Value(std::vector<double>{1.5, nan}), Value(Array{1.5, "NaN"}));
  EXPECT_EQ(Value(std::vector<std::string>{"a", "b"}), Value(Array{"a", "b"}));
  EXPECT_EQ(Value(std::map<std::string, std::string>{{"k", "v"}}), Value(Object{{"k", "v"}}));

  EXPECT_EQ(Value(shade::Tone::dark), Value("dark"));
  EXPECT_EQ(Value(shade::low), Value("low"));
  EXPECT_EQ(JSON::String_Cast<shade::Level>::to_if(std::string("high")), shade::high);
  EXPECT_EQ(JSON::String_Cast<shade::Level>::to_if("HIGH"), std::nullopt);
  EXPECT_EQ(JSON::String_Cast<shade::Level>::from(shade::high), "high");
  EXPECT_THROW(JSON::String_Cast<shade::Level>::from(shade::Level(0)), std::out_of_range);
  EXPECT_THROW(Value{shade::Tone::unnamed}, std::out_of_range);
}

// Numbers are equal when their values are, whatever their alternative, but a boolean or a string
// never equals a number. Wrapping NaN in a Number first bypasses the conversion to a string, so
// the double is kept and is unequal even to itself.
TEST(Value, EqualityByAlternativeAndContent) {
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(), Value(), true},
      {Value(1), Value(1.0), true},
      {Value(1u), Value(1), true},
      {Value(true), Value(1), false},
      {Value(false), Value(), false},
      {Value("NaN"), Value(Number(nan)), false},
      {Value(Number(nan)), Value(Number(nan)), false},
      {Value("1"), Value(1), false},
      {Value(Array{1, 2}), Value(Array{1, 2}), true},
      {Value(Array{1, 2}), Value(Array{2, 1}), false},
      {Value(Array{1, 2}), Value(Array{1, 2, 3}), false},
      {Value(Array{}), Value(Object{}), false},
      {Value(Object{{"a", 1}}), Value(Object{{"a", 1.0}}), true},
      {Value(Object{{"a", 1}}), Value(Object{{"b", 1}}), false},
      {Value(Object{{"a", Array{Object{{"x", Array{}}}}}}),
       Value(Object{{"a", Array{Object{{"x", Array{}}}}}}), true},
      {Value(Object{{"a", Array{Object{{"x", Array{}}}}}}),
       Value(Object{{"a", Array{Object{{"x", Object{}}}}}}), false},
      {Value(Array{Array{1}, Array{2}}), Value(Array{Array{1}, Array{3}}), false},
      {Value(Array{Array{1}, Array{2}}), Value(Array{Array{1}, Array{2, 3}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Only null turns into a container on demand. Any other alternative that does not match throws
// std::bad_variant_access and keeps its content, as the check on "keep" after three failed calls
// shows.
TEST(Value, PromotionAndAppending) {
  Value text("keep");
  EXPECT_THROW(text.promote_as<Array>(), std::bad_variant_access);
  EXPECT_THROW(text.emplace_back(Value(1)), std::bad_variant_access);
  EXPECT_THROW(text.pop_front(), std::bad_variant_access);
  EXPECT_EQ(text, Value("keep"));

  Value list;
  list.push_back(Value(1));
  EXPECT_EQ(list, Value(Array{1}));
  // The returned iterator must survive ten further appends and the removal of its predecessor.
  // make_deep depends on the same stability of elements.
  auto first = list.emplace_back(Value("two"));
  for (int i = 0; i < 10; ++i) list.emplace_back(Value(i));
  EXPECT_EQ(*first, Value("two"));
  list.pop_front();
  EXPECT_EQ(&list.get<Array>().front(), &*first);

  Value map;
  map.promote_as<Object>()["b"] = 1;
  EXPECT_EQ(map, Value(Object{{"b", 1}}));
  EXPECT_THROW(map.promote_as<Array>(), std::bad_variant_access);

  Value empty;
  empty.pop_front();  // promotes, removes nothing
  EXPECT_EQ(empty, Value(Array{}));
  empty.pop_front();
  EXPECT_EQ(empty, Value(Array{}));
}

// set returns whether it replaced anything. 1.0 equals the stored 1, so the signed integer stays
// (index 1) and does not become a double (index 0).
TEST(Value, SetReportsReplacement) {
  Value v(1);
  EXPECT_FALSE(v.set(1.0));
  EXPECT_EQ(std::get<Number>(v).index(), 1u);  // untouched
  EXPECT_TRUE(v.set(std::string("x")));
  EXPECT_EQ(v, Value("x"));
  EXPECT_FALSE(v.set("x"));
}

// Seven elements give positions on both sides of the middle, so a walk from the front and one from
// the back are both covered.
TEST(ListTemplate, PositionalAccessFromTheNearerEnd) {
  Array list;
  for (int i = 0; i < 7; ++i) list.emplace_back(i);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(list.at(i), Value(static_cast<int>(i)));
    EXPECT_EQ(*list.find(i), Value(static_cast<int>(i)));
  }
  // The first position past the end separates the two calls: find returns end(), while at throws
  // an error that can also be caught as std::out_of_range.
  EXPECT_EQ(list.find(7), list.end());
  EXPECT_EQ(what_of([&] { list.at(7); }), "Invalid position 7.");
  EXPECT_THROW(list.at(7), Array::Out_of_Range);
  EXPECT_THROW(list.at(7), std::out_of_range);
  Array empty;
  EXPECT_EQ(empty.find(0), empty.end());
}

// Keys are ordered by character code: the empty key first, then "B" (66) before "b" (98). A
// default string_view, which has no character data, serves as the empty key.
TEST(MapTemplate, KeyOrderLookupAndErase) {
  Object map;
  map["b"] = 1;
  map["B"] = 2;
  map[std::string_view()] = 3;
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "b"}));

  map[std::string("b")] = 4;
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(std::string_view("b"))->second, Value(4));

  // Through a const map the subscript cannot insert, so a missing key throws instead of creating a
  // null member.
  const Object& read_only = map;
  EXPECT_EQ(read_only["B"], Value(2));
  EXPECT_EQ(what_of([&] { read_only["missing"]; }), "Invalid key missing.");
  EXPECT_THROW(read_only["missing"], Object::Out_of_Range);

  EXPECT_EQ(map.erase("b"), 1u);
  EXPECT_EQ(map.erase(std::string_view("b")), 0u);
  EXPECT_EQ(map.size(), 2u);
}

TEST(Value, MemberLookup) {
  const Value v(Object{{"a", 1}});
  EXPECT_EQ(v["a"], Value(1));
  EXPECT_EQ(what_of([&] { v["zz"]; }), "Invalid key zz.");
  EXPECT_THROW(Value(Array{})["a"], std::bad_variant_access);
}

TEST(Value, GetAlternativesAndConversions) {
  const Value text("t");
  EXPECT_EQ(&text.get<std::string>(), &std::get<std::string>(text));
  EXPECT_EQ(&text.get<Value>(), &text);
  EXPECT_EQ(what_of([&] { text.get<Number>(); }), std::bad_variant_access().what());

  // A conversion to an integer succeeds only if the number is exactly representable: 127.0 fits
  // signed char, 128 is one above its range, and 1.5 has a fraction.
  EXPECT_EQ(Value(127.0).get<signed char>(), 127);
  EXPECT_EQ(Value(-128).get<signed char>(), -128);
  EXPECT_THROW(Value(128u).get<signed char>(), std::bad_variant_access);
  EXPECT_THROW(Value(1.5).get<int>(), std::bad_variant_access);
  // The strings written for non-finite values convert back to double, but ordinary numeric text
  // such as "3" does not.
  EXPECT_TRUE(std::isinf(Value("-Infinity").get<double>()));
  EXPECT_EQ(Value(3).get<double>(), 3.0);
  EXPECT_THROW(Value("3").get<double>(), std::bad_variant_access);
  EXPECT_EQ(Value(true).get<bool>(), true);
  EXPECT_THROW(Value(1).get<bool>(), std::bad_variant_access);

  EXPECT_EQ(Value("light").get<shade::Tone>(), shade::Tone::light);
  EXPECT_THROW(Value("Light").get<shade::Tone>(), std::bad_variant_access);
  EXPECT_THROW(Value(0).get<shade::Tone>(), std::bad_variant_access);

  const auto c = Value(std::complex<double>(1, -2)).get<std::complex<double>>();
  EXPECT_EQ(c, std::complex<double>(1, -2));
}

TEST(Value, PathAccess) {
  const Value v(Object{{"a", Array{Object{{"b", 5}}}}});
  EXPECT_EQ(v.get<int>("a", 0, "b"), 5);
  EXPECT_EQ(v.get<Array>("a").size(), 1u);

  // The message gives the path left after the step that failed, not the whole path. For "x", 0,
  // "b" the first step fails and '/0/b' remains; when the last step fails, nothing remains.
  struct Case {
    std::function<void()> access;
    const char* text;
  } cases[] = {
      {[&] { v.get<int>("x", 0, "b"); }, "bad variant access JSON path '/0/b' not found."},
      {[&] { v.get<int>("a", 1, "b"); }, "bad variant access JSON path '/b' not found."},
      {[&] { v.get<int>("a", -1, "b"); }, "bad variant access JSON path '/b' not found."},
      {[&] { v.get<int>("a", 0, "c"); }, "bad variant access JSON path '' not found."},
      {[&] { v.get<int>(0); }, "bad variant access JSON path '' not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(what_of(c.access), c.text);
  EXPECT_THROW(v.get<int>("x"), JSON::Bad_Access);
  EXPECT_THROW(v.get<int>("x"), std::bad_variant_access);
  // The path exists but the value does not convert: a plain bad_variant_access.
  EXPECT_EQ(what_of([&] { v.get<std::string>("a", 0, "b"); }), std::bad_variant_access().what());
}

TEST(Value, CopiesAreDeepAndMovesAreCheap) {
  Value original(Object{{"list", Array{1, Array{2, 3}, Object{{"x", "y"}}}}, {"n", 1}});
  Value copy = original;
  EXPECT_EQ(copy, original);
  std::get<Array>(std::get<Object>(copy)["list"]).push_back(4);
  EXPECT_FALSE(copy == original);

  Value assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  const Value& alias = assigned;
  assigned = alias;  // self-assignment keeps the value
  EXPECT_EQ(assigned, original);

  // Moving hands over the map's storage, so the inner list keeps its address. Copying the elements
  // would give it a new one.
  const Array* inner = &std::get<Array>(std::get<Object>(original)["list"]);
  Value moved = std::move(original);
  EXPECT_EQ(&std::get<Array>(std::get<Object>(moved)["list"]), inner);
}

// The table is looked up in both directions through text_of and value_of, so neither a text nor an
// enumerator may repeat. The message describes the later of the two clashing rows, such as '2' for
// the second "x".
TEST(StringTable, DuplicateRowsAreRejected) {
  enum class E : unsigned char { a = 1, b = 2 };
  using Table = JSON::String_Table<E>;
  EXPECT_EQ(what_of([] { Table{{E::a, "x"}, {E::b, "x"}}; }),
            "Duplicate string key 'x' for enumeration value '2'.");
  EXPECT_EQ(what_of([] { Table{{E::a, "x"}, {E::a, "y"}}; }),
            "Duplicate enumeration key '1' for string value 'y'.");
  const Table table{{E::a, "x"}, {E::b, "y"}};
  EXPECT_EQ(table.text_of.at(E::b), "y");
  EXPECT_EQ(table.value_of.at("x"), E::a);
}

// ---- depth: nothing below may recurse once per nesting level -------------------------------

constexpr int deep = 1'000'000;

// A chain of `levels` containers, alternating lists and maps, ending in the number 7.
Value make_deep(int levels) {
  // The pointer stays on the innermost null, which the next step promotes to a container. Three
  // levels give [{"k":[7]}]; zero levels give a plain 7.
  Value root;
  Value* current = &root;
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0)
      current = &*current->emplace_back(Value());
    else
      current = &current->promote_as<Object>()["k"];
  }
  *current = 7;
  return root;
}

// Indexes from 4 up are the two containers. An empty container would make back() or begin()
// invalid, so this suits only chains like those of make_deep, where each level has one child.
Value* deepest(Value& root) {
  Value* current = &root;
  while (current->index() >= 4) {
    if (auto* list = std::get_if<Array>(current))
      current = &list->back();
    else
      current = &std::get<Object>(*current).begin()->second;
  }
  return current;
}

TEST(DeepValue, CopyCompareAndDestroyWithoutRecursion) {
  Value original = make_deep(deep);
  Value copy = original;
  EXPECT_TRUE(copy == original);
  *deepest(copy) = 8;
  // Only the last leaf differs, so the comparison has to reach the bottom of both chains to find
  // it.
  EXPECT_FALSE(copy == original);
  *deepest(copy) = 7;
  EXPECT_TRUE(copy == original);

  Value assigned(1);
  assigned = copy;  // copy assignment over a scalar
  EXPECT_TRUE(assigned == original);
  assigned = Value(2);  // replacing a deep tree destroys it
  copy = original;      // copy assignment over a deep tree
  EXPECT_TRUE(copy == original);
}

// Here the copy, comparison, clear and erase start at an Array or Object rather than a Value, so
// the containers' own operations must also cope with 100,000 levels.
TEST(DeepValue, DeepListsInsideContainers) {
  Array list;
  list.emplace_back(make_deep(deep / 10));
  list.emplace_back(make_deep(10));
  Array copy = list;
  EXPECT_TRUE(copy == list);
  list.clear();
  Object map;
  map["deep"] = make_deep(deep / 10);
  map.erase("deep");
}

}  // namespace

/*
 * Checks the conversions between property trees and JSON: get_value writes a tree out,
 * create_value builds a property whose types come from the JSON, and set_value writes JSON into an
 * existing property whose types and shape must already fit. merge joins two JSON values,
 * find_property walks slash paths, and velk_export_json with velk_import_json carry a tree through
 * text. Small helpers parse or dump compact text so that results can be compared as strings.
 * Several tests reuse one property through successive calls, so their statements depend on order.
 */
#include "VelkIo/props/prop_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "VelkIo/json/reader.hpp"
#include "VelkIo/json/writer.hpp"
#include "VelkIo/props/compare.hpp"
#include "support/error_text.hpp"

namespace {

using JSON::Value;

std::string compact(const Value& v) { return JSON::dump(v, false); }
std::string json_of(const OProp& p) { return compact(JSON::get_value(p)); }

using test_support::error_of;

// Builds an array property from a flat list of values and then lays dims over it. The dims are not
// checked here against the number of values, and some tests depend on sizes that do not match,
// such as six values as 1x4.
template <class T>
OProp reshaped_array(std::vector<T> values, std::vector<std::size_t> dims) {
  OProparray<T> a;
  // auto&& is needed for T = bool, where iterating a std::vector<bool> yields temporary proxies
  // that a plain auto& would not bind to.
  for (auto&& v : values) a.push_back(v);
  a.set_size(dims, OProparrayBase::reshape);
  return OProp(std::move(a));
}

// ---- property -> JSON ---------------------------------------------------------------------

TEST(JsonGetValue, Scalars) {
  EXPECT_EQ(json_of(OProp()), "null");
  EXPECT_EQ(json_of(OProp(velk_EMPTY())), "null");
  // The variant alternative is checked as well as the text: signed integers arrive as alternative
  // 1, unsigned ones as 2. That keeps 18446744073709551615 exact, which neither a signed 64-bit
  // integer nor a double could hold.
  const Value minus_one = JSON::get_value(OProp(static_cast<signed char>(-1)));
  EXPECT_EQ(std::get<JSON::Number>(minus_one).index(), 1u);
  EXPECT_EQ(compact(minus_one), "-1");
  const Value max = JSON::get_value(OProp(18446744073709551615ul));
  EXPECT_EQ(std::get<JSON::Number>(max).index(), 2u);
  EXPECT_EQ(compact(max), "18446744073709551615");
  EXPECT_EQ(std::get<JSON::Number>(JSON::get_value(OProp(static_cast<unsigned short>(7)))).index(),
            2u);
  EXPECT_EQ(JSON::get_value(OProp(0.1f)).get<double>(), static_cast<double>(0.1f));
  // JSON numbers cannot express NaN or infinity, so these become strings; the sign is kept for
  // infinity and dropped for NaN.
  EXPECT_EQ(json_of(OProp(-std::nan(""))), "\"NaN\"");
  EXPECT_EQ(json_of(OProp(-std::numeric_limits<double>::infinity())), "\"-Infinity\"");
  EXPECT_EQ(json_of(OProp(std::numeric_limits<float>::infinity())), "\"Infinity\"");
  // A complex number becomes a map with the real part under the empty key and the imaginary part
  // under i, even when that part is 0.
  EXPECT_EQ(json_of(OProp(std::complex<float>(1, 0))), "{\"\":1,\"i\":0}");
  EXPECT_EQ(json_of(OProp(std::complex<double>(2, std::nan("")))), "{\"\":2,\"i\":\"NaN\"}");
  EXPECT_EQ(json_of(OProp(true)), "true");
  // Characters that are no Unicode scalar values are dropped.
  EXPECT_EQ(json_of(OProp(OPropstring(std::wstring{L'a', static_cast<wchar_t>(0xd800), L'b'}))),
            "\"ab\"");
}

TEST(JsonGetValue, ArrayShapes) {
  const std::vector<int> five{1, 2, 3, 4, 5};
  // At most one dimension differs from 1 in each shape, so the result is one flat list; {} names
  // no dimensions and gives the same.
  for (const auto& dims : std::vector<std::vector<std::size_t>>{{1, 5}, {5, 1}, {5}, {1, 1, 5}, {}})
    EXPECT_EQ(json_of(reshaped_array(five, dims)), "[1,2,3,4,5]");
  EXPECT_EQ(json_of(reshaped_array<unsigned char>({255}, {1, 1})), "[255]");
  EXPECT_EQ(json_of(reshaped_array<double>({}, {0, 3})), "[]");
  EXPECT_EQ(json_of(reshaped_array<double>({}, {3, 0})), "[]");
  const std::vector<int> six{0, 1, 2, 3, 4, 5};
  // The first dimension varies fastest and forms the innermost lists: 2x3 gives three lists of
  // two. A dimension of size 1 in between adds no nesting level.
  EXPECT_EQ(json_of(reshaped_array(six, {2, 3})), "[[0,1],[2,3],[4,5]]");
  EXPECT_EQ(json_of(reshaped_array(six, {2, 1, 3})), "[[0,1],[2,3],[4,5]]");
  // A row size that does not match the count gives way to the six stored values, but 2x2 with six
  // values has no such reading and fails.
  EXPECT_EQ(json_of(reshaped_array(six, {1, 4})), "[0,1,2,3,4,5]");
  EXPECT_EQ(error_of([&] { JSON::get_value(reshaped_array(six, {2, 2})); }),
            "Invalid size vector in property array.");
  std::vector<int> many(24);
  for (int i = 0; i < 24; ++i) many[i] = i;
  // Element 7 shows the layout: at position (1,0,1) its offset is 1 + 0*2 + 1*6 = 7, so it is
  // second in the first pair of the second block.
  EXPECT_EQ(json_of(reshaped_array(many, {2, 3, 4})),
            "[[[0,1],[2,3],[4,5]],[[6,7],[8,9],[10,11]],[[12,13],[14,15],[16,17]],"
            "[[18,19],[20,21],[22,23]]]");
  EXPECT_EQ(json_of(reshaped_array<bool>({true, false}, {})), "[true,false]");
  EXPECT_EQ(json_of(reshaped_array<std::complex<float>>({{1, 2}}, {})), "[{\"\":1,\"i\":2}]");
  EXPECT_EQ(json_of(reshaped_array<OPropstring>({L"x", L"y"}, {2, 1})), "[\"x\",\"y\"]");
  // Empty arrays of every element type are the same empty list.
  for (const OProp& empty : {OProp(OProparray<bool>()), OProp(OProparray<OPropstruct>()),
                             OProp(OProparray<OProp>()), OProp(OProparray<float>())})
    EXPECT_EQ(json_of(empty), "[]");
}

TEST(JsonGetValue, StructuresAndCells) {
  OPropstruct s;
  s.emplace_back("b", OProp(1));
  s.emplace_back("a", OProp(2));
  s.emplace_back("b", OProp(3));
  // A struct may hold the same name twice but a JSON map cannot, so the last b wins; the keys come
  // out sorted, not in member order.
  EXPECT_EQ(json_of(OProp(s)), "{\"a\":2,\"b\":3}");
  EXPECT_EQ(json_of(OProp(OPropstruct())), "{}");
  OProparray<OPropstruct> one(1);
  one[0].emplace_back("x", OProp());
  EXPECT_EQ(json_of(OProp(one)), "[{\"x\":null}]");
  OProparray<OProp> cells{reshaped_array<double>({1.5, 2}, {1, 2}), OProp(OPropstring(L"s"))};
  EXPECT_EQ(json_of(OProp(cells)), "[[1.5,2],\"s\"]");
  // A scalar cell has no JSON form, wherever it is.
  OProp cell;
  cell.set<OProp>() = OProp(1);
  EXPECT_EQ(error_of([&] { JSON::get_value(cell); }), "Property has unsupported type");
  OProp tree;
  tree["a"]["b"] = cell;
  try {
    JSON::get_value(tree);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Property has unsupported type");
  }
  // A member that a later namesake replaces is still converted, and the first failure in
  // member and element order is the one reported.
  OPropstruct replaced;
  replaced.emplace_back("k", cell);
  replaced.emplace_back("k", OProp(1));
  EXPECT_EQ(error_of([&] { JSON::get_value(OProp(replaced)); }), "Property has unsupported type");
  OProp broken = reshaped_array<double>({1, 2, 3}, {2, 2});  // dimensions that cannot be repaired
  // Both members would fail, so the message tells which was converted first; the next array
  // reverses the order with broken in front of cell.
  OPropstruct first_cell{{"a", cell}, {"b", broken}};
  EXPECT_EQ(error_of([&] { JSON::get_value(OProp(first_cell)); }), "Property has unsupported type");
  OProparray<OProp> first_broken{OProp(1), broken, cell};
  EXPECT_EQ(error_of([&] { JSON::get_value(OProp(first_broken)); }),
            "Invalid size vector in property array.");
}

// ---- JSON -> new property -----------------------------------------------------------------

OProp created(const Value& v) {
  OProp p;
  JSON::create_value(v, p);
  return p;
}
OProp created(const char* text) { return created(JSON::parse(text)); }

TEST(JsonCreateValue, Numbers) {
  // A whole number is stored as long if it fits, otherwise as unsigned long, and otherwise as
  // double: 3.0 becomes long 3, 1e19 exceeds 2^63 - 1 and becomes unsigned, and 1e300 exceeds
  // both. The value decides, not the way it is written.
  EXPECT_EQ(created("3").get<long>(), 3);
  EXPECT_EQ(created("-3").get<long>(), -3);
  EXPECT_EQ(created("3.0").get<long>(), 3);
  EXPECT_EQ(created("1e19").get<unsigned long>(), 10000000000000000000ul);
  EXPECT_EQ(created("9223372036854775808").get<unsigned long>(), 9223372036854775808ul);
  EXPECT_EQ(created("9223372036854775807").get<long>(), 9223372036854775807l);
  EXPECT_EQ(created("2.5").get<double>(), 2.5);
  EXPECT_EQ(created("1e300").get<double>(), 1e300);
  EXPECT_EQ(created("-9223372036854775808.0").get<long>(), std::numeric_limits<long>::min());
  EXPECT_TRUE(std::isnan(created(Value(JSON::Number(std::nan("")))).get<double>()));
  EXPECT_EQ(created("true").get<bool>(), true);
  EXPECT_FALSE(created("null").has_content());
  // Only set_value reads the non-finite number strings.
  EXPECT_EQ(created("\"NaN\"").get<OPropstring>(), L"NaN");
  EXPECT_EQ(created("\"h\\u00e9\"").get<OPropstring>(), L"h\u00e9");
}

TEST(JsonCreateValue, ListsAndMaps) {
  const OProp mixed = created("[1, \"a\"]");
  // A list becomes a row of cells even if its elements share a type, as the nested [3] below shows
  // with its 1x1 cell array.
  const auto& cells = mixed.get<OProparray<OProp>>();
  EXPECT_EQ(cells.get_size(false), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(cells[0].get<long>(), 1);
  EXPECT_EQ(cells[1].get<OPropstring>(), L"a");
  const OProp nested = created("[[1, 2], [3]]");
  EXPECT_EQ(nested.get<OProparray<OProp>>()[1].get<OProparray<OProp>>().get_size(false),
            (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(created("[]").get<OProparray<OProp>>().get_size(false),
            (std::vector<std::size_t>{1, 0}));
  // A map with both the empty key and i is read as a complex number. With i absent it is treated
  // as a struct, and the empty key then fails as an empty member path.
  EXPECT_EQ(created("{\"\": 1, \"i\": 2}").get<std::complex<double>>(),
            std::complex<double>(1, 2));
  EXPECT_EQ(error_of([] { created("{\"\": 1}"); }),
            "Invalid property path '': Path unexpectedly empty.");
  // Keys are taken as paths, so this one builds a struct a with a member b.
  const OProp ab = created("{\"a.b\": 1}");
  EXPECT_EQ(ab.getp("a.b")->get<long>(), 1);
  const OProp ordered = created("{\"b\": 1, \"a\": 2}");
  EXPECT_EQ(ordered.get<OPropstruct>()[0].first, "a");
  EXPECT_EQ(ordered.get<OPropstruct>()[1].first, "b");
  // Into an existing value: null leaves it, another type fails.
  OProp d(1.5);
  JSON::create_value(Value(), d);
  EXPECT_EQ(d.get<double>(), 1.5);
  OProp s(OPropstring(L"x"));
  EXPECT_EQ(error_of([&] { JSON::create_value(Value(1), s); }),
            "Type mismatch: found char, expected int64");
}

TEST(JsonCreateValue, RefusesKeysAndDepthsThatWouldRunAway) {
  // An index in a key would make an array of that size.
  for (const char* key : {"a(2147483647).b", "c{100000000}", "v/2000000000", "(3)"})
    EXPECT_EQ(error_of([&] { created(Value(JSON::Object{{key, Value(1)}})); }),
              std::string("Invalid property path '") + key +
                  "': Array indices are not accepted in member names.");
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += '[';
  for (int i = 0; i < 600; ++i) deep += ']';
  EXPECT_EQ(error_of([&] { created(JSON::parse(deep)); }),
            "Property tree nested deeper than 512 levels.");
  std::string dotted = "a";
  for (int i = 0; i < 600; ++i) dotted += ".a";
  EXPECT_EQ(error_of([&] { created(Value(JSON::Object{{dotted, Value(1)}})); }),
            "Property tree nested deeper than 512 levels.");
  // Characters 100 to 1099 hold 500 opening and 500 closing brackets, a balanced list of 500
  // levels that stays within 512.
  EXPECT_NO_THROW(created(JSON::parse(deep.substr(100, 1000))));
}

TEST(PropJson, MessagesShowControlBytesOfKeysEscaped) {
  EXPECT_EQ(error_of([&] { created(Value(JSON::Object{{"a{1}\n", Value(1)}})); }),
            "Invalid property path 'a{1}\\n': Array indices are not accepted in member names.");
  EXPECT_EQ(error_of([&] { created(Value(JSON::Object{{"a\x1B[0m", Value(1)}})); }),
            "Invalid property path 'a\\x1B[0m': Path contains invalid struct member name "
            "'a\\x1B[0m'.");
  OProp s;
  s["inner"]["x"] = OProp(0);
  // set_value does not create members, so an unknown key is an error. At the top level it is
  // reported bare, and inside a member it is wrapped in the text for that parameter, with a full
  // stop added.
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse(R"({"x\r\ny": 1})"), s); }),
            "No property 'x\\r\\ny'");
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse(R"({"inner": {"\t": 1}})"), s); }),
            "Invalid argument for parameter 'inner': No property '\\t'.");
  s.set<OPropstruct>().emplace_back("bad\n", OProp(0));  // no path name, added directly
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse(R"({"bad\n": "x"})"), s); }),
            "Invalid argument for parameter 'bad\\n': Property has 32 bit signed integer type.");
}

// ---- JSON -> existing property -----------------------------------------------------------

TEST(JsonSetValue, Scalars) {
  OProp u8(static_cast<unsigned char>(0));
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(300), u8); }),
            "Property has 8 bit unsigned integer type");
  EXPECT_TRUE(JSON::set_value(Value(255), u8));
  // For a number the result says whether the stored value changed, so writing 255 again gives
  // false.
  EXPECT_FALSE(JSON::set_value(Value(255), u8));
  EXPECT_EQ(u8.get<unsigned char>(), 255);

  OProp i32(0);
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(1.5), i32); }),
            "Property has 32 bit signed integer type");
  EXPECT_TRUE(JSON::set_value(Value(2.0), i32));
  EXPECT_EQ(i32.get<int>(), 2);

  OProp f(0.0f);
  // An integer must be held exactly: 2^24 + 1 = 16777217 needs 25 significant bits and a float has
  // 24. Reals may lose precision, and 1e39, above the float range, even becomes infinity.
  EXPECT_EQ(error_of([&] { JSON::set_value(Value((1 << 24) + 1), f); }),
            "Property has 32 bit real type");
  EXPECT_TRUE(JSON::set_value(Value(1 << 24), f));
  EXPECT_TRUE(JSON::set_value(Value(1e39), f));
  EXPECT_EQ(f.get<float>(), std::numeric_limits<float>::infinity());

  OProp d(std::nan(""));
  // NaN does not equal itself, so this counts as a change; -0.0 equals 0.0, so the write below
  // does not.
  EXPECT_TRUE(JSON::set_value(Value("NaN"), d));
  EXPECT_TRUE(std::isnan(d.get<double>()));
  EXPECT_EQ(error_of([&] { JSON::set_value(Value("nan"), d); }), "Property has 64 bit real type");
  OProp zero(0.0);
  EXPECT_FALSE(JSON::set_value(Value(-0.0), zero));

  OProp none;
  // Null is accepted for a property without a value and returns true, though there is nothing to
  // change. For an int it is refused, whereas create_value would leave the value alone.
  EXPECT_TRUE(JSON::set_value(Value(), none));
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(1), none); }), "Property has unsupported type");
  OProp empty(velk_EMPTY{});
  EXPECT_TRUE(JSON::set_value(Value(), empty));
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(), i32); }),
            "Property has 32 bit signed integer type");

  OProp z(std::complex<double>(1, 1));
  EXPECT_TRUE(JSON::set_value(Value(5), z));
  EXPECT_EQ(z.get<std::complex<double>>(), std::complex<double>(5, 0));
  EXPECT_TRUE(JSON::set_value(JSON::parse("{\"\": 1, \"i\": \"Infinity\"}"), z));
  EXPECT_EQ(z.get<std::complex<double>>().imag(), std::numeric_limits<double>::infinity());
  // An incomplete complex map escapes as std::bad_variant_access, not as the usual message about
  // the property type, so callers have to expect both.
  EXPECT_THROW(JSON::set_value(JSON::parse("{\"\": 1}"), z), std::bad_variant_access);

  OProp text(OPropstring(L"a"));
  EXPECT_TRUE(JSON::set_value(Value("b\xc3\xa9"), text));
  EXPECT_FALSE(JSON::set_value(Value("b\xc3\xa9"), text));
  EXPECT_EQ(text.get<OPropstring>(), L"b\u00e9");
  OProp flag(false);
  EXPECT_TRUE(JSON::set_value(Value(true), flag));
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(1), flag); }), "Property has boolean type");
  OProp cell;
  cell.set<OProp>() = OProp(1);
  EXPECT_EQ(error_of([&] { JSON::set_value(Value(1), cell); }), "Property has unsupported type");
}

TEST(JsonSetValue, Arrays) {
  OProp row = reshaped_array<int>({0, 0, 0}, {1, 3});
  // Arrays return false even though the elements were written, so the result is no sign of change
  // here.
  EXPECT_FALSE(JSON::set_value(JSON::parse("[1, 2, 3]"), row));
  EXPECT_EQ(row.get<OProparray<int>>(), (std::vector<int>{1, 2, 3}));
  OProp wide = reshaped_array<int>({0, 0, 0, 0}, {1, 4});
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[1, 2, 3]"), wide); }),
            "Property has 32 bit signed integer array type");
  // Elements are written in place one after another: 7 is stored, 2.5 does not fit an int and
  // throws, and nothing is rolled back.
  EXPECT_THROW(JSON::set_value(JSON::parse("[7, 2.5, 3]"), row), std::bad_variant_access);
  EXPECT_EQ(row.get<OProparray<int>>()[0], 7);  // written before the failure

  OProp grid = reshaped_array<double>({0, 0, 0, 0, 0, 0}, {2, 3});
  // The nesting must mirror what get_value produces: for 2x3 that is three lists of two. Two lists
  // of three describe the other orientation and are refused, as is a flat list.
  JSON::set_value(JSON::parse("[[1, 2], [3, 4], [5, 6]]"), grid);
  EXPECT_EQ(grid.get<OProparray<double>>(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[[1, 2, 3], [4, 5, 6]]"), grid); }),
            "Property has 64 bit real array type");
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[1, 2, 3]"), grid); }),
            "Property has 64 bit real array type");

  OProp flags = reshaped_array<bool>({false}, {1, 1});
  JSON::set_value(JSON::parse("[true]"), flags);
  EXPECT_TRUE(flags.get<OProparray<bool>>()[0]);
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[1]"), flags); }),
            "Property has boolean array type");
  OProp none = reshaped_array<int>({}, {});
  EXPECT_FALSE(JSON::set_value(JSON::parse("[]"), none));
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[1]"), none); }),
            "Property has 32 bit signed integer array type");
  OProp strings = reshaped_array<OPropstring>({L"a", L"b"}, {});
  JSON::set_value(JSON::parse("[\"x\", \"y\"]"), strings);
  EXPECT_EQ(strings.get<OProparray<OPropstring>>()[1], L"y");
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[\"x\", 2]"), strings); }),
            "Property has string array type");
  OProp cells(OProparray<OProp>{OProp(1.0), OProp(OPropstring(L"s"))});
  JSON::set_value(JSON::parse("[2, \"t\"]"), cells);
  EXPECT_EQ(cells.get<OProparray<OProp>>()[0].get<double>(), 2.0);

  // Content shared with another value stays as it was there.
  OProp shared = row;
  JSON::set_value(JSON::parse("[4, 5, 6]"), row);
  // The 7 is left over from the failed [7, 2.5, 3] above. The write to row detaches its content
  // first, so shared keeps the old elements.
  EXPECT_EQ(shared.get<OProparray<int>>()[0], 7);
}

TEST(JsonSetValue, Structures) {
  OProp s;
  s["a"] = OProp(0.0);
  s["inner"]["x"] = OProp(0.0);
  // __classname__ is skipped although s has no such member, while the unknown key b below throws.
  // As with arrays, the result is false despite the write to a.
  EXPECT_FALSE(JSON::set_value(JSON::parse("{\"a\": 1, \"__classname__\": \"x\"}"), s));
  EXPECT_EQ(s.getp("a")->get<double>(), 1.0);
  try {
    JSON::set_value(JSON::parse("{\"b\": 1}"), s);
    FAIL();
  } catch (const JSON::No_Property_Error& e) {
    EXPECT_STREQ(e.what(), "No property 'b'");
  }
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("{\"a\": \"x\"}"), s); }),
            "Invalid argument for parameter 'a': Property has 64 bit real type.");
  // Each level wraps the inner message and adds its own full stop, hence two at the end.
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("{\"inner\": {\"x\": \"x\"}}"), s); }),
            "Invalid argument for parameter 'inner': Invalid argument for parameter 'x': "
            "Property has 64 bit real type..");
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("{\"inner\": {\"y\": 1}}"), s); }),
            "Invalid argument for parameter 'inner': No property 'y'.");
  // Struct arrays take a list of maps into their existing members.
  OProparray<OPropstruct> pts(2);
  pts[0].emplace_back("v", OProp(0));
  pts[1].emplace_back("v", OProp(0));
  OProp arr(pts);
  JSON::set_value(JSON::parse("[{\"v\": 1}, {\"v\": 2}]"), arr);
  EXPECT_EQ(arr.get<OProparray<OPropstruct>>()[1][0].second.get<int>(), 2);
  EXPECT_EQ(error_of([&] { JSON::set_value(JSON::parse("[{\"v\": 1}, 2]"), arr); }),
            "Property has structure array type");
  // Many members go through the index: the first of a name is written.
  OPropstruct big;
  std::string text = "{";
  for (int i = 0; i < 20; ++i) {
    big.emplace_back("m" + std::to_string(i), OProp(0));
    text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  }
  // Member 20 repeats the name m3. Writing takes the first namesake, the reverse of get_value,
  // where the last one wins, so -1 has to survive.
  big.emplace_back("m3", OProp(-1));
  OProp many(big);
  JSON::set_value(JSON::parse(text + "}"), many);
  EXPECT_EQ(many.get<OPropstruct>()[3].second.get<int>(), 3);
  EXPECT_EQ(many.get<OPropstruct>()[20].second.get<int>(), -1);
}

// ---- merge and lookup -------------------------------------------------------------------------

TEST(JsonMerge, Rules) {
  // The three flags, in order, let merge add keys that the target lacks, append to lists, and
  // replace values that are already there. With none set even an equal value is refused.
  Value into = JSON::parse("{\"a\": 1}");
  EXPECT_EQ(error_of([&] { JSON::merge(JSON::parse("{\"a\": 1}"), into, false, false, false); }),
            "Cannot merge '1' into '1'.");
  JSON::merge(JSON::parse("{\"a\": 1}"), into, false, false, true);
  EXPECT_EQ(compact(into), "{\"a\":1}");
  JSON::merge(JSON::parse("{\"b\": 2}"), into, false, false, false);
  EXPECT_EQ(compact(into), "{\"a\":1}");
  JSON::merge(JSON::parse("{\"b\": 2}"), into, true, false, false);
  EXPECT_EQ(compact(into), "{\"a\":1,\"b\":2}");
  Value nested = JSON::parse("{\"a\": {\"y\": 2}}");
  JSON::merge(JSON::parse("{\"a\": {\"x\": 1}}"), nested, true, false, false);
  EXPECT_EQ(compact(nested), "{\"a\":{\"x\":1,\"y\":2}}");
  JSON::merge(Value(), nested, true, true, true);
  EXPECT_EQ(compact(nested), "{\"a\":{\"x\":1,\"y\":2}}");
  Value null;
  JSON::merge(Value(5), null, false, false, false);
  EXPECT_EQ(compact(null), "null");
  JSON::merge(Value(5), null, false, false, true);
  EXPECT_EQ(compact(null), "5");
  EXPECT_EQ(error_of([&] { JSON::merge(JSON::parse("[1]"), nested, true, true, false); }),
            "Cannot merge '[1]' into '{\"a\":{\"x\":1,\"y\":2}}'.");
  Value list = JSON::parse("[1]");
  // The second flag appends; without it a list in the target is refused like the number in the
  // first case.
  JSON::merge(JSON::parse("[2, 3]"), list, false, true, false);
  EXPECT_EQ(compact(list), "[1,2,3]");
  EXPECT_THROW(JSON::merge(JSON::parse("[2]"), list, false, false, false), std::invalid_argument);
}

TEST(JsonFindProperty, SlashPaths) {
  OProp root;
  OProparray<OPropstruct> a(3);
  for (int i = 0; i < 3; ++i) a[i].emplace_back("b", OProp(i));
  root["a"] = OProp(a);
  root["v"] = reshaped_array<double>({1, 2, 3, 4, 5, 6}, {1, 6});
  OProparray<OProp> cells{OProp(), OProp(1)};
  cells[0]["k"] = OProp(5);
  root["c"] = OProp(cells);
  root.set<OPropstruct>().emplace_back("a", OProp(99));  // a second "a": never found

  auto found = [&](const std::string& path) { return JSON::find_property(root, path); };
  EXPECT_EQ(found("a/2/b").first->get<int>(), 2);
  EXPECT_EQ(found("a/2/b").second, "");
  EXPECT_EQ(found("a/3/b").first, nullptr);
  EXPECT_EQ(found("a/x/b").first, nullptr);
  // An element of a struct array is no property, so the walk stops at the array and returns the
  // unused step as second. The same holds for an element of the double array v.
  EXPECT_EQ(found("a/2").first, root.getp("a"));
  EXPECT_EQ(found("a/2").second, "2");
  EXPECT_EQ(found("v/5").second, "5");
  EXPECT_EQ(found("v").first, root.getp("v"));
  EXPECT_EQ(found("v").second, "");
  EXPECT_EQ(found("c").second, "");
  EXPECT_EQ(found("c/0/k").first->get<int>(), 5);
  EXPECT_EQ(found("c/ 1").first->get<int>(), 1);
  EXPECT_EQ(found("c/2").first, nullptr);
  // The trailing slash does no harm after a property but asks for a member name after a structure
  // element, and none is found.
  EXPECT_EQ(found("a/").first, root.getp("a"));
  EXPECT_EQ(found("a/2/").first, nullptr);
  EXPECT_EQ(found("nothing").first, nullptr);
  EXPECT_EQ(found("").first, &root);
  OProp empty;
  EXPECT_EQ(JSON::find_property(empty, "").first, &empty);
  EXPECT_EQ(JSON::find_property(empty, "x").first, nullptr);
  EXPECT_EQ(JSON::find_property(OProp(1), "x").first, nullptr);

  // The const form finds the same and leaves shared content shared.
  const OProp copy = root;
  const auto [p, rest] = JSON::find_property(copy, "a/1/b");
  EXPECT_EQ(p->get<int>(), 1);
  // Equal content addresses show that nothing was detached, unlike with getp, whose lookups detach
  // what they step into.
  EXPECT_EQ(copy.content(), root.content());

  const JSON::No_Property_Error error("x/y");
  EXPECT_STREQ(error.what(), "No property 'x/y'");
  EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&error), nullptr);
}

// ---- JSON text ----------------------------------------------------------------------------------

TEST(PropJsonText, ExportAndImport) {
  EXPECT_EQ(velk_export_json(OProp()), "null");
  OProp tree;
  tree["name"] = OProp(OPropstring(L"probe"));
  tree["inner"]["unit"] = OProp(OPropstring(L"\u00b5m"));
  EXPECT_EQ(velk_export_json(tree),
            "{\n  \"inner\" : {\n    \"unit\" : \"\u00b5m\"\n  },\n  \"name\" : \"probe\"\n}");
  // The round trip is equal because the tree holds only structs and strings. An int would come
  // back as long, and a typed array as a cell array.
  EXPECT_TRUE(Velk::props::is_equal(velk_import_json(velk_export_json(tree)), tree));
  EXPECT_FALSE(velk_import_json("null").has_content());
  // Reading stops after the first complete value, and the text behind it is ignored.
  EXPECT_EQ(velk_import_json("[1, 2.5] trailing").get<OProparray<OProp>>()[1].get<double>(), 2.5);
  OProp cell;
  cell.set<OProp>() = OProp(1);
  tree["deep"]["cell"] = cell;
  EXPECT_EQ(error_of([&] { velk_export_json(tree); }), "Property has unsupported type");
  EXPECT_EQ(velk_export_json(OProp(OProparray<OProp>{OProp(1)})), "[\n  1\n]");
  EXPECT_THROW(velk_import_json("{\"a\": "), std::runtime_error);
}

}  // namespace

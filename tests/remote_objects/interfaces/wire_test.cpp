/*
 * Checks the conversions between C++ values and the JSON values that travel: write<T> and read<T>
 * for numbers, enumerations, strings, lists, property trees, addresses and ids. Most checks go
 * through attempt, which turns the one expected refusal into an empty optional, so that accepted
 * and refused input can be compared in the same way. Where the transport matters, a value is
 * dumped to text and parsed again before it is read, because the text does not keep the Number
 * kind. Composite values are read completely or refused completely.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VelkIo/json/reader.hpp"
#include "VelkIo/props/xml.hpp"
#include "remote_objects/interfaces/application.hpp"
#include "remote_objects/interfaces/device.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "support/error_text.hpp"
#include "support/special_values.hpp"

namespace {

using JSON::Array;
using JSON::Number;
using JSON::Object;
using Remote::wire::read;
using Remote::wire::write;
using test_support::error_of;

using test_support::inf;
using test_support::nan;
// Above 2^53 neighbouring integers no longer all have a double of their own; 2^63 is the first
// value too large for a signed 64-bit integer.
constexpr unsigned long long two53 = 1ULL << 53;
constexpr unsigned long long two63 = 1ULL << 63;

// The reading as an optional: empty when the reader refuses with the exact refusal.
template <class T>
std::optional<T> attempt(JSON::Value const& value) {
  try {
    // read may return a reference into value, as it does for strings, so the result is copied into
    // a T of its own. An exception of another type is not caught here and fails the test.
    return T(read<T>(value));
  } catch (std::bad_variant_access const& e) {
    EXPECT_STREQ(e.what(), "bad variant access");
    return std::nullopt;
  }
}

// An enumeration reading as its integer.
template <class I, class E>
std::optional<I> integer(std::optional<E> e) {
  // A refusal stays empty instead of becoming 0, so it cannot be mistaken for an enumerator.
  if (!e) return std::nullopt;
  return static_cast<I>(*e);
}

// Equal doubles, NaN matching NaN and the sign of zero counting.
bool same(std::optional<double> got, std::optional<double> want) {
  if (got.has_value() != want.has_value()) return false;
  if (!got) return true;
  // A wanted NaN is matched only by a NaN with a clear sign bit, whatever the sign of the wanted
  // one. The last line compares signs because 0.0 == -0.0 is true.
  if (std::isnan(*want)) return std::isnan(*got) && !std::signbit(*got);
  return *got == *want && std::signbit(*got) == std::signbit(*want);
}

// One value read by the four number readings: int (int and the signed enumerations), the
// unsigned 32-bit reading (unsigned enumerations), unsigned long, double.
TEST(Wire, NumberReadingsAcrossEveryKind) {
  using U = unsigned long long;
  const struct {
    JSON::Value value;
    // Empty means refused. The value decides, not the kind of Number: 5LL, 5ULL and 5.0 all read
    // as 5, while 5.5 is refused. 2147483647 is the last value taken and 2147483648 is refused,
    // with no wrapping.
    std::optional<long long> as_int;
    // Negative values are refused, but -0.0 reads as 0. The upper end is 4294967295, given as an
    // integer or as a double.
    std::optional<U> as_u32;
    // Whole doubles are taken up to the last one below 2^64, which is 18446744073709549568 (2^64 -
    // 2048); 2^64 itself is refused.
    std::optional<U> as_u64;
    // An integer without an exact double is refused instead of rounded: 2^53 + 1 is empty here,
    // while the powers 2^53 and 2^63 are exact. Of the strings, only "NaN", "Infinity" and
    // "-Infinity" are taken, with no other case, sign or surrounding space.
    std::optional<double> as_double;
  } cases[] = {
      {Number(5LL), 5, 5u, 5u, 5.0},
      {Number(5ULL), 5, 5u, 5u, 5.0},
      {Number(5.0), 5, 5u, 5u, 5.0},
      {Number(5.5), {}, {}, {}, 5.5},
      {Number(-1LL), -1, {}, {}, -1.0},
      {Number(-0.0), 0, 0u, 0u, -0.0},
      {Number(2147483647LL), 2147483647, 2147483647u, 2147483647u, 2147483647.0},
      {Number(2147483648ULL), {}, 2147483648u, 2147483648u, 2147483648.0},
      {Number(2147483648.0), {}, 2147483648u, 2147483648u, 2147483648.0},
      {Number(-2147483648LL), -2147483648LL, {}, {}, -2147483648.0},
      {Number(-2147483648.0), -2147483648LL, {}, {}, -2147483648.0},
      {Number(-2147483649LL), {}, {}, {}, -2147483649.0},
      {Number(4294967295ULL), {}, 4294967295u, 4294967295u, 4294967295.0},
      {Number(4294967295.0), {}, 4294967295u, 4294967295u, 4294967295.0},
      {Number(4294967296ULL), {}, {}, 4294967296u, 4294967296.0},
      {Number(4294967296.0), {}, {}, 4294967296u, 4294967296.0},
      {Number(two53), {}, {}, two53, 9007199254740992.0},
      {Number(two53 + 1), {}, {}, two53 + 1, {}},
      {Number(two53 - 1), {}, {}, two53 - 1, 9007199254740991.0},
      {Number(-static_cast<long long>(two53) - 1), {}, {}, {}, {}},
      {Number(two63), {}, {}, two63, 9223372036854775808.0},
      {Number(18446744073709551615ULL), {}, {}, 18446744073709551615ULL, {}},
      {Number(1e19), {}, {}, 10000000000000000000ULL, 1e19},
      {Number(18446744073709549568.0), {}, {}, 18446744073709549568ULL, 18446744073709549568.0},
      {Number(18446744073709551616.0), {}, {}, {}, 18446744073709551616.0},  // 2^64
      {Number(inf), {}, {}, {}, inf},  // a double Number is taken as it is
      {JSON::Value("NaN"), {}, {}, {}, nan},
      {JSON::Value("Infinity"), {}, {}, {}, inf},
      {JSON::Value("-Infinity"), {}, {}, {}, -inf},
      {JSON::Value("nan"), {}, {}, {}, {}},
      {JSON::Value("inf"), {}, {}, {}, {}},
      {JSON::Value("+Infinity"), {}, {}, {}, {}},
      {JSON::Value(" NaN"), {}, {}, {}, {}},
      {JSON::Value("NaN "), {}, {}, {}, {}},
      {JSON::Value("3"), {}, {}, {}, {}},
      {JSON::Value(true), {}, {}, {}, {}},
      {JSON::Value(), {}, {}, {}, {}},
      {JSON::Value(Array{3}), {}, {}, {}, {}},
      {JSON::Value(Object{{"a", 3}}), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(JSON::dump(c.value));
    EXPECT_EQ(attempt<int>(c.value), c.as_int);
    // Enumerations share the columns of their integer: HookAction reads with the range of int,
    // Folder::id and Type with that of an unsigned 32-bit number.
    EXPECT_EQ(integer<long long>(attempt<Remote::HookAction>(c.value)), c.as_int);
    EXPECT_EQ(integer<U>(attempt<Remote::Folder::id>(c.value)), c.as_u32);
    EXPECT_EQ(integer<U>(attempt<Remote::Type>(c.value)), c.as_u32);
    // Both types share one column that goes up to 2^64 - 1, so the test counts on unsigned long
    // and std::size_t having 64 bits.
    EXPECT_EQ(attempt<unsigned long>(c.value), c.as_u64);
    EXPECT_EQ(attempt<std::size_t>(c.value), c.as_u64);
    EXPECT_TRUE(same(attempt<double>(c.value), c.as_double));
  }
}

// Writers choose the Number kind by type; the text drops it, and readers take it back.
TEST(Wire, WritersAndTheirTextRoundTrip) {
  double negative_nan;
  const std::uint64_t bits = 0xfff8000000000123ULL;  // negative, with a payload
  // Copying the bytes sets the exact bit pattern, sign and payload included. The writer drops
  // both: the text is plain "NaN".
  std::memcpy(&negative_nan, &bits, sizeof bits);
  const struct {
    JSON::Value written;
    int kind;  // Number kind (0 double, 1 signed, 2 unsigned), or -1 for another value
    // JSON has no number for NaN or the infinities, so they are written as strings, inside lists
    // as well: 1.5, -inf, nan becomes [1.5,"-Infinity","NaN"]. That is why their kind is -1. A
    // double without a fraction loses its point: 2.0 gives "2", the same as an integer.
    const char* text;
  } cases[] = {
      {write(5), 1, "5"},
      {write(-5), 1, "-5"},
      {write(5ul), 2, "5"},
      {write(Remote::PowerStatus::Unavailable), 1, "3"},
      {write(Remote::HookAction(-1)), 1, "-1"},
      {write(Remote::Folder::TrevixData), 2, "20"},
      {write(Remote::Type(0xffffffffu)), 2, "4294967295"},
      {write(Remote::Complex64), 2, "1073741952"},
      {write(2.0), 0, "2"},
      {write(-0.0), 0, "-0"},
      {write(0.1), 0, "0.1"},
      {write(nan), -1, "\"NaN\""},
      {write(negative_nan), -1, "\"NaN\""},
      {write(inf), -1, "\"Infinity\""},
      {write(-inf), -1, "\"-Infinity\""},
      {write(true), -1, "true"},
      {write(std::string("a\"b")), -1, "\"a\\\"b\""},
      {write(Remote::Key(-3, "x")), -1, "[-3,\"x\"]"},
      {write(std::vector<double>{1.5, -inf, nan}), -1, "[1.5,\"-Infinity\",\"NaN\"]"},
      {write(std::vector<Remote::XYPosition>{{1, 2}, {3, inf}}), -1, "[[1,2],[3,\"Infinity\"]]"},
      {write(Velk::Array::Region{{0, 10}, {20, 5}}), -1, "[[0,10],[20,5]]"},
      {write(std::vector<std::size_t>{}), -1, "[]"},
      {write(std::vector<std::string>{"b", "a"}), -1, "[\"b\",\"a\"]"},
      {write(JSON::Value(Object{{"k", JSON::Value()}})), -1, "{\"k\":null}"},
      {write(Array{1, "NaN"}), -1, "[1,\"NaN\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // get_if gives null for a value that is no Number, which the next line turns into -1;
    // otherwise the variant index is the kind.
    auto* number = std::get_if<Number>(&c.written);
    EXPECT_EQ(number ? static_cast<int>(number->index()) : -1, c.kind);
    EXPECT_EQ(JSON::dump(c.written), c.text);
  }

  // What arrives is read back to the value that was written.
  auto arrive = [](JSON::Value const& v) { return JSON::parse(JSON::dump(v)); };
  EXPECT_EQ(read<int>(arrive(write(5))), 5);
  EXPECT_EQ(read<int>(arrive(write(-5))), -5);
  // The largest 64-bit value would not survive a detour through double, so the parser has to keep
  // it as an integer.
  EXPECT_EQ(read<unsigned long>(arrive(write(18446744073709551615ul))), 18446744073709551615ul);
  EXPECT_EQ(read<Remote::HookAction>(arrive(write(Remote::HookAction::Reset))), Remote::HookAction::Reset);
  EXPECT_TRUE(same(read<double>(arrive(write(2.0))), 2.0));
  EXPECT_TRUE(same(read<double>(arrive(write(-0.0))), 0.0));  // -0 arrives as the integer 0
  EXPECT_TRUE(same(read<double>(arrive(write(negative_nan))), nan));
  EXPECT_TRUE(same(read<double>(arrive(write(-inf))), -inf));
  EXPECT_TRUE(same(read<double>(arrive(write(0.1))), 0.1));
  const std::vector<Remote::XYPosition> positions{{1, 2}, {-0.5, inf}};
  EXPECT_EQ(read<std::vector<Remote::XYPosition>>(arrive(write(positions))), positions);
  const Velk::Array::Region region{{0, 10}, {two63, 5}};
  EXPECT_EQ(read<Velk::Array::Region>(arrive(write(region))), region);
}

TEST(Wire, ScalarReadersTakeOnlyTheirKind) {
  // An optional holding false differs from an empty one, so this tells a value that was read from
  // a refusal. The same goes for the empty string below.
  EXPECT_EQ(attempt<bool>(JSON::Value(false)), false);
  EXPECT_EQ(attempt<bool>(JSON::Value(1)), std::nullopt);
  EXPECT_EQ(attempt<bool>(JSON::Value("true")), std::nullopt);
  EXPECT_EQ(attempt<std::string>(JSON::Value("")), "");
  EXPECT_EQ(attempt<std::string>(JSON::Value(7)), std::nullopt);
  EXPECT_EQ(attempt<std::string>(JSON::Value()), std::nullopt);
  EXPECT_EQ(attempt<Array>(JSON::Value(Object{})), std::nullopt);
  EXPECT_EQ(attempt<Array>(JSON::Value()), std::nullopt);

  // A JSON value passes as it is, and reading refers into the parameters without a copy.
  const JSON::Value params(Array{"text", JSON::Value(), Object{{"a", Array{}}}});
  // Equal addresses show that read hands back the element itself. The parameters must therefore
  // outlive what was read from them.
  for (auto const& element : std::get<Array>(params)) EXPECT_EQ(&read<JSON::Value>(element), &element);
  EXPECT_EQ(&read<std::string>(std::get<Array>(params).front()), &std::get<std::string>(std::get<Array>(params).front()));
  // take serves a temporary: it returns the moved content as a value, where a reference from read
  // would dangle once the temporary is gone.
  EXPECT_EQ(Remote::wire::take<std::string>(JSON::Value("moved")), "moved");
  EXPECT_THROW(Remote::wire::take<Array>(JSON::Value(3)), std::bad_variant_access);
}

TEST(Wire, CompositeReadersRefuseTheWholeValue) {
  using Key = Remote::Key;
  using Positions = std::vector<Remote::XYPosition>;
  auto parse = [](const char* text) { return JSON::parse(text); };

  EXPECT_EQ(attempt<Key>(parse(R"([3, "a"])")), Key(3, "a"));
  EXPECT_EQ(attempt<Key>(parse(R"([3.0, "a"])")), Key(3, "a"));
  // The order and the count of two are both fixed, the number must fit an int (2147483648 is one
  // too many), and an object with the keys "0" and "1" does not pass for a list.
  for (const char* refused : {R"(["a", 3])", R"([3])", R"([3, "a", "b"])", R"([2147483648, "a"])",
                              R"({"0": 3, "1": "a"})", R"([])", "null"})
    EXPECT_EQ(attempt<Key>(parse(refused)), std::nullopt) << refused;

  EXPECT_EQ(attempt<Positions>(parse(R"([[1, 2], [3, "Infinity"]])")), (Positions{{1, 2}, {3, inf}}));
  for (const char* refused : {R"([[1, 2, 3]])", R"([[1]])", R"([[1, 2], 3])", R"([[1, "x"]])", R"({})"})
    EXPECT_EQ(attempt<Positions>(parse(refused)), std::nullopt) << refused;

  EXPECT_EQ(attempt<Velk::Array::Region>(parse("[[0, 10], [20, 5]]")),
            (Velk::Array::Region{{0, 10}, {20, 5}}));
  // One negative number refuses the region, although the first pair is good.
  EXPECT_EQ(attempt<Velk::Array::Region>(parse("[[0, 10], [-1, 5]]")), std::nullopt);

  EXPECT_EQ(attempt<std::vector<double>>(parse("[]")), std::vector<double>{});
  EXPECT_EQ(attempt<std::vector<double>>(parse(R"([1.5, "x"])")), std::nullopt);
  EXPECT_EQ(attempt<std::vector<double>>(parse(R"([1.5, "nan"])")), std::nullopt);
  // A whole double such as 2.0 may stand among integers, and the last element is the largest
  // 64-bit value.
  EXPECT_EQ(attempt<std::vector<std::size_t>>(parse("[1, 2.0, 18446744073709551615]")),
            (std::vector<std::size_t>{1, 2, 18446744073709551615ul}));
  EXPECT_EQ(attempt<std::vector<std::size_t>>(parse("[1, -1]")), std::nullopt);
  EXPECT_EQ(attempt<std::vector<std::string>>(parse(R"(["a", "a"])")),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(attempt<std::vector<std::string>>(parse(R"(["a", 1])")), std::nullopt);
  EXPECT_EQ(attempt<std::vector<std::string>>(parse(R"("a")")), std::nullopt);
}

TEST(Wire, DevicesTravelAsAnOrderedListOfPairs) {
  using Devices = Remote::Devices;
  const auto value = JSON::parse(R"([["a", "1"], ["a", "2"], ["0", "3"]])");
  const auto devices = read<Devices>(value);
  // Copied into a vector so that the iteration order itself is compared. Keys come out sorted, and
  // equal keys keep their order of arrival: "0" moves to the front, while "a" stays 1, then 2. The
  // list of pairs is what lets a key occur twice.
  const std::vector<std::pair<std::string, std::string>> in_order(devices.begin(), devices.end());
  EXPECT_EQ(in_order, (std::vector<std::pair<std::string, std::string>>{{"0", "3"}, {"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(JSON::dump(write(devices)), R"([["0","3"],["a","1"],["a","2"]])");
  EXPECT_EQ(attempt<Devices>(JSON::parse("[]")), Devices{});
  EXPECT_EQ(JSON::dump(write(Devices{})), "[]");

  for (const char* refused : {R"({"a": "1"})", R"([["a", 1]])", R"([["a"]])", R"([["a", "1", "2"]])",
                              R"([["a", "1"], "b"])", R"("a")", "null"})
    EXPECT_EQ(attempt<Devices>(JSON::parse(refused)), std::nullopt) << refused;
}

TEST(Wire, PropertyTreesTravelAsPropertyXml) {
  OProp tree(2.5);
  const JSON::Value written = write(tree);
  ASSERT_TRUE(std::holds_alternative<std::string>(written));
  // The exact text counts, down to the newline after the closing tag.
  EXPECT_EQ(std::get<std::string>(written),
            R"(<root idx="1" type="double" size="1 1" oprop_version="1">2.5</root>)" "\n");
  EXPECT_EQ(read<OProp>(written), tree);
  // The reader also takes the text that velk_export_xml produces with velk_xml_document and yields
  // the same tree.
  EXPECT_EQ(read<OProp>(JSON::Value(velk_export_xml(tree, velk_xml_document))), tree);

  for (const JSON::Value& refused : {JSON::Value(), JSON::Value(3), JSON::Value(Array{"<root/>"})})
    EXPECT_EQ(attempt<OProp>(refused), std::nullopt);
  // Text that is no property XML is the reader's own error, never a parameter mismatch.
  for (const char* text : {"", "<", "<a/>", R"(<root oprop_version="2"/>)"}) {
    SCOPED_TRACE(text);
    bool mismatch = false, other = false;
    try {
      read<OProp>(JSON::Value(text));
    } catch (std::bad_variant_access const&) {
      // std::bad_variant_access derives from std::exception, so this handler has to come first, or
      // a mismatch would be counted as the reader's own error. If nothing is thrown, both flags
      // stay false and the check of other fails.
      mismatch = true;
    } catch (std::exception const&) {
      other = true;
    }
    EXPECT_FALSE(mismatch);
    EXPECT_TRUE(other);
  }
  EXPECT_EQ(error_of([] { read<OProp>(JSON::Value(R"(<root oprop_version="2"/>)")); }),
            "Xml input of newer version than library.");
}

TEST(Wire, AddressesAndIdsAreUnsignedNumbers) {
  Remote::Device::Slot observer;
  const JSON::Value address = write(&observer);
  // Index 2 is the unsigned kind, so an address with its top bit set does not turn negative.
  EXPECT_EQ(std::get<Number>(address).index(), 2u);
  // The pointer comes back unchanged from the text. An address read this way has a meaning only in
  // the process that wrote it.
  EXPECT_EQ(read<Remote::Device::Slot*>(JSON::parse(JSON::dump(address))), &observer);
  EXPECT_EQ(JSON::dump(write(static_cast<Remote::Application::Is_Running const*>(nullptr))), "0");
  EXPECT_EQ(attempt<Remote::Device::Slot*>(JSON::Value(-1)), std::nullopt);

  EXPECT_EQ(JSON::dump(Remote::wire::write_id(18446744073709551615ul)), "18446744073709551615");
  // Ids follow the unsigned 64-bit reading: a whole double is taken, while a negative number, a
  // fraction and a string of digits are refused.
  EXPECT_EQ(Remote::wire::read_id(JSON::Value(7.0)), 7u);
  for (const JSON::Value& refused : {JSON::Value(), JSON::Value(-1), JSON::Value(0.5), JSON::Value("7")})
    EXPECT_THROW(Remote::wire::read_id(refused), std::bad_variant_access);
}

TEST(Wire, ElementsChecksTheCountBeforeTakingAny) {
  const auto params = JSON::parse(R"([0, "a", 2])");
  // The result holds pointers to the elements, not copies, so params has to stay alive while they
  // are used.
  const auto three = Remote::wire::elements<3>(params);
  EXPECT_EQ(*three[1], JSON::Value("a"));
  EXPECT_EQ(*three[2], JSON::Value(2));
  // The count must match exactly: a list of three is refused for two as well as for four, so
  // surplus parameters are not dropped silently.
  EXPECT_THROW(Remote::wire::elements<2>(params), std::bad_variant_access);
  EXPECT_THROW(Remote::wire::elements<4>(params), std::bad_variant_access);
  // An object is refused even though it has one member and one element was asked for.
  EXPECT_THROW(Remote::wire::elements<1>(JSON::parse(R"({"0": 0})")), std::bad_variant_access);
  EXPECT_EQ(Remote::wire::elements<0>(JSON::parse("[]")).size(), 0u);
}

}  // namespace

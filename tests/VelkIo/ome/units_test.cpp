// Units, quantities and the typed reads and writes of the member kinds: unit factors,
// unit tables, quantity attributes, native values of attributes and text children.
#include "VelkIo/ome/units.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using OME::Frequency;
using OME::Length;
using OME::Quantity;
using OME::Time;
using ome_test::document;
using ome_test::ome_attribute;

using ome_test::nan;
// Optional doubles compare bit for bit (the factors carry the rounding of their divisions),
// NaN equal to NaN.
using ome_test::expect_identical;

// The factor turns a value in the second unit into one in the first: the pair second, hour gives
// 3600, so 2 h times 3600 is 7200 s. Results such as 999999999.9999999 are the exact outcome of
// the floating-point division and must not be rounded to 1e9. Pixel and reference frame have no
// factor, not even pixel to pixel.
TEST(OmeUnits, FactorsAreDivisionsOfTheCodes) {
  const struct {
    std::optional<double> factor, expected;
  } cases[] = {
      {OME::get_factor_to(Length::meter, Length::nanometer), 1e-9},
      {OME::get_factor_to(Length::nanometer, Length::meter), 999999999.9999999},
      {OME::get_factor_to(Length::micrometer, Length::millimeter), 1000.0000000000001},
      {OME::get_factor_to(Length::pixel, Length::meter), std::nullopt},
      {OME::get_factor_to(Length::meter, Length::pixel), std::nullopt},
      {OME::get_factor_to(Length::pixel, Length::pixel), std::nullopt},
      {OME::get_factor_to(Length::reference_frame, Length::meter), std::nullopt},
      {OME::get_factor_to(Time::second, Time::hour), 3600.0},
      {OME::get_factor_to(Time::minute, Time::second), 0.016666666666666666},
      {OME::get_factor_to(Frequency::hertz, Frequency::megahertz), 1e6},
  };
  for (const auto& c : cases) expect_identical(c.factor, c.expected);
}

// Zero needs no factor, so 0 pixel gives 0.0 while 3 pixel gives none. NaN in a convertible unit
// stays NaN, which differs from none. 500 nm gives 5.000000000000001e-07 because the rounding of
// the factor carries into the product.
TEST(OmeUnits, ValuesInTheCoherentUnit) {
  const struct {
    std::optional<double> value, expected;
  } cases[] = {
      {Quantity<Length>{500, Length::nanometer}.value_in_coherent_SI(), 5.000000000000001e-07},
      {Quantity<Length>{0, Length::pixel}.value_in_coherent_SI(), 0.0},
      {Quantity<Length>{3, Length::pixel}.value_in_coherent_SI(), std::nullopt},
      {Quantity<Length>{2, Length::reference_frame}.value_in_coherent_SI(), std::nullopt},
      {Quantity<Time>{nan, Time::millisecond}.value_in_coherent_SI(), nan},
      {Quantity<Time>{1.5, Time::day}.value_in_coherent_SI(), 129600.0},
      {Quantity<Length>{1e-18, Length::exameter}.value_in_coherent_SI(), 1.0},
      {Quantity<Frequency>{7, Frequency::hertz}.value_in_coherent_SI(), 7.0},
  };
  for (const auto& c : cases) expect_identical(c.value, c.expected);
}

using Lengths = JSON::String_Cast<Length, 0>;
using Times = JSON::String_Cast<Time, 0>;
using Frequencies = JSON::String_Cast<Frequency, 0>;

// The symbols are compared as UTF-8 bytes. MICRO SIGN (C2 B5) and Greek mu (CE BC) look alike, but
// just the first is in the table. Looking up an unknown text gives none, whereas asking for the
// text of a code outside the table throws.
TEST(OmeUnits, TablesHoldTheSchemaSymbols) {
  EXPECT_EQ(Lengths::map().text_of.size(), 19u);
  EXPECT_EQ(Times::map().text_of.size(), 20u);
  EXPECT_EQ(Frequencies::map().text_of.size(), 17u);
  EXPECT_EQ(Lengths::from(Length::micrometer), "\xC2\xB5m");  // MICRO SIGN
  EXPECT_EQ(Lengths::from(Length::reference_frame), "reference frame");
  EXPECT_EQ(Times::from(Time::decasecond), "das");
  EXPECT_EQ(Frequencies::from(Frequency::attohertz), "aHz");
  EXPECT_EQ(Times::to_if("min"), Time::minute);
  EXPECT_EQ(Lengths::to_if("\xCE\xBCm"), std::nullopt);  // Greek mu
  EXPECT_EQ(Lengths::to_if("\xC3\x85"), std::nullopt);   // ångström
  EXPECT_THROW(Lengths::from(static_cast<Length>(7)), std::out_of_range);
}

// A quantity bound to the OME element's attributes "V" and "U".
template <class Q>
struct Bound {
  // The root has to be declared before the quantity: members are initialized in declaration order,
  // and the quantity binds to the root's OME element. The attribute texts passed in begin with a
  // blank, which separates them from what precedes them in the tag.
  explicit Bound(const std::string& attributes) : root(document("", attributes)) {}
  OME::Root root;
  Q quantity{root.ome(), "V", "U"};
};

using Wavelength = OME::Quantity_Attributes<Length, JSON::Number, Length::nanometer>;
using Rate = OME::Quantity_Attributes<Frequency>;
using Size = OME::Quantity_Attributes<Length, double>;

// Each case picks its quantity type through a lambda without captures, which converts to the plain
// function pointer in the table. The default unit stands in for a missing unit attribute but not
// for an unknown symbol: 488 without a unit reads as nanometers, while 488 with an unlisted symbol
// reads as none. A unit without a number also gives none.
TEST(OmeQuantityAttributes, ReadInTheCoherentUnit) {
  const struct {
    std::optional<double> (*read)(const std::string&);
    std::string attributes;
    std::optional<double> expected;
  } cases[] = {
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( V="488" U="nm")", 4.88e-07},
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( V="488")", 4.88e-07},  // the default unit
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       " V=\"488\" U=\"\xC3\x85\"", std::nullopt},  // a schema symbol the table lacks
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( U="nm")", std::nullopt},
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( V="500" U="nm")", 5.000000000000001e-07},
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( V="0" U="pixel")", 0.0},
      {[](const std::string& a) { return Bound<Wavelength>(a).quantity.read(); },
       R"( V="5" U="pixel")", std::nullopt},
      {[](const std::string& a) { return Bound<Rate>(a).quantity.read(); },
       R"( V="80" U="MHz")", 8e7},
      {[](const std::string& a) { return Bound<Rate>(a).quantity.read(); },
       " V=\"80\" U=\"\xC2\xB5Hz\"", 7.999999999999999e-05},
      {[](const std::string& a) { return Bound<Rate>(a).quantity.read(); },
       " V=\"80\" U=\"\xCE\xBCHz\"", std::nullopt},
      {[](const std::string& a) { return Bound<Rate>(a).quantity.read(); },
       R"( V="80")", std::nullopt},  // no default unit
      {[](const std::string& a) { return Bound<Size>(a).quantity.read(); },
       " V=\"NaN\" U=\"\xC2\xB5m\"", nan},
      {[](const std::string& a) { return Bound<Size>(a).quantity.read(); },
       R"( V="-Infinity" U="m")", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The bound document lives just for the duration of the call, so the read has to hand back a
    // value and not something that points into the tree.
    expect_identical(c.read(c.attributes), c.expected);
  }
}

// Follows one quantity through successful and refused writes. Number and unit must change
// together, since a new number beside an old unit would be a different length.
TEST(OmeQuantityAttributes, WriteNumberThenUnit) {
  Bound<Wavelength> bound("");
  bound.quantity.write({1.5, Length::micrometer});
  EXPECT_EQ(ome_attribute(bound.root, "V"), Value(1.5));
  EXPECT_EQ(ome_attribute(bound.root, "U"), Value("\xC2\xB5m"));
  // Leaves 2 nm stored, the state that the refused writes below must preserve.
  bound.quantity.write({2, Length::nanometer});  // the default unit is written too
  EXPECT_EQ(ome_attribute(bound.root, "U"), Value("nm"));

  // JSON::Number takes finite values only. The refused writes use meters, so an unchanged "nm"
  // shows that the unit was not written ahead of the failing number.
  for (double refused : {nan, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(test_support::error_of([&] { bound.quantity.write({refused, Length::meter}); }),
              "bad variant access");
    EXPECT_EQ(ome_attribute(bound.root, "V"), Value(2.0));
    EXPECT_EQ(ome_attribute(bound.root, "U"), Value("nm"));
  }
  // A unit without symbol fails before anything is written: the number stays in the
  // unit it was given in.
  EXPECT_THROW(bound.quantity.write({3, static_cast<Length>(7)}), std::out_of_range);
  // Had the number gone in before the symbol lookup failed, the attributes would now read 3 nm, a
  // length nobody asked for.
  EXPECT_EQ(ome_attribute(bound.root, "V"), Value(2.0));
  EXPECT_EQ(ome_attribute(bound.root, "U"), Value("nm"));
  // read_quantity reports the unit as stored, whereas read converts to the coherent unit.
  EXPECT_EQ(bound.quantity.read_quantity()->unit, Length::nanometer);
}

// The order of the enumerators matters: the range from light to other used below takes in dark as
// well and leaves out glowing, which comes after other. A new enumerator placed between them would
// become part of that range.
enum class Shade : unsigned char { light, dark, other, glowing };

}  // namespace

// A specialization of a JSON template cannot be declared inside the unnamed namespace, so that
// namespace is closed here and opened again afterwards. The specialization must also come before
// the first use that would instantiate the template for Shade.
template <>
struct JSON::String_Cast<Shade, 0> : JSON::Enum_Strings<Shade> {
  // A local static is built on the first call, so the table does not depend on the initialization
  // order of other globals.
  static const Table& map() {
    static const Table table{{Shade::light, "Light"},
                             {Shade::dark, "Dark"},
                             {Shade::other, "Other"},
                             {Shade::glowing, "Glowing"}};
    return table;
  }
};

namespace {

// One element carries an attribute for each value kind. Reads of text give a pointer, null when
// there is none, while numbers and enumerations give an optional.
TEST(OmeAttributes, NativeValues) {
  OME::Root root(document(
      "", R"( N="2.5" I="-3" B="true" T="text" E="Dark" F="Fuzzy" L="Infinity" X="1")"));
  auto& ome = root.ome();
  EXPECT_EQ(OME::Document<JSON::Number>(ome, "N").read(), 2.5);
  EXPECT_EQ(OME::Document<long long>(ome, "I").read(), -3);
  EXPECT_EQ(OME::Document<JSON::Boolean>(ome, "B").read(), true);
  EXPECT_EQ(*OME::Document<std::string>(ome, "T").read(), "text");
  EXPECT_EQ((OME::Document<std::string, JSON::Enum<Shade>>(ome, "E").read()), Shade::dark);
  EXPECT_TRUE(std::isinf(*OME::Document<double>(ome, "L").read()));

  // Absent: none, null, or the default.
  EXPECT_EQ(OME::Document<JSON::Number>(ome, "Absent").read(), std::nullopt);
  EXPECT_EQ(OME::Document<std::string>(ome, "Absent").read(), nullptr);
  // With a default in the type, an absent attribute reads as that default, so callers cannot tell
  // it from a stored value of the same content.
  EXPECT_EQ((OME::Document<JSON::Boolean, JSON::Default<false>>(ome, "Absent").read()), false);
  EXPECT_EQ((OME::Document<std::string, JSON::Enum<Shade>, JSON::Default<Shade::other>>(ome,
                                                                                        "Absent")
                 .read()),
            Shade::other);

  // Stored values of another kind, and texts outside the table, are refused.
  EXPECT_THROW((OME::Document<std::string, JSON::Enum<Shade>>(ome, "F").read()),
               std::bad_variant_access);
  // The two mismatches behave differently: text where a number is expected throws, but a number
  // where text is expected reads as null.
  EXPECT_THROW(OME::Document<JSON::Number>(ome, "T").read(), std::bad_variant_access);
  EXPECT_EQ(OME::Document<std::string>(ome, "N").read(), nullptr);  // a number is no text
}

// A refused write must leave the attribute as it was, whether it held a value before (S keeps
// "Other") or did not exist (N stays absent).
TEST(OmeAttributes, WritesGoThroughTheAttributeKind) {
  OME::Root root(document(""));
  auto& ome = root.ome();
  OME::Document<std::string, JSON::Enum_Range<Shade, Shade::light, Shade::other>> limited(ome,
                                                                                         "S");
  // The upper end of the range is inclusive, so other is still accepted.
  limited.write(Shade::other);
  EXPECT_EQ(ome_attribute(root, "S"), Value("Other"));
  // Two separate checks refuse a value: glowing has a text in the table but lies outside the
  // attribute's range, while code 9 has no text at all. The exception types differ accordingly.
  EXPECT_THROW(limited.write(Shade::glowing), std::bad_variant_access);  // outside the range
  EXPECT_THROW(limited.write(static_cast<Shade>(9)), std::out_of_range);  // outside the table
  EXPECT_EQ(ome_attribute(root, "S"), Value("Other"));

  OME::Document<JSON::Number> number(ome, "N");
  // JSON::Number cannot hold NaN, while an attribute of type double stores it as the text "NaN".
  EXPECT_THROW(number.write(nan), std::bad_variant_access);
  EXPECT_FALSE(number.has_value());
  OME::Document<double> floating(ome, "D");
  floating.write(nan);
  EXPECT_EQ(ome_attribute(root, "D"), Value("NaN"));
  OME::Document<std::string> text(ome, "T");
  text.write("words");
  OME::Document<JSON::Boolean> flag(ome, "B");
  flag.write(false);
  EXPECT_EQ(ome_attribute(root, "T"), Value("words"));
  EXPECT_EQ(ome_attribute(root, "B"), Value(false));
}

// An element without text reads as null, just like an element that is not there. Text that looks
// like JSON stays plain text until read_json parses it.
TEST(OmeTextChild, TextJsonAndTime) {
  OME::Root root(document(R"(<Note>{"a":[1,2]}</Note><Empty/>)"));
  auto& content = root.ome().content;
  OME::Text_Child note(content, "Note");
  OME::Text_Child empty(content, "Empty");
  OME::Text_Child absent(content, "Absent");
  EXPECT_EQ(*note.read(), R"({"a":[1,2]})");
  EXPECT_EQ(note.read_json(), JSON::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(empty.read(), nullptr);
  EXPECT_EQ(absent.read_json(), Value());
  EXPECT_EQ(absent.read_time(), std::nullopt);

  // Before this write the child is absent and read_json gives a null value. Afterwards it exists
  // with the text "null", so read can tell the two states apart although read_json cannot.
  absent.write_json(Value());
  EXPECT_EQ(*absent.read(), "null");
  // The nine digits below the second, 123456789, run down to single nanoseconds, so a loss of
  // precision in the written text would make the comparison fail.
  const JSON::Time_Point instant{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  empty.write_time(instant);
  EXPECT_EQ(empty.read_time(), instant);
  note.write("plain");
  // Text that is no time reads as none, but text that is no JSON throws, so callers of read_json
  // must be ready for an exception.
  EXPECT_EQ(note.read_time(), std::nullopt);
  EXPECT_THROW(note.read_json(), std::exception);
}

}  // namespace

namespace {

// Covers both directions of assignment: from a present element into an empty place, and from an
// absent element over a present one.
TEST(OmeRawElement, CopiesTakeTheWholeElement) {
  OME::Root root(document(R"(<A><Raw IFD="3"><UUID>u</UUID></Raw></A><B/><C/>)"));
  auto& content = root.ome().content;
  // The lists come first because the raw elements below bind to the content of their first
  // entries; B and C begin without any child.
  OME::Array_of<OME::Element<OME::Object_of_Documents>> a(content, "A"), b(content, "B"),
      c(content, "C");
  OME::One_of<OME::Raw_Element> from(a.front().content, "Raw"), to(b.front().content, "Raw"),
      none(c.front().content, "Raw");
  // The copy takes the attribute and the nested child along and creates Raw in B, where there was
  // none. The source stays in A, as the full text below shows.
  to = from;
  EXPECT_EQ(root.XML(), ome_test::declaration +
                            R"(<OME xmlns="urn:test"><A><Raw IFD="3"><UUID>u</UUID></Raw></A>)"
                            R"(<B><Raw IFD="3"><UUID>u</UUID></Raw></B><C/></OME>)");
  // Assigning an absent element removes the target's element instead of leaving an empty Raw
  // behind. An element without content is written in the short form, as "<C/>" above, so the
  // missing "<A>" shows that A has lost its child.
  from = none;
  EXPECT_FALSE(from.has_value());
  EXPECT_EQ(root.XML().find("<A>"), std::string::npos);
}

}  // namespace

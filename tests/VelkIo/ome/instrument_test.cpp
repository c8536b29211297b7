// Instruments and their parts: the microscope, the pinhole of the instrument extension,
// lasers, detectors and objectives with the types and media routed into their extensions,
// filters with their transmittance ranges, lookups by ID, and the deep copy of a whole
// instrument.
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using OME::Frequency;
using OME::Length;
using OME::Time;

using ome_test::inf;

using ome_test::written;

// Puts `inner` inside the one instrument and `more` after it as a sibling, which is where the
// annotations belong. Some tests declare a local variable of the same name, which hides this
// function from that point on.
std::string instrument(const std::string& inner, const std::string& more = "") {
  return document(R"(<Instrument ID="Instrument:1">)" + inner + "</Instrument>" + more);
}

using ome_test::annotations;

// An XMLAnnotation with the namespace `name_space` whose "extension" holds `inner`.
std::string extension_annotation(const std::string& id, const char* name_space,
                                 const std::string& inner) {
  // The ID has to match an AnnotationRef elsewhere in the document, and the namespace decides
  // which extension the annotation counts as. One with a foreign namespace, such as "urn:other"
  // further down, is not treated as an extension.
  return "<XMLAnnotation ID=\"" + id + "\" Namespace=\"" + name_space + "\"><Value>" + inner +
         "</Value></XMLAnnotation>";
}

using ome_test::expect_identical;

// The microscope accessor gives a usable view even when the element is absent: has_value() is then
// false and reading a field gives null. The first write creates the element.
TEST(OmeInstrument, Microscope) {
  OME::Root root(instrument(""));
  auto& microscope = root.ome().first_instrument()->microscope();
  EXPECT_FALSE(microscope.has_value());
  EXPECT_EQ(microscope.model.read(), nullptr);
  const std::string before = root.XML();
  EXPECT_EQ(root.XML(), before);  // reading made nothing
  microscope.model.write("M1");
  microscope.type.write("Upright-ish");  // free text
  EXPECT_EQ(written(root), R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1">)"
                           R"(<Microscope Model="M1" Type="Upright-ish"/></Instrument></OME>)");
}

TEST(OmeInstrument, PinholeReferenceWavelength) {
  const char* ns = OME::Instrument::Extension::name_space_value;
  auto with_pinhole = [&](const std::string& extension) {
    return instrument(R"(<AnnotationRef ID="Annotation:1"/>)",
                      annotations(extension_annotation("Annotation:1", ns, extension)));
  };
  // Reading needs the extension, the pinhole and the unit; without one of them there is no value.
  // Unlike a laser's wavelength, a missing unit has no default here. A pixel has no length in
  // metres, so 5 pixels give nothing, yet zero is zero in whatever unit and gives 0.0. The
  // expected value is spelled 488 * 1e-9 because a product can differ in its last bit from the
  // literal 4.88e-7.
  const struct {
    std::string text;
    std::optional<double> metres;
  } cases[] = {
      {instrument(""), std::nullopt},
      {with_pinhole("<extension/>"), std::nullopt},
      {with_pinhole(R"(<extension><pinhole reference_wavelength="488"/></extension>)"), std::nullopt},
      {with_pinhole(R"(<extension><pinhole reference_wavelength="0" reference_wavelength_unit="pixel"/>)"
                    "</extension>"),
       0.0},
      {with_pinhole(R"(<extension><pinhole reference_wavelength="5" reference_wavelength_unit="pixel"/>)"
                    "</extension>"),
       std::nullopt},
      {with_pinhole(R"(<extension><pinhole reference_wavelength="488" reference_wavelength_unit="nm"/>)"
                    "</extension>"),
       488 * 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OME::Root root(c.text);
    // The text is taken before the read and compared after it, so a getter that created the
    // extension on the way would fail here.
    const std::string before = root.XML();
    expect_identical(root.ome().first_instrument()->pinhole_reference_wavelength_in_meters(), c.metres);
    EXPECT_EQ(root.XML(), before);
  }

  OME::Root root(instrument(""));
  auto& instrument = *root.ome().first_instrument();
  // A refused value leaves the document as it was: the extension made on the way goes.
  EXPECT_THROW(instrument.set_pinhole_reference_wavelength({inf, Length::nanometer}),
               std::bad_variant_access);
  // Neither an AnnotationRef nor a StructuredAnnotations element may remain from the refused call.
  EXPECT_EQ(written(root), R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1"/></OME>)");
  instrument.set_pinhole_reference_wavelength({0.5, Length::micrometer});
  EXPECT_EQ(instrument.pinhole_reference_wavelength_in_meters(), 0.5 * 1e-6);
  // The bytes C2 B5 are the micro sign in UTF-8. They sit in an ordinary literal because a raw
  // string would not process the escapes, and the "m" after them is no hex digit, so it does not
  // extend the escape.
  EXPECT_NE(root.XML().find(R"(<Value><extension><pinhole reference_wavelength="0.5")"
                            " reference_wavelength_unit=\"\xC2\xB5m\"/></extension></Value>"),
            std::string::npos);
}

TEST(OmeLightSource, Quantities) {
  // Each row fills one quantity and leaves the other empty, so a getter that read the wrong
  // attribute would show. An unknown unit such as "ly" gives no value instead of throwing, unlike
  // an unknown enumeration text such as a detector's "pmt". "80" with "MHz" is 80 * 1e6 = 8e7 Hz.
  const struct {
    const char* attributes;
    std::optional<double> metres;
    std::optional<double> hertz;
  } cases[] = {
      {R"(Wavelength="640")", 640 * 1e-9, std::nullopt},  // "nm" when the unit is absent
      {"Wavelength=\"0.64\" WavelengthUnit=\"\xC2\xB5m\"", 0.64 * 1e-6, std::nullopt},
      {R"(Wavelength="5" WavelengthUnit="pixel")", std::nullopt, std::nullopt},
      {R"(Wavelength="0" WavelengthUnit="pixel")", 0.0, std::nullopt},
      {R"(Wavelength="5" WavelengthUnit="ly")", std::nullopt, std::nullopt},  // not in the table
      {R"(RepetitionRate="80" RepetitionRateUnit="MHz")", std::nullopt, 8e7},
      {R"(RepetitionRate="80")", std::nullopt, 80.0},  // "Hz" when the unit is absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The unit texts come straight from the table, so a bad one is met by the getters below and
    // not by the parser.
    OME::Root root(instrument(std::string("<Laser ") + c.attributes + "/>"));
    const auto& laser = root.ome().light_sources()->front();
    expect_identical(laser.wavelength_in_meters(), c.metres);
    expect_identical(laser.repetition_rate_in_hertz(), c.hertz);
  }

  OME::Root root(instrument(R"(<Laser ID="LightSource:1" Wavelength="488"/>)"));
  auto& laser = root.ome().light_sources()->front();
  // The setters refuse in two ways: a number that is not finite throws bad_variant_access, and a
  // unit outside the enumeration, here 7, throws out_of_range. The dead time setter of the
  // detector behaves the same.
  EXPECT_THROW(laser.set_wavelength({std::nan(""), Length::nanometer}), std::bad_variant_access);
  EXPECT_THROW(laser.set_repetition_rate({1, static_cast<Frequency>(7)}), std::out_of_range);
  laser.set_wavelength({488, Length::nanometer});  // the default unit is written too
  laser.set_repetition_rate({40, Frequency::megahertz});
  laser.power.write(2.5);
  laser.power_unit.write("mW");
  // Attributes are written in alphabetical order whatever the order of the writes, so power, set
  // last, comes before the repetition rate. Expected texts in these tests depend on that order,
  // and on child elements being sorted likewise.
  EXPECT_EQ(written(root), R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1">)"
                           R"(<Laser ID="LightSource:1" Power="2.5" PowerUnit="mW" RepetitionRate="40")"
                           R"( RepetitionRateUnit="MHz" Wavelength="488" WavelengthUnit="nm"/>)"
                           R"(</Instrument></OME>)");
}

TEST(OmeLightSource, AttributesConvertedWhenRead) {
  OME::Root root(instrument(
      R"(<Laser ID="LightSource:1" Tuneable="false" PockelCell="true" FrequencyMultiplication="2"/>)"));
  const auto& laser = root.ome().light_sources()->front();
  // The fields hold typed values, so the comparison is with a bool and an int, not with the text
  // "false" or "2".
  EXPECT_EQ(laser.tuneable.read(), false);
  EXPECT_EQ(laser.frequency_multiplication.read(), 2);
  EXPECT_NE(root.XML().find(R"(FrequencyMultiplication="2" ID="LightSource:1" PockelCell="true")"
                            R"( Tuneable="false")"),
            std::string::npos);
  // Conversion happens while the document loads, so the constructor itself throws for "False".
  // Values such as a detector's type are different: the document loads and the getter throws.
  EXPECT_THROW(OME::Root(instrument(R"(<Laser Tuneable="False"/>)")), std::bad_variant_access);
}

// A type that OME does not know is stored in two places: "Type" becomes "Other", and the real name
// goes to "other_type" in an annotation that the detector refers to. type() joins the two again,
// so a change to either half affects what it returns.
TEST(OmeDetector, TypesBeyondOmeLiveInTheExtension) {
  OME::Root root(instrument(R"(<Detector ID="Detector:1"/>)"));
  auto& detector = root.ome().detectors()->front();
  EXPECT_EQ(detector.type(), std::nullopt);
  detector.set_type(OME::Detector::Type::SPAD);
  const std::string ns = OME::Detector::Extension::name_space_value;
  const std::string spad =
      R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1"><Detector ID="Detector:1" Type="Other">)"
      R"(<AnnotationRef ID="Annotation:1"/></Detector></Instrument><StructuredAnnotations>)"
      R"(<XMLAnnotation ID="Annotation:1" Namespace=")" +
      ns + R"("><Value><extension other_type="SPAD"/></Value></XMLAnnotation>)"
           R"(</StructuredAnnotations></OME>)";
  // The annotation is created on demand by set_type and given the first free ID, Annotation:1. The
  // detector started without any reference.
  EXPECT_EQ(written(root), spad);
  EXPECT_EQ(detector.type(), OME::Detector::Type::SPAD);

  // Written and read again, the detector is still a SPAD.
  OME::Root read(root.XML());
  auto& again = read.ome().detectors()->front();
  EXPECT_EQ(again.type(), OME::Detector::Type::SPAD);
  // Loading finds the stored extension through its reference and adds nothing, so the second
  // document writes the same text as the first.
  EXPECT_EQ(written(read), spad);

  again.set_type(OME::Detector::Type::PMT);  // the extension's value stays
  EXPECT_EQ(again.type(), OME::Detector::Type::PMT);
  EXPECT_NE(read.XML().find(R"(other_type="SPAD")"), std::string::npos);
  // Writing "Other" does not clear the extension. As type() looks there whenever "Type" is
  // "Other", the earlier SPAD shows through again, and Other cannot be used to reset such a
  // detector.
  again.set_type(OME::Detector::Type::Other);
  EXPECT_EQ(again.type(), OME::Detector::Type::SPAD);
  // A second type beyond OME overwrites "other_type" in place. The count of one annotation below
  // guards against a new one for each call.
  again.set_type(OME::Detector::Type::Hybrid_PMT);
  EXPECT_EQ(read.ome().annotations().size(), 1u);  // the same extension
  EXPECT_EQ(OME::Root(read.XML()).ome().detectors()->front().type(),
            OME::Detector::Type::Hybrid_PMT);

  // Beyond the table: refused before anything is written.
  OME::Root beyond(instrument(R"(<Detector ID="Detector:1" Type="CCD"/>)"));
  const std::string before = beyond.XML();
  auto& plain = beyond.ome().detectors()->front();
  EXPECT_THROW(plain.set_type(static_cast<OME::Detector::Type>(17)), std::out_of_range);
  EXPECT_EQ(plain.type(), OME::Detector::Type::CCD);
  EXPECT_EQ(beyond.XML(), before);
}

TEST(OmeDetector, StoredTypes) {
  const std::string ns = OME::Detector::Extension::name_space_value;
  // Five detectors cover the combinations of "Type" and extension. The third and the fourth share
  // Annotation:2, so what differs between them is just the "Type" attribute.
  OME::Root root(instrument(
      R"(<Detector Type="Other"/><Detector Type="Other"><AnnotationRef ID="Annotation:1"/></Detector>)"
      R"(<Detector Type="Other"><AnnotationRef ID="Annotation:2"/></Detector>)"
      R"(<Detector><AnnotationRef ID="Annotation:2"/></Detector><Detector Type="pmt"/>)",
      annotations(extension_annotation("Annotation:1", ns.c_str(), "<extension/>") +
                  extension_annotation("Annotation:2", ns.c_str(),
                                       R"(<extension other_type="CCD"/>)"))));
  // The checks step through the list in document order, so a detector inserted above needs its
  // check at the same position.
  auto it = root.ome().detectors()->begin();
  EXPECT_EQ((it++)->type(), OME::Detector::Type::Other);  // no extension
  EXPECT_EQ((it++)->type(), OME::Detector::Type::Other);  // no "other_type"
  // Kept as a reference because the iterator moves on, while the last check of this test still
  // needs this detector.
  auto& other_program = *it++;
  EXPECT_EQ(other_program.type(), OME::Detector::Type::CCD);  // written by another program
  EXPECT_EQ((it++)->type(), std::nullopt);                  // no "Type"
  EXPECT_THROW(it->type(), std::bad_variant_access);        // letter case counts
  // The limited attributes refuse the other part through their own writes.
  EXPECT_THROW(other_program.extension().referent()->other_type.write(OME::Detector::Type::CCD),
               std::bad_variant_access);
}

TEST(OmeDetector, GainAndDeadTime) {
  OME::Root root(instrument(R"(<Detector ID="Detector:1" Gain="12" AmplificationGain="3"/>)"
                            R"(<Detector ID="Detector:2" AmplificationGain="3"/>)"));
  auto& detector = root.ome().detectors()->front();
  EXPECT_EQ(detector.gain(), 12.0);
  // The second detector has an AmplificationGain but no Gain, and gain() must not fall back from
  // one to the other.
  EXPECT_EQ(root.ome().detectors()->back().gain(), std::nullopt);
  EXPECT_EQ(detector.amplification_gain.read(), 3.0);

  EXPECT_EQ(detector.dead_time_in_seconds(), std::nullopt);
  // The same detector is set three times, each value replacing the last. Two minutes are 2 * 60 =
  // 120 s, and 20 ns are spelled 20 * 1e-9 to match the exact comparison.
  const struct {
    OME::Quantity<Time> dead_time;
    double seconds;
  } cases[] = {{{20, Time::nanosecond}, 20 * 1e-9}, {{2, Time::minute}, 120}, {{7, Time::second}, 7}};
  for (const auto& c : cases) {
    detector.set_dead_time(c.dead_time);
    EXPECT_EQ(detector.dead_time_in_seconds(), c.seconds);
  }
  // A refused dead time leaves the document as it was: no extension is made for it.
  auto& other = root.ome().detectors()->back();
  // Taken after the loop, so the first detector's extension is already part of the text and a
  // difference can come only from the refused calls.
  const std::string before = root.XML();
  EXPECT_THROW(other.set_dead_time({inf, Time::second}), std::bad_variant_access);
  EXPECT_THROW(other.set_dead_time({1, static_cast<Time>(7)}), std::out_of_range);
  // An unset extension has a null referent, which shows directly that the failed setter did not
  // leave an empty one attached.
  EXPECT_EQ(other.extension().referent(), nullptr);
  EXPECT_EQ(other.dead_time_in_seconds(), std::nullopt);
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeObjective, RefractiveIndices) {
  using I = OME::Objective::Immersion;
  // Media without one fixed index give no value. The last row casts 8, which lies beyond the
  // enumeration: this lookup answers it with no value, whereas set_immersion throws for the same
  // number.
  const struct {
    I medium;
    std::optional<double> index;
  } cases[] = {{I::Oil, 1.518},      {I::Glycerol, 1.518},        {I::Water, 1.333},
               {I::Air, 1.0003},     {I::Silicone, 1.405},        {I::WaterDipping, std::nullopt},
               {I::Multi, std::nullopt}, {I::Other, std::nullopt}, {static_cast<I>(8), std::nullopt}};
  // The medium is printed as a number in the failure message to tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(OME::Objective::refractive_index(c.medium), c.index) << static_cast<int>(c.medium);
}

// Silicone follows the same scheme as the detector types beyond OME: "Immersion" is "Other" and
// "other_immersion" in the extension carries the name.
TEST(OmeObjective, SiliconeLivesInTheExtension) {
  using I = OME::Objective::Immersion;
  OME::Root root(instrument(R"(<Objective ID="Objective:1"/>)"));
  auto& objective = root.ome().objectives()->front();
  objective.set_immersion(I::Silicone);
  objective.set_immersion(I::Silicone);  // no second annotation
  const std::string silicone =
      R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1"><Objective ID="Objective:1")"
      R"( Immersion="Other"><AnnotationRef ID="Annotation:1"/></Objective></Instrument>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
      std::string(OME::Objective::Extension::name_space_value) +
      R"("><Value><extension other_immersion="Silicone"/></Value></XMLAnnotation>)"
      R"(</StructuredAnnotations></OME>)";
  EXPECT_EQ(written(root), silicone);
  EXPECT_EQ(objective.immersion(), I::Silicone);

  OME::Root read(root.XML());
  auto& again = read.ome().objectives()->front();
  EXPECT_EQ(again.immersion(), I::Silicone);
  EXPECT_EQ(written(read), silicone);
  // Oil is one of OME's own media, so it goes into "Immersion" and hides the extension without
  // removing it. Setting Other afterwards uncovers Silicone again.
  again.set_immersion(I::Oil);
  EXPECT_EQ(again.immersion(), I::Oil);
  again.set_immersion(I::Other);
  EXPECT_EQ(again.immersion(), I::Silicone);
  EXPECT_THROW(again.set_immersion(static_cast<I>(8)), std::out_of_range);
  EXPECT_EQ(again.immersion(), I::Silicone);  // "Immersion" stays "Other"

  // Three stored forms: "Other" without an extension stays Other, "oil" in lower case loads but
  // throws when asked for, and an extension without "Immersion" is ignored.
  OME::Root stored(instrument(R"(<Objective Immersion="Other"/><Objective Immersion="oil"/>)"
                              R"(<Objective><AnnotationRef ID="Annotation:1"/></Objective>)",
                              annotations(extension_annotation(
                                  "Annotation:1", OME::Objective::Extension::name_space_value,
                                  R"(<extension other_immersion="Silicone"/>)"))));
  auto it = stored.ome().objectives()->begin();
  EXPECT_EQ((it++)->immersion(), I::Other);
  EXPECT_THROW((it++)->immersion(), std::bad_variant_access);
  EXPECT_EQ(it->immersion(), std::nullopt);  // no "Immersion", whatever the extension holds
}

TEST(OmeObjective, NumbersAndMagnification) {
  OME::Root root(instrument(
      R"(<Objective LensNA="1.40" NominalMagnification="60" CalibratedMagnification="59.5" Iris="true"/>)"
      R"(<Objective NominalMagnification="40"/><Objective/>)"));
  auto it = root.ome().objectives()->begin();
  auto& both = *it++;
  // "1.40" and 1.4 are the same double, so exact comparison is right here.
  EXPECT_EQ(both.lens_NA(), 1.4);
  // The calibrated magnification takes precedence over the nominal one: 59.5 is returned, not 60.
  // With the nominal one alone, 40 is returned, and with neither there is no value.
  EXPECT_EQ(both.magnification(), 59.5);
  EXPECT_EQ(both.iris.read(), true);
  EXPECT_EQ((it++)->magnification(), 40.0);
  auto& bare = *it;
  EXPECT_EQ(bare.magnification(), std::nullopt);
  EXPECT_EQ(bare.lens_NA(), std::nullopt);
  // NaN is refused and the attribute stays absent. The negative value below is accepted, so
  // callers have to check the physical range themselves.
  EXPECT_THROW(bare.set_lens_NA(std::nan("")), std::bad_variant_access);
  EXPECT_EQ(bare.lens_NA(), std::nullopt);
  bare.set_lens_NA(-0.5);  // no range check
  bare.set_nominal_magnification(10);
  bare.set_calibrated_magnification(9.8);
  EXPECT_EQ(bare.lens_NA(), -0.5);
  // Both magnifications are now set, 10 and 9.8, and the calibrated one wins again.
  EXPECT_EQ(bare.magnification(), 9.8);
  EXPECT_THROW(OME::Root(instrument(R"(<Objective Iris="yes"/>)")), std::bad_variant_access);
}

// The range is a child element of the filter that may be absent. Reading through it must not
// create it, a refused write must not leave an empty one, and the first accepted write makes it.
TEST(OmeFilter, TransmittanceRange) {
  OME::Root root(instrument(
      R"(<Filter ID="Filter:1"/><Filter ID="Filter:2" Type="Fancy"><TransmittanceRange CutIn="450.5")"
      " CutOut=\"1.5\" CutOutUnit=\"\xC2\xB5m\" CutInTolerance=\"2\"/></Filter>"));
  auto& bare = root.ome().filters()->front();
  auto& ranged = root.ome().filters()->back();
  // Taken before the first getter runs, so the comparison below covers the reads, and the later
  // one covers the refused set_cut_out.
  const std::string before = root.XML();
  EXPECT_EQ(bare.cut_in_in_meters(), std::nullopt);
  EXPECT_EQ(bare.type(), std::nullopt);
  EXPECT_EQ(root.XML(), before);
  EXPECT_EQ(ranged.cut_in_in_meters(), 450.5 * 1e-9);  // "nm" when the unit is absent
  EXPECT_EQ(ranged.cut_out_in_meters(), 1.5 * 1e-6);
  // The field's own read() already converts to metres. The tolerance has no unit in the document,
  // so 2 counts as nanometres.
  EXPECT_EQ(ranged.transmittance_range().cut_in_tolerance.read(), 2 * 1e-9);
  // "Fancy" is no known filter type. The document still loads, and the error appears when type()
  // converts the text.
  EXPECT_THROW(ranged.type(), std::bad_variant_access);

  EXPECT_THROW(bare.set_cut_out({std::nan(""), Length::nanometer}), std::bad_variant_access);
  EXPECT_EQ(root.XML(), before);
  bare.set_cut_in({500, Length::nanometer});
  bare.set_type(OME::Filter::Type::NeutralDensity);
  EXPECT_EQ(bare.type(), OME::Filter::Type::NeutralDensity);
  EXPECT_EQ(bare.cut_in_in_meters(), 500 * 1e-9);
  // The unit is written even though "nm" is what an absent unit means, so the stored value does
  // not depend on the default.
  EXPECT_NE(written(root).find(R"(<Filter ID="Filter:1" Type="NeutralDensity">)"
                               R"(<TransmittanceRange CutIn="500" CutInUnit="nm"/></Filter>)"),
            std::string::npos);
  // 8 lies outside the enumeration and is refused, as with the types of the detector and the media
  // of the objective.
  EXPECT_THROW(bare.set_type(static_cast<OME::Filter::Type>(8)), std::out_of_range);
}

// The lookups search the first instrument, which is also the one that the lists of ome() belong
// to. Filter:2 exists in the second instrument and is still reported as unknown.
TEST(OmeInstrument, FindByIdInTheFirstInstrument) {
  OME::Root root(document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/><Detector ID="Detector:1"/>)"
      R"(<Objective ID="Objective:1"/><Filter ID="Filter:1"/></Instrument>)"
      R"(<Instrument ID="Instrument:2"><Filter ID="Filter:2"/></Instrument>)"));
  const auto& ome = root.ome();
  // Comparing addresses shows that the lookup returns the element in the list itself, so a change
  // made through it reaches the document.
  EXPECT_EQ(&root.find_light_source(Value("LightSource:1")), &ome.light_sources()->front());
  EXPECT_EQ(&root.find_detector(Value("Detector:1")), &ome.detectors()->front());
  // Called on a const root, as code that just reads the document would do.
  EXPECT_EQ(&std::as_const(root).find_objective(Value("Objective:1")), &ome.objectives()->front());
  EXPECT_EQ(&root.find_filter(Value("Filter:1")), &ome.filters()->front());
  // The ID is printed as JSON: a string keeps its double quotes inside the single ones, while the
  // number 1 appears bare in the next message.
  EXPECT_EQ(test_support::error_of([&] { root.find_filter(Value("Filter:2")); }),
            R"(Unknown filter '"Filter:2"'.)");
  EXPECT_EQ(test_support::error_of([&] { root.find_light_source(Value(1)); }),
            "Unknown light source '1'.");
  // A default Root has no instrument at all, and the lookup must then report an unknown ID like
  // the others and not follow a null list.
  EXPECT_EQ(test_support::error_of([] { OME::Root().find_detector(Value("Detector:1")); }),
            R"(Unknown detector '"Detector:1"'.)");

  // An instrument without lasers has an empty list, not none.
  OME::Root bare(instrument(""));
  // The list is returned as a pointer, and the assertion stops the test before the next line
  // dereferences it.
  ASSERT_NE(bare.ome().light_sources(), nullptr);
  EXPECT_TRUE(bare.ome().light_sources()->empty());
}

// A source instrument with everything, and a target whose lists are longer or shorter.
const std::string copy_source = instrument(
    R"(<Microscope Manufacturer="Acme" Type="Inverted"/>)"
    R"(<Laser ID="LightSource:4" Wavelength="488"/><Laser ID="LightSource:5" Power="1"/>)"
    R"(<Detector ID="Detector:3" Type="Other" Gain="2"><AnnotationRef ID="Annotation:1"/></Detector>)"
    R"(<Objective ID="Objective:2" Immersion="Other"><AnnotationRef ID="Annotation:2"/></Objective>)"
    R"(<Filter ID="Filter:6" Type="LongPass"/>)"
    R"(<AnnotationRef ID="Annotation:9"/><AnnotationRef ID="Annotation:3"/>)",
    annotations(extension_annotation("Annotation:1", OME::Detector::Extension::name_space_value,
                                     R"(<extension other_type="SPAD" dead_time="3" dead_time_unit="ns"/>)") +
                extension_annotation("Annotation:2", OME::Objective::Extension::name_space_value,
                                     R"(<extension other_immersion="Silicone"/>)") +
                extension_annotation("Annotation:3", OME::Instrument::Extension::name_space_value,
                                     R"(<extension><pinhole reference_wavelength="1")"
                                     R"( reference_wavelength_unit="nm"/></extension>)") +
                R"(<XMLAnnotation ID="Annotation:9" Namespace="urn:other"/>)"));

TEST(OmeInstrument, CopyCountsAndIds) {
  OME::Root source(copy_source);
  // The counts differ on purpose. Against the source's two lasers, one detector, one objective and
  // one filter, this target has three, two, none and one, so the copy has to shrink two lists,
  // grow one and reuse an existing filter.
  OME::Root target(document(
      R"(<Instrument ID="Instrument:7"><Laser/><Laser/><Laser/><Detector Type="CCD"/><Detector/>)"
      R"(<Filter><TransmittanceRange CutIn="1"/></Filter></Instrument>)"));
  // These two calls give the target extensions of its own, one per detector, which occupy
  // Annotation:1 and Annotation:2. The copy must release both numbers before it can hand them out
  // again.
  target.ome().detectors()->front().set_type(OME::Detector::Type::SPAD_Array);
  target.ome().detectors()->back().set_dead_time({1, Time::second});
  ASSERT_EQ(target.ome().annotations().size(), 2u);

  // A reference to the instrument in place. The assignment below fills this same object, so the
  // reference is still good for the checks at the end.
  auto& copy = *target.ome().first_instrument();
  copy = *source.ome().first_instrument();
  target.resolve_references();
  // The target's own extensions went (with the detector that was too many) before the
  // copies were made as new annotations with fresh IDs; the filter's range went.
  const std::string expected =
      R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1">)"
      R"(<AnnotationRef ID="Annotation:3"/>)"
      R"(<Detector Gain="2" ID="Detector:3" Type="Other"><AnnotationRef ID="Annotation:1"/></Detector>)"
      R"(<Filter ID="Filter:6" Type="LongPass"/>)"
      R"(<Laser ID="LightSource:4" Wavelength="488"/><Laser ID="LightSource:5" Power="1"/>)"
      R"(<Microscope Manufacturer="Acme" Type="Inverted"/>)"
      R"(<Objective ID="Objective:2" Immersion="Other"><AnnotationRef ID="Annotation:2"/></Objective>)"
      R"(</Instrument><StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
      std::string(OME::Detector::Extension::name_space_value) +
      R"("><Value><extension dead_time="3" dead_time_unit="ns" other_type="SPAD"/></Value>)"
      R"(</XMLAnnotation><XMLAnnotation ID="Annotation:2" Namespace=")" +
      OME::Objective::Extension::name_space_value +
      R"("><Value><extension other_immersion="Silicone"/></Value></XMLAnnotation>)"
      R"(<XMLAnnotation ID="Annotation:3" Namespace=")" +
      OME::Instrument::Extension::name_space_value +
      R"("><Value><extension><pinhole reference_wavelength="1" reference_wavelength_unit="nm"/>)"
      R"(</extension></Value></XMLAnnotation></StructuredAnnotations></OME>)";
  // The IDs of the instrument and its parts come from the source, so Instrument:7 becomes
  // Instrument:1. Annotations are numbered anew in the order detector, objective, instrument,
  // giving 1, 2 and 3, and each AnnotationRef carries the new number.
  EXPECT_EQ(written(target), expected);
  EXPECT_EQ(target.ome().annotations().size(), 3u);
  EXPECT_EQ(copy.light_sources().size(), 2u);
  EXPECT_EQ(copy.detectors().size(), 1u);
  EXPECT_EQ(copy.objectives().size(), 1u);
  EXPECT_EQ(copy.filters().size(), 1u);
  EXPECT_EQ(copy.annotation_references().size(), 1u);  // "Annotation:9" did not come along
  EXPECT_EQ(copy.detectors().front().annotation_references().size(), 1u);
  // These getters follow the new references into the new annotations, so they fail if a copy still
  // lacks its extension.
  EXPECT_EQ(copy.detectors().front().type(), OME::Detector::Type::SPAD);
  EXPECT_EQ(copy.detectors().front().dead_time_in_seconds(), 3 * 1e-9);
  EXPECT_EQ(copy.objectives().front().immersion(), OME::Objective::Immersion::Silicone);
  EXPECT_EQ(copy.pinhole_reference_wavelength_in_meters(), 1e-9);
  EXPECT_EQ(copy.filters().front().cut_in_in_meters(), std::nullopt);  // its range went

  // Copied back onto an instrument with fewer parts and no microscope.
  OME::Root bare(instrument("<Laser/>"));
  auto& small = *bare.ome().first_instrument();
  // A copy of a copy: the source is the target just filled, and the single laser here has to
  // become two.
  small = *target.ome().first_instrument();
  EXPECT_EQ(small.light_sources().size(), 2u);
  EXPECT_EQ(*small.light_sources().back().id.read(), "LightSource:5");
  // The temporary Root lives until the end of the statement, long enough for the assignment.
  // Nothing may refer to it afterwards, so the copy must own what it takes. Copying from an
  // instrument without parts empties this one, extensions included.
  small = *OME::Root(instrument("")).ome().first_instrument();
  // The emptied elements are written as an opening and a closing tag with nothing between them,
  // which the expected text has to match.
  EXPECT_EQ(written(bare), R"(<OME xmlns="urn:test"><Instrument ID="Instrument:1"></Instrument>)"
                           R"(<StructuredAnnotations></StructuredAnnotations></OME>)");
  // The copy removed the microscope, since its source had none. The accessor must work after that
  // and not write into the element that went.
  small.microscope().manufacturer.write("New");  // makes a new microscope
  EXPECT_NE(bare.XML().find(R"(<Microscope Manufacturer="New"/>)"), std::string::npos);
}

TEST(OmeInstrument, DocumentCopyKeepsIdsAndMakesExtensionsAnew) {
  OME::Root source(copy_source);
  OME::Root target;
  // Assigning a whole document has to carry the instrument's extensions along, since they live
  // outside it among the annotations.
  target = source;
  const auto& instrument = *target.ome().first_instrument();
  EXPECT_EQ(*instrument.id.read(), "Instrument:1");
  EXPECT_EQ(*instrument.detectors().front().id.read(), "Detector:3");
  // The lookup has to find the copied objective in the target's own list, so its ID must be known
  // to the target as well.
  EXPECT_EQ(&target.find_objective(Value("Objective:2")), &instrument.objectives().front());
  // Three extensions, numbered afresh in the copy; the unrelated annotation stayed behind.
  EXPECT_EQ(target.ome().annotations().size(), 3u);
  // Detector and objective extensions take 1 and 2, so the instrument's own is third. That matches
  // its number in the source, although it was assigned anew.
  EXPECT_EQ(*instrument.extension().referent()->id.read(), "Annotation:3");
  EXPECT_EQ(instrument.detectors().front().type(), OME::Detector::Type::SPAD);
  // Each is held by its own view and its one owning reference.
  for (int number : {1, 2, 3})
    EXPECT_EQ(target.id_registry(OME::ID_Kind::Annotation).count(number), 2u);
  // The source must stay untouched and keep its four annotations, including Annotation:9, which
  // was not copied.
  EXPECT_EQ(source.ome().annotations().size(), 4u);
}

}  // namespace

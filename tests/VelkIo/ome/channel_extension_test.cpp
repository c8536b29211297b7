// Channels: the typed OME attributes (colours, wavelengths with their fallbacks, routed
// acquisition modes, settings linked by ID) and the channel extension annotation with its
// accessors, sub-elements and copy.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
using test_support::error_of;
using Mode = OME::Channel::Acquisition_Mode;

using ome_test::nan;
const std::string channel_ns = OME::Channel::Extension::name_space_value;

// A document with an instrument (a 775 nm laser at 80 MHz, a laser without values, a
// detector), a project whose extension has the dyes "GFP" and "mCherry" and the bands
// "Band:1" (GFP), "Band:2" (GFP and mCherry), and one image whose channels are `channels`.
// Further annotations follow the project's.
std::string scene(const std::string& channels, const std::string& annotations = "") {
  // The project's annotation uses "Annotation:1", so annotations passed in need other IDs, and the
  // first extension that a test creates through a setter becomes "Annotation:2". The channels are
  // inserted as raw XML inside Pixels, where several may follow one another.
  return document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1" Wavelength="775")"
      R"( WavelengthUnit="nm" RepetitionRate="80" RepetitionRateUnit="MHz"/>)"
      R"(<Laser ID="LightSource:2"/><Detector ID="Detector:1"/></Instrument>)"
      R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/></Project>)"
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false" DimensionOrder="XYZCT")"
      R"( Type="uint8" SizeX="1" SizeY="1" SizeZ="1" SizeC="1" SizeT="1">)" +
      channels +
      R"(</Pixels></Image><StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
      OME::Project::Extension::name_space_value +
      R"("><Value><extension><dye ID="Dye:1" name="GFP"/><dye ID="Dye:2" name="mCherry"/>)"
      R"(<band ID="Band:1"><dye_reference ID="Dye:1"/></band><band ID="Band:2">)"
      R"(<dye_reference ID="Dye:1"/><dye_reference ID="Dye:2"/></band></extension></Value>)"
      R"(</XMLAnnotation>)" +
      annotations + "</StructuredAnnotations>");
}

// A channel with the extension annotation "Annotation:2" whose "extension" holds `inner`.
std::string extended_channel(const std::string& inner, const std::string& channel_inner = "") {
  // The channel's AnnotationRef and the annotation must carry the same ID, as that is what links
  // the extension to the channel. `channel_inner` follows the reference inside the Channel
  // element.
  return scene(R"(<Channel ID="Channel:1"><AnnotationRef ID="Annotation:2"/>)" + channel_inner +
                   "</Channel>",
               R"(<XMLAnnotation ID="Annotation:2" Namespace=")" + channel_ns +
                   R"("><Value><extension>)" + inner + "</extension></Value></XMLAnnotation>");
}

using ome_test::first_channel;

// The XMLAnnotation elements of the written document.
std::string written_annotations(const OME::Root& root) {
  // Cuts from the annotations to the end of the document, so a search in the result cannot match
  // text of the channels or the instrument. Without annotations the result is empty, and a search
  // in it finds nothing.
  const std::string xml = root.XML();
  const auto from = xml.find("<StructuredAnnotations>");
  return from == std::string::npos ? "" : xml.substr(from);
}

using ome_test::expect_same;

TEST(OmeChannel, ColoursAreRgbaWordsStoredSigned) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/>)"));
  auto& channel = first_channel(root);
  EXPECT_EQ(channel.color_in_RGBA(), 0xFFFFFFFFu);  // absent: opaque white
  EXPECT_EQ(channel.color_in_ARGB(), 0xFFFFFFFFu);
  // ARGB becomes RGBA by moving the alpha byte from the top to the bottom; the stored number is
  // the RGBA word read as a signed 32-bit integer. For half-transparent red, 0x80FF0000 becomes
  // 0xFF000080 = 4278190208, and less 4294967296 that is -16777088.
  const struct {
    std::uint32_t argb;
    long long stored;
    std::uint32_t rgba;
  } cases[] = {
      {0xFF00FF00, 16711935, 0x00FF00FF},       // opaque green
      {0x80FF0000, -16777088, 0xFF000080},      // half-transparent red
      {0xFFFFFFFF, -1, 0xFFFFFFFF},
      {0x00000000, 0, 0},
  };
  for (const auto& c : cases) {
    channel.set_color_in_ARGB(c.argb);
    // Looks at the stored JSON directly: the two getters below would agree with each other even if
    // the number were stored unsigned.
    EXPECT_EQ((*root.value()).get<Value>("OME", 0, "", "Image", 0, "", "Pixels", 0, "", "Channel",
                                          0, "Color"),
              Value(c.stored));
    EXPECT_EQ(channel.color_in_RGBA(), c.rgba);
    EXPECT_EQ(channel.color_in_ARGB(), c.argb);
  }
  channel.set_color_in_RGBA(0x11223344);
  // The last byte, 0x44, is the alpha and moves to the front.
  EXPECT_EQ(channel.color_in_ARGB(), 0x44112233u);

  // Stored values that are 32-bit integers read; others are refused.
  Value& color = const_cast<Value&>((*root.value()).get<Value>(
      "OME", 0, "", "Image", 0, "", "Pixels", 0, "", "Channel", 0, "Color"));
  // 255.0 passes because it is whole, and -2147483648 is the lowest accepted value, with the bits
  // 0x80000000. 2147483648 and 4294967295 would fit an unsigned word but lie above the signed
  // maximum 2147483647, so they are refused, as are fractions and text.
  const struct {
    Value stored;
    std::optional<std::uint32_t> rgba;
  } stored[] = {{Value(255.0), 255u},           {Value(-2147483648LL), 0x80000000u},
                {Value(255.5), std::nullopt},    {Value(4294967295LL), std::nullopt},
                {Value(2147483648ULL), std::nullopt}, {Value("255"), std::nullopt}};
  for (const auto& c : stored) {
    // Writing into the tree goes past the setters and their checks, so it is the getter that has
    // to refuse a bad value.
    color = c.stored;
    if (c.rgba)
      EXPECT_EQ(channel.color_in_RGBA(), *c.rgba) << JSON::dump(c.stored);
    else
      EXPECT_THROW((void)channel.color_in_RGBA(), std::bad_variant_access) << JSON::dump(c.stored);
  }
}

TEST(OmeChannel, WavelengthsInMetresWithDefaultUnitsAndFallbacks) {
  // The sources are tried in order: the channel's own attribute, the wavelength in its light
  // source settings, then the linked laser's. A length in pixels has no fixed size in metres and
  // counts as missing, except 0, which is 0 in any unit. An empty `excitation` means that no
  // source gave a value.
  const struct {
    const char* channel;
    std::optional<double> excitation;
  } cases[] = {
      {R"(<Channel ExcitationWavelength="488"/>)", 4.88e-7},  // nanometres by default
      {R"(<Channel ExcitationWavelength="488" ExcitationWavelengthUnit="pixel"/>)", std::nullopt},
      {R"(<Channel ExcitationWavelength="0" ExcitationWavelengthUnit="pixel"/>)", 0.0},
      // The light source settings' own wavelength, in nanometres by default ...
      {R"(<Channel ExcitationWavelength="488" ExcitationWavelengthUnit="pixel">)"
       R"(<LightSourceSettings ID="LightSource:2" Wavelength="640"/></Channel>)",
       6.4e-7},
      // ... else the wavelength of the laser they name.
      {R"(<Channel><LightSourceSettings ID="LightSource:1"/></Channel>)", 7.75e-7},
      {R"(<Channel><LightSourceSettings ID="LightSource:2"/></Channel>)", std::nullopt},
      {R"(<Channel/>)", std::nullopt},
  };
  for (const auto& c : cases) {
    OME::Root root(scene(c.channel));
    SCOPED_TRACE(c.channel);
    const auto& channel = first_channel(root);
    expect_same(channel.excitation_wavelength_in_meters(), c.excitation);
  }

  OME::Root root(scene(R"(<Channel PinholeSize="50" EmissionWavelength="5.2e2"/>)"));
  auto& channel = first_channel(root);
  expect_same(channel.pinhole_size_in_meters(), 5e-5);  // micrometres by default
  expect_same(channel.emission_wavelength_in_meters(), 5.2e-7);
  // The setter stores value and unit as given and does not convert to metres; only the getter
  // does, 0.6 µm giving 6e-7.
  channel.set_emission_wavelength({0.6, Length::micrometer});
  expect_same(channel.emission_wavelength_in_meters(), 6e-7);
  EXPECT_NE(root.XML().find(R"(EmissionWavelength="0.6" EmissionWavelengthUnit="µm")"),
            std::string::npos);
  // NaN is refused before anything is written, so the earlier 50 µm must still be read afterwards.
  EXPECT_THROW(channel.set_pinhole_size({nan, Length::meter}), std::bad_variant_access);
  expect_same(channel.pinhole_size_in_meters(), 5e-5);
}

TEST(OmeChannel, SettingsLinkedById) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/><Channel ID="Channel:2"/>)"));
  auto& channel = first_channel(root);
  // The channel has no settings elements yet, and the getters report that as null instead of
  // creating them.
  EXPECT_EQ(channel.light_source(), nullptr);
  EXPECT_EQ(channel.detector(), nullptr);
  // The laser's wavelength becomes the excitation wavelength in metres.
  channel.set_light_source(Value("LightSource:1"));
  // Compares addresses: the settings must point at the laser object in the instrument, not at a
  // copy of it.
  EXPECT_EQ(channel.light_source()->referent(), &root.ome().light_sources()->front());
  expect_same(channel.excitation_wavelength_in_meters(), 7.75e-7);
  const std::string xml = root.XML();
  // The searched text starts after the wavelength's number, so the test does not depend on how
  // 7.75e-7 is printed. SamplesPerPixel is not in the input; it appears in the written channel
  // with the value 1.
  EXPECT_NE(xml.find(R"(ExcitationWavelengthUnit="m" ID="Channel:1" SamplesPerPixel="1">)"
                     R"(<LightSourceSettings ID="LightSource:1"/>)"),
            std::string::npos)
      << xml;
  // A laser without wavelength is only linked.
  auto& second = *root.ome().images().front().channel(1);
  second.set_light_source(Value("LightSource:2"));
  // "LightSource:2" has no Wavelength, so there is nothing to take over and the fallback to the
  // laser finds nothing either.
  EXPECT_EQ(second.excitation_wavelength_in_meters(), std::nullopt);
  second.set_detector(Value("Detector:1"));
  EXPECT_EQ(second.detector()->referent(), &root.ome().detectors()->front());

  const std::string before = root.XML();
  // The message shows the ID as JSON text, which is why a string keeps its double quotes inside
  // the single ones while the number 3 below has none. Both failures must come before any write,
  // or the comparison with `before` would fail.
  EXPECT_EQ(error_of([&] { channel.set_light_source(Value("LightSource:7")); }),
            R"(Unknown light source '"LightSource:7"'.)");
  EXPECT_EQ(error_of([&] { channel.set_detector(Value(3)); }), "Unknown detector '3'.");
  EXPECT_EQ(root.XML(), before);

  channel.set_contrast_method(OME::Channel::Contrast_Method::DIC);
  channel.set_illumination_type(OME::Channel::Illumination_Type::Epifluorescence);
  EXPECT_EQ(channel.contrast_method(), OME::Channel::Contrast_Method::DIC);
  EXPECT_EQ(channel.illumination_type(), OME::Channel::Illumination_Type::Epifluorescence);
  // The setters above touched the first channel only; an attribute that was never set reads as
  // nothing, not as a default.
  EXPECT_EQ(second.contrast_method(), std::nullopt);
}

TEST(OmeChannel, AcquisitionModesBeyondOmeLiveInTheExtension) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/><Channel ID="Channel:2" AcquisitionMode="Other"/>)"));
  auto& channel = first_channel(root);
  EXPECT_EQ(channel.acquisition_mode(), std::nullopt);
  // OME has no such mode, so the setter splits it: AcquisitionMode gets "Other" and the extension,
  // created on the way, gets the real name. The getter puts the two together again.
  channel.set_acquisition_mode(Mode::STED_RESCUE);
  EXPECT_EQ(channel.acquisition_mode(), Mode::STED_RESCUE);
  std::string xml = root.XML();
  EXPECT_NE(xml.find(R"(AcquisitionMode="Other")"), std::string::npos);
  EXPECT_NE(xml.find(R"(<extension other_acquisition_mode="STED_RESCUE"/>)"), std::string::npos);
  // An OME mode goes to "AcquisitionMode"; the extension's stays, unread.
  channel.set_acquisition_mode(Mode::STED);
  // The extension still says STED_RESCUE here. It counts only while AcquisitionMode is "Other", so
  // a leftover value cannot hide the OME mode.
  EXPECT_EQ(channel.acquisition_mode(), Mode::STED);
  EXPECT_NE(root.XML().find(R"(other_acquisition_mode="STED_RESCUE")"), std::string::npos);
  // "Other" without extension reads as it is.
  EXPECT_EQ(root.ome().images().front().channel(1)->acquisition_mode(), Mode::Other);

  // The extension's attribute takes the makers' modes only.
  auto& attribute = channel.extension().referent()->other_acquisition_mode;
  // "WideField" and "Other" belong in AcquisitionMode, "STED_rescue" fails because case matters,
  // and empty text names no mode. A number is refused below as well, since the attribute holds
  // names.
  for (const char* refused : {"WideField", "Other", "STED_rescue", ""})
    EXPECT_THROW(attribute.set(Value(refused)), std::bad_variant_access) << refused;
  EXPECT_THROW(attribute.set(Value(21)), std::bad_variant_access);
  // None of the refused values may have replaced the mode stored before them.
  EXPECT_EQ(*attribute.value(), Value("STED_RESCUE"));
  attribute.set(Value("Confocal_Probing"));
  EXPECT_EQ(*attribute.read(), Mode::Confocal_Probing);
}

TEST(OmeChannelExtension, NothingWithoutExtension) {
  OME::Root root(scene(
      R"(<Channel ID="Channel:1"><LightSourceSettings ID="LightSource:1"/></Channel>)"));
  // Reading must not create an extension or any of its elements, so the text is taken before the
  // getters run and compared at the end.
  const std::string before = root.XML();
  const auto& channel = first_channel(root);
  EXPECT_EQ(channel.dye(), nullptr);
  EXPECT_EQ(channel.band(), nullptr);
  EXPECT_EQ(channel.color_map(), Value());
  EXPECT_EQ(channel.overlay_color_map(), Value());
  // The braced list needs one common type, so only getters that return an optional double and take
  // no arguments can join it. Those with other return types are checked one by one below.
  for (auto getter : {&OME::Channel::excitation_delay_in_seconds,
                      &OME::Channel::deactivation_repetition_rate_in_hertz,
                      &OME::Channel::deactivation_delay_in_seconds,
                      &OME::Channel::deactivation_wavelength_in_meters,
                      &OME::Channel::deactivation_z_component,
                      &OME::Channel::gating_width_in_seconds,
                      &OME::Channel::gating_delay_in_seconds,
                      &OME::Channel::RESCUE_significance_level})
    EXPECT_EQ((channel.*getter)(), std::nullopt);
  EXPECT_EQ(channel.line_accumulation(), std::nullopt);
  EXPECT_EQ(channel.signal_level_threshold(), std::nullopt);
  EXPECT_EQ(channel.interpolation_threshold(), std::nullopt);
  EXPECT_EQ(channel.deactivation_light_source(), nullptr);
  EXPECT_EQ(channel.detector_element_offsets_in_meters(), std::nullopt);
  // The excitation rate falls back to the linked laser's also without extension.
  expect_same(channel.excitation_repetition_rate_in_hertz(), 8e7);
  auto& editable = first_channel(root);
  // Resetting something that is absent must not first create the extension that would hold it.
  editable.reset_color_map();
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeChannelExtension, SettersMakeOnlyWhatTheyWrite) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/>)"));
  auto& channel = first_channel(root);
  // One setter call has to create the whole chain: an annotation with the next free number, 2, its
  // namespace, the reference in the channel, and an extension holding just the line element.
  channel.set_line_accumulation(4);
  EXPECT_NE(root.XML().find(R"(<Channel ID="Channel:1" SamplesPerPixel="1"><AnnotationRef )"
                            R"(ID="Annotation:2"/></Channel>)"),
            std::string::npos);
  EXPECT_NE(written_annotations(root).find(R"(<XMLAnnotation ID="Annotation:2" Namespace=")" +
                                           channel_ns +
                                           R"("><Value><extension><line accumulation="4"/>)"
                                           R"(</extension></Value></XMLAnnotation>)"),
            std::string::npos);
  // Index 1 is the channel's annotation, as the project's comes first. Comparing the whole line
  // array shows that accumulation is stored as a number, not as text, and that no other attribute
  // came with it.
  const auto& line = (*root.value()).get<Value>("OME", 0, "", "StructuredAnnotations", 0, "",
                                                "XMLAnnotation", 1, "", "Value", 0, "",
                                                "extension", 0, "", "line");
  EXPECT_EQ(line, Value(JSON::Array{Value(JSON::Object{{"accumulation", Value(4)}})}));
  EXPECT_EQ(channel.line_accumulation(), 4);

  channel.set_gating_width({2.5, Time::nanosecond});
  expect_same(channel.gating_width_in_seconds(), 2.5e-9);
  // Width and delay share one gating element but are independent: with only the width written, the
  // delay still reads as nothing.
  EXPECT_EQ(channel.gating_delay_in_seconds(), std::nullopt);
  EXPECT_NE(root.XML().find(R"(<gating width="2.5" width_unit="ns"/>)"), std::string::npos);
  channel.set_gating_delay({1, Time::picosecond});
  channel.set_excitation_repetition_rate({40, Frequency::megahertz});
  channel.set_excitation_delay({3, Time::nanosecond});
  channel.set_deactivation_repetition_rate({20, Frequency::megahertz});
  channel.set_deactivation_delay({4, Time::nanosecond});
  channel.set_deactivation_wavelength({592, Length::nanometer});
  channel.set_deactivation_z_component(0.25);
  channel.set_RESCUE_significance_level(0.05);
  channel.set_signal_level_threshold(-7);
  channel.set_interpolation_threshold(12);
  // Each call appends one element, and each offset carries its own unit. The pair of 1 µm and -2
  // µm reads back as {1e-6, -2e-6}, and the order of the calls is kept.
  channel.add_detector_element({1, Length::micrometer}, {-2, Length::micrometer});
  channel.add_detector_element({0, Length::meter}, {3e-6, Length::meter});

  // Written as XML and read back, every value is found again.
  OME::Root again(root.XML());
  const auto& read = first_channel(again);
  expect_same(read.gating_delay_in_seconds(), 1e-12);
  expect_same(read.excitation_repetition_rate_in_hertz(), 4e7);
  expect_same(read.excitation_delay_in_seconds(), 3e-9);
  expect_same(read.deactivation_repetition_rate_in_hertz(), 2e7);
  expect_same(read.deactivation_delay_in_seconds(), 4e-9);
  expect_same(read.deactivation_wavelength_in_meters(), 5.92e-7);
  expect_same(read.deactivation_z_component(), 0.25);
  expect_same(read.RESCUE_significance_level(), 0.05);
  EXPECT_EQ(read.signal_level_threshold(), -7);
  EXPECT_EQ(read.interpolation_threshold(), 12);
  EXPECT_EQ(read.line_accumulation(), 4);
  using Offsets = std::vector<std::pair<double, double>>;
  EXPECT_EQ(read.detector_element_offsets_in_meters(), (Offsets{{1e-6, -2e-6}, {0, 3e-6}}));
  // The three RESCUE setters fill one shared element. Its attributes come out in alphabetical
  // order, although significance_level was set first.
  EXPECT_NE(again.XML().find(R"(<RESCUE interpolation_threshold="12" signal_level_threshold="-7")"
                             R"( significance_level="0.05"/>)"),
            std::string::npos)
      << again.XML();
  // The project's annotation and the channel's make two; a setter that created its own extension
  // instead of reusing the present one would raise the count.
  EXPECT_EQ(again.ome().annotations().size(), 2u);  // the same extension throughout

  // Refused values leave the document as it was: the extension made on the way goes again.
  OME::Root refusing(scene(R"(<Channel ID="Channel:1"/>)"));
  auto& fresh = first_channel(refusing);
  const std::string before = refusing.XML();
  EXPECT_THROW(fresh.set_deactivation_z_component(nan), std::bad_variant_access);
  // The first offset is valid and the second is NaN, so this checks that no half-written detector
  // element stays behind.
  EXPECT_THROW(fresh.add_detector_element({1, Length::meter}, {nan, Length::meter}),
               std::bad_variant_access);
  // A Time value that names no unit fails with std::out_of_range, unlike a refused number, which
  // gives std::bad_variant_access. The clean-up has to work for both kinds of exception.
  EXPECT_THROW(fresh.set_gating_delay({1, static_cast<Time>(7)}), std::out_of_range);
  // With no extension before the call, undoing it means removing the channel's link as well as the
  // annotation.
  EXPECT_EQ(fresh.extension().referent(), nullptr);
  EXPECT_EQ(refusing.XML(), before);
}

TEST(OmeChannelExtension, StoredValuesAndTheirRules) {
  OME::Root root(extended_channel(
      R"(<gating width="2" delay="3"/><deactivation wavelength="600" z_component="3">)"
      R"(<LightSourceSettings ID="LightSource:2" Wavelength="640"/></deactivation>)"
      R"(<line accumulation="2"/><RESCUE signal_level_threshold="3000000000"/>)"
      R"(<other_detector_settings><detector_elements offset_x="1" offset_x_unit="nm")"
      R"( offset_y="2" offset_y_unit="nm"/><detector_elements offset_x="1" offset_x_unit="nm")"
      R"( offset_y="2"/></other_detector_settings>)"));
  const auto& channel = first_channel(root);
  // Quantities of the extension need their unit ...
  EXPECT_EQ(channel.gating_width_in_seconds(), std::nullopt);
  EXPECT_EQ(channel.gating_delay_in_seconds(), std::nullopt);
  // ... the deactivation wavelength then falls back to its light source settings, whose
  // unit is nanometres by default.
  expect_same(channel.deactivation_wavelength_in_meters(), 6.4e-7);
  expect_same(channel.deactivation_light_source()->wavelength_in_meters(), 6.4e-7);
  // The missing unit spoils the wavelength only; z_component in the same element has no unit and
  // is still read.
  expect_same(channel.deactivation_z_component(), 3.0);
  EXPECT_EQ(channel.line_accumulation(), 2);
  // 3000000000 is above 2147483647, the largest signed 32-bit integer. The getter throws, so a
  // value that is present but unusable is not mistaken for an absent one or wrapped to a negative
  // number.
  EXPECT_THROW((void)channel.signal_level_threshold(), std::bad_variant_access);
  // One element without its y unit: no offsets at all.
  EXPECT_EQ(channel.detector_element_offsets_in_meters(), std::nullopt);
  const auto& elements =
      channel.extension().referent()->other_detector_settings.detector_elements;
  // Each element answers for itself: the first converts 1 nm and 2 nm, the second lacks
  // offset_y_unit and gives nothing. Only the channel's getter joins them into a single
  // all-or-nothing answer.
  EXPECT_EQ(elements.front().offset_in_meters(), (std::pair{1e-9, 2e-9}));
  EXPECT_EQ(elements.back().offset_in_meters(), std::nullopt);
  // The deactivation's light source is linked when the document resolves.
  EXPECT_EQ(channel.deactivation_light_source()->referent(),
            &*std::next(root.ome().light_sources()->begin()));
  // The link to "LightSource:2" works, but that laser has no repetition rate, so the fallback ends
  // without a value.
  EXPECT_EQ(channel.deactivation_repetition_rate_in_hertz(), std::nullopt);
  // A light source of another kind than a laser stays unlinked; an ID that no element of
  // the document carries fails it.
  std::string text = extended_channel(
      R"(<deactivation><LightSourceSettings ID="LightSource:5"/></deactivation>)");
  // The failure comes while the document is being loaded, in the constructor, not at the first use
  // of the reference.
  EXPECT_EQ(error_of([&] { OME::Root refused(text); }),
            R"(Incomplete data: missing "LightSource:5".)");
  // With an Arc under this ID the same text loads. The ID now exists, but the referent stays null
  // because the settings link to lasers only, and so the wavelength has nothing to fall back to.
  text.insert(text.find("</Instrument>"), R"(<Arc ID="LightSource:5"/>)");
  OME::Root other(text);
  EXPECT_EQ(first_channel(other).deactivation_light_source()->referent(), nullptr);
  EXPECT_EQ(first_channel(other).deactivation_wavelength_in_meters(), std::nullopt);
}

TEST(OmeChannelExtension, DeactivationLightSource) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/>)"));
  auto& channel = first_channel(root);
  // Sets a value that differs from the laser's 775 nm, so that the next check can tell overwriting
  // from keeping.
  channel.set_deactivation_wavelength({700, Length::nanometer});
  // Linking overwrites the wavelength with the laser's, in metres.
  channel.set_deactivation_light_source(Value("LightSource:1"));
  expect_same(channel.deactivation_wavelength_in_meters(), 7.75e-7);
  // No deactivation rate has been set yet, so the 8e7 Hz can only come from the laser's 80 MHz.
  expect_same(channel.deactivation_repetition_rate_in_hertz(), 8e7);
  EXPECT_NE(root.XML().find(R"(" wavelength_unit="m"><LightSourceSettings ID="LightSource:1"/>)"
                            R"(</deactivation>)"),
            std::string::npos);
  channel.set_deactivation_repetition_rate({1, Frequency::kilohertz});
  // A rate set on the channel takes precedence over the linked laser's: 1 kHz is read as 1e3, not
  // 8e7.
  expect_same(channel.deactivation_repetition_rate_in_hertz(), 1e3);
  EXPECT_EQ(error_of([&] { channel.set_deactivation_light_source(Value("LightSource:9")); }),
            R"(Unknown light source '"LightSource:9"'.)");
  // Runs after the failed call above and still finds the settings of "LightSource:1", so an
  // unknown ID leaves the earlier link in place. The write goes through the settings view into the
  // document.
  channel.deactivation_light_source()->attenuation.write(0.5);
  EXPECT_NE(root.XML().find(R"(<LightSourceSettings Attenuation="0.5" ID="LightSource:1"/>)"),
            std::string::npos);
}

TEST(OmeChannelExtension, DyesBandsAndFluor) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/><Channel ID="Channel:2" Fluor="x"/>)"));
  auto& channel = first_channel(root);
  const std::string before = root.XML();
  // The ID is looked up before the extension is created, so a failed call leaves neither an
  // extension nor a reference to it.
  EXPECT_EQ(error_of([&] { channel.set_dye(Value("Dye:9")); }), R"(Unknown dye '"Dye:9"'.)");
  EXPECT_EQ(error_of([&] { channel.set_band(Value("Band:9")); }), R"(Unknown band '"Band:9"'.)");
  EXPECT_EQ(root.XML(), before);  // no extension either

  const auto& dyes = *root.ome().dyes();
  channel.set_dye(Value("Dye:2"));
  // Expects the very object in the project's dye list, so the channel refers to the dye and does
  // not keep its own copy. Setting the dye also writes its name to Fluor.
  EXPECT_EQ(channel.dye(), &dyes.back());
  EXPECT_EQ(*channel.fluor(), "mCherry");
  // Replaces the "mCherry" that set_dye wrote. The dye reference itself stays, so dye() still
  // gives "Dye:2" while Fluor says "GFP"; the reloaded document below confirms it.
  channel.set_band(Value("Band:1"));  // one dye: its name
  EXPECT_EQ(channel.band(), &root.ome().bands()->front());
  EXPECT_EQ(*channel.fluor(), "GFP");
  auto& second = *root.ome().images().front().channel(1);
  // With two dyes there is no single name to write, so the text from the input must survive.
  second.set_band(Value("Band:2"));  // two dyes: "Fluor" stays
  EXPECT_EQ(*second.fluor(), "x");

  // Loaded, the references are linked again.
  OME::Root again(root.XML());
  // The expected objects are those of the new root; a pointer into the first document would be
  // wrong here.
  EXPECT_EQ(first_channel(again).dye(), &again.ome().dyes()->back());
  EXPECT_EQ(first_channel(again).band(), &again.ome().bands()->front());
}

TEST(OmeChannelExtension, ColourMapsAsJsonText) {
  OME::Root root(scene(R"(<Channel ID="Channel:1"/>)"));
  auto& channel = first_channel(root);
  // The colour is an ARGB word, here opaque green. The map runs from black at 0 through the colour
  // at 0.5 to white at 1, as the written text below shows.
  const Value map = OME::Dye::color_map(0xFF00FF00, false);
  channel.set_color_map(map);
  // A null map is stored as the text "null" and so has an element, yet it reads back as the same
  // empty Value as a map that was never set. Only the XML tells the two apart.
  channel.set_overlay_color_map(Value());
  EXPECT_EQ(channel.color_map(), map);
  EXPECT_EQ(channel.overlay_color_map(), Value());
  // The map is kept as JSON text inside the element, so its quotes appear escaped in the XML.
  EXPECT_NE(root.XML().find(R"(<color_map>{&quot;lime&quot;:[[0,0,0,0],[0.5,0,255,0],)"
                            R"([1,255,255,255]]}</color_map><overlay_color_map>null)"),
            std::string::npos)
      << root.XML();
  channel.reset_color_map();
  EXPECT_EQ(channel.color_map(), Value());
  // Reset removes the element itself; writing a null map would have left one behind.
  EXPECT_EQ(root.XML().find("<color_map>"), std::string::npos);
  channel.reset_overlay_color_map();
  EXPECT_EQ(root.XML().find("overlay_color_map"), std::string::npos);

  OME::Root broken(extended_channel("<color_map>{oops</color_map>"));
  // The text is parsed when the map is read, not when the document is loaded, so a broken map does
  // not keep the rest of the document from opening.
  EXPECT_THROW((void)first_channel(broken).color_map(), std::runtime_error);
}

TEST(OmeChannelExtension, CopiesMemberByMember) {
  // Source and target differ on purpose. The source has a mode, references, excitation,
  // deactivation and two detector elements; the target has RESCUE, gating and five elements. The
  // copy must therefore add, remove and shorten in one go. The third channel has no extension yet.
  OME::Root root(scene(
      R"(<Channel ID="Channel:1"><AnnotationRef ID="Annotation:2"/></Channel>)"
      R"(<Channel ID="Channel:2"><AnnotationRef ID="Annotation:3"/></Channel>)"
      R"(<Channel ID="Channel:3"/>)",
      R"(<XMLAnnotation ID="Annotation:2" Namespace=")" + channel_ns +
          R"("><Value><extension other_acquisition_mode="STED_Probing"><dye_reference ID="Dye:1"/>)"
          R"(<band_reference ID="Band:2"/><excitation><other_light_source_settings delay="1")"
          R"( delay_unit="ns"/></excitation><deactivation wavelength="7" wavelength_unit="nm">)"
          R"(<LightSourceSettings ID="LightSource:1" Attenuation="0.5"/></deactivation>)"
          R"(<other_detector_settings><detector_elements offset_x="1" offset_x_unit="m")"
          R"( offset_y="2" offset_y_unit="m"/><detector_elements offset_x="3" offset_x_unit="m")"
          R"( offset_y="4" offset_y_unit="m"/></other_detector_settings></extension></Value>)"
          R"(</XMLAnnotation><XMLAnnotation ID="Annotation:3" Namespace=")" +
          channel_ns + R"("><Value><extension><RESCUE significance_level="1"/><gating delay="5")"
          R"( delay_unit="ns"/><other_detector_settings>)" +
          [] {
            std::string five;
            for (int i = 0; i < 5; ++i)
              five += R"(<detector_elements offset_x="9" offset_x_unit="nm" offset_y="9"/>)";
            return five;
          }() + R"(</other_detector_settings></extension></Value></XMLAnnotation>)"));
  auto& channels = root.ome().images().front().channels();
  auto& source = channels.front();
  auto& target = *std::next(channels.begin());
  // The reference gives only const access to the extension, so the const_cast is needed to assign
  // to it in place, with the channel still linked to it.
  auto& extension = *const_cast<OME::Channel::Extension*>(target.extension().referent());
  extension = *source.extension().referent();
  // The annotation's own members too: its ID as well (the owning reference gives copies
  // fresh ones).
  EXPECT_EQ(*extension.id.read(), "Annotation:2");
  // After the copy two annotations carry "Annotation:2". The target needs its own ID again before
  // resolve_references runs, because references are linked by ID and have to be unique for that.
  extension.reset_ID();
  root.resolve_references();
  EXPECT_EQ(*extension.other_acquisition_mode.read(), Mode::STED_Probing);
  // The references name the same dye, band and light source.
  EXPECT_NE(target.dye(), nullptr);
  // Two null pointers would also compare equal, which is why the dye is first checked to be
  // present.
  EXPECT_EQ(target.dye(), source.dye());
  EXPECT_EQ(target.band(), source.band());
  EXPECT_EQ(target.deactivation_light_source()->referent(), &root.ome().light_sources()->front());
  expect_same(target.excitation_delay_in_seconds(), 1e-9);
  expect_same(target.deactivation_wavelength_in_meters(), 7e-9);
  // What the source lacks is gone; five detector elements became the source's two.
  EXPECT_EQ(target.RESCUE_significance_level(), std::nullopt);
  EXPECT_EQ(target.gating_delay_in_seconds(), std::nullopt);
  using Offsets = std::vector<std::pair<double, double>>;
  EXPECT_EQ(target.detector_element_offsets_in_meters(), (Offsets{{1, 2}, {3, 4}}));
  // Looks at the text as well as the getters: an emptied RESCUE element left in the target would
  // read as nothing but still be written.
  EXPECT_EQ(written_annotations(root).find("RESCUE"), std::string::npos);

  // A source with RESCUE only leaves RESCUE only.
  auto& third = *std::next(channels.begin(), 2);
  // Creates the third channel's extension, which then holds this one value.
  third.set_RESCUE_significance_level(2);
  // The second copy goes the other way, from a full extension to a nearly empty one: references,
  // deactivation and detector elements all have to disappear from the target.
  extension = *third.extension().referent();
  extension.reset_ID();
  EXPECT_NE(written_annotations(root).find(R"(Namespace=")" + channel_ns +
                                           R"("><Value><extension><RESCUE significance_level="2"/>)"
                                           R"(</extension></Value></XMLAnnotation>)"),
            std::string::npos);
  // Without detector elements the getter gives nothing at all, not an empty list.
  EXPECT_EQ(target.detector_element_offsets_in_meters(), std::nullopt);
  EXPECT_EQ(target.dye(), nullptr);
}

}  // namespace

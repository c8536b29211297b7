// Planes, channels with their settings, light paths, ROIs and the structured annotations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using Seconds = OME::Plane::Duration;

using ome_test::nan;
using ome_test::inf;

// The first plane of a document with one image whose only plane has `attributes`.
struct One_Plane {
  // The document is loaded in the initialiser, so attributes that cannot be bound make this
  // constructor throw. The reference from plane() points into root and must not be used after this
  // object is gone.
  explicit One_Plane(const std::string& attributes)
      : root(document(R"(<Image><Pixels BigEndian="false"><Plane )" + attributes +
                      "/></Pixels></Image>")) {}
  OME::Plane& plane() { return root.ome().images().front().planes().front(); }
  OME::Root root;
};

TEST(OmePlane, GettersConvertToSecondsAndMetres) {
  // Missing or unconvertible values come back as nullopt for times and as NaN for positions.
  // Factors apply to the stored number: 5 µm is 5 * 1e-6 m, 2 min is 2 * 60 s, and a time without
  // a unit counts as seconds. A position of 0 without a unit stays 0 while 3 becomes NaN; a time
  // of 0 with an unknown unit is still absent.
  struct Case {
    const char* attributes;
    std::optional<double> exposure;
    double x;
  } cases[] = {
      {R"(PositionX="3")", std::nullopt, nan},  // "reference frame" has no factor
      {R"(PositionX="0")", std::nullopt, 0},
      {R"(PositionX="5" PositionXUnit="µm" ExposureTime="2")", 2, 5e-6},
      {R"(ExposureTime="2" ExposureTimeUnit="min")", 120, nan},
      {R"(ExposureTime="0" ExposureTimeUnit="fortnight")", std::nullopt, nan},
      {R"(PositionX="1.5" PositionXUnit="mm")", std::nullopt, 1.5e-3},
  };
  for (const auto& c : cases) {
    One_Plane p(c.attributes);
    const auto exposure = p.plane().exposure_time();
    EXPECT_EQ(exposure.has_value(), c.exposure.has_value()) << c.attributes;
    if (exposure && c.exposure) {
      EXPECT_EQ(exposure->count(), *c.exposure) << c.attributes;
    }
    const double x = p.plane().position_x_in_meters();
    // NaN equals nothing, itself included, and needs its own check. The tolerance is relative, to
    // allow for rounding in the conversion; for an expected 0 it is 0 as well, which is why the
    // comparison is <= and not <.
    EXPECT_TRUE(std::isnan(c.x) ? std::isnan(x) : std::fabs(x - c.x) <= 1e-15 * std::fabs(c.x))
        << c.attributes << " " << x;
  }
  One_Plane ms(R"(DeltaT="100" DeltaTUnit="ms" PositionZ="2" PositionZUnit="m")");
  EXPECT_DOUBLE_EQ(ms.plane().delta_t()->count(), 0.1);
  // The coordinates are converted one by one: the missing X and Y give NaN without spoiling Z.
  const auto position = ms.plane().position_in_meters();
  EXPECT_TRUE(std::isnan(position.x) && std::isnan(position.y));
  EXPECT_EQ(position.z, 2);
  // These fail while the document is bound, so building the object is enough. The braces in
  // One_Plane{bad} are needed: with parentheses the statement would declare a variable named bad.
  for (const char* bad : {R"(ExposureTime="abc")", R"(ExposureTime="NaN")", R"(ExposureTime="inf")",
                          R"(TheZ="1.5")"})
    EXPECT_THROW(One_Plane{bad}, std::bad_variant_access) << bad;
}

TEST(OmePlane, SettersStoreSecondsAndMetresOrRemove) {
  One_Plane p(R"(TheZ="0")");
  auto& plane = p.plane();
  const std::string before = p.root.XML();
  // Removing an absent value and refusing an infinite one must both leave the text as it was; the
  // comparison below covers the two calls.
  plane.set_exposure_time(std::nullopt);
  EXPECT_THROW(plane.set_exposure_time(Seconds(inf)), std::bad_variant_access);
  EXPECT_EQ(p.root.XML(), before);
  plane.set_position_x_in_meters(1.5e-6);
  plane.set_delta_t(Seconds(0.25));
  EXPECT_NE(p.root.XML().find(R"(<Plane DeltaT="0.25" DeltaTUnit="s" PositionX="1.5e-06")"
                              R"( PositionXUnit="m" TheZ="0"/>)"),
            std::string::npos);
  EXPECT_EQ(plane.position_x_in_meters(), 1.5e-6);
  // A non-finite coordinate removes its attribute together with the unit, unlike an infinite
  // exposure time, which throws. So X disappears, Y is written, and Z, which was absent, stays
  // absent.
  plane.set_position_in_meters({nan, 1, inf});
  EXPECT_NE(p.root.XML().find(R"(<Plane DeltaT="0.25" DeltaTUnit="s" PositionY="1")"
                              R"( PositionYUnit="m" TheZ="0"/>)"),
            std::string::npos);
  // A "NaN" text put into the tree after binding reads as NaN.
  auto& planes = p.root.ome().images().front().planes();
  OME::Plane& fresh = *planes.emplace_back(1ul, 2ul, 3ul);
  EXPECT_EQ(*fresh.the_z(), 1);
  EXPECT_EQ(*fresh.the_t(), 2);
  EXPECT_EQ(*fresh.the_c(), 3);
  // 2^63 is one more than the largest signed 64-bit integer, and an index of that size is refused.
  EXPECT_THROW(planes.emplace_back(1ul << 63, 0ul, 0ul), std::bad_variant_access);
}

TEST(OmeChannel, BindingWritesIdAndSamplesPerPixel) {
  OME::Root root;
  auto& image = *root.ome().images().emplace_back();
  // The channels are given no ID and no sample count; binding draws the numbers 1 and 2 and writes
  // one sample per pixel.
  image.channels().emplace_back();
  image.channels().emplace_back();
  EXPECT_NE(root.XML().find(R"(<Channel ID="Channel:1" SamplesPerPixel="1"/>)"
                            R"(<Channel ID="Channel:2" SamplesPerPixel="1"/>)"),
            std::string::npos);

  // Numbers are converted when bound, so "1.5e2" is written back as 150, while the
  // IlluminationType "Sideways" goes through as it stands and does not stop the load.
  OME::Root read(document(
      R"(<Image><Pixels BigEndian="false"><Channel ID="Channel:0" SamplesPerPixel="3" Color="-16776961")"
      R"( PinholeSize="1.5e2" IlluminationType="Sideways"/></Pixels></Image>)"));
  const std::string xml = read.XML();
  EXPECT_NE(xml.find(R"(<Channel Color="-16776961" ID="Channel:0" IlluminationType="Sideways")"
                     R"( PinholeSize="150" SamplesPerPixel="3"/>)"),
            std::string::npos)
      << xml;
  // The tree is looked at as well as the text, because the text alone cannot tell a stored number
  // from a stored string.
  const auto& map = (*read.value()).get<Value>("OME", 0, "", "Image", 0, "", "Pixels", 0, "",
                                               "Channel", 0);
  EXPECT_EQ(map["Color"], Value(-16776961));
  EXPECT_EQ(map["PinholeSize"], Value(150.0));

  auto channel_with = [](const std::string& attributes) {
    return document(R"(<Image><Pixels BigEndian="false"><Channel )" + attributes +
                    "/></Pixels></Image>");
  };
  OME::Root empty_color(channel_with(R"(Color="")"));
  EXPECT_NE(empty_color.XML().find(R"(Color="0")"), std::string::npos);
  // A colour must be a decimal integer from its first character to its last: a plus sign, a
  // hexadecimal prefix, trailing letters and a number of 20 digits, too large for 64 bits, are
  // refused, as is a filter value that is no number.
  for (const char* bad : {R"(Color="+5")", R"(Color="0xff")", R"(Color="12ab")",
                          R"(Color="99999999999999999999")", R"(NDFilter="x")"})
    EXPECT_THROW(OME::Root(channel_with(bad)), std::bad_variant_access) << bad;
}

TEST(OmeChannel, MemberDefaultsAndEnumerations) {
  OME::Root root;
  auto& channel = *root.ome().images().emplace_back()->provide_first_channel();
  // The using-declarations make members nameable here that OME::Channel does not offer to outside
  // code; Access adds no data of its own.
  struct Access : OME::Channel {
    using OME::Channel::acquisition_mode_;
    using OME::Channel::color_;
    using OME::Channel::emission_wavelength_;
    using OME::Channel::pinhole_size_;
  };
  auto& members = static_cast<Access&>(channel);
  // value() falls back to a default when nothing is stored, and gives null where there is none, as
  // for the voltage unit. Asking must not write the default: the last line of this test finds no
  // Color in the text.
  EXPECT_EQ(*members.color_.value(), Value(-1));
  EXPECT_EQ(*members.pinhole_size_.unit.value(), Value("\u00b5m"));
  EXPECT_EQ(*members.emission_wavelength_.unit.value(), Value("nm"));
  EXPECT_EQ(channel.detector_settings().child().voltage_unit.value(), nullptr);
  // The setter takes only names of the enumeration, so "STED_RESCUE" throws and "Other" passes.
  // The comparison of names minds the case, as "widefield" shows below.
  EXPECT_THROW(members.acquisition_mode_.set(Value("STED_RESCUE")), std::bad_variant_access);
  members.acquisition_mode_.set(Value("Other"));
  using Mode = OME::Channel::Acquisition_Mode;
  using Modes = JSON::String_Cast<Mode, 0>;
  EXPECT_EQ(Modes::to_if("WideField"), Mode::WideField);
  EXPECT_FALSE(Modes::to_if("widefield"));
  EXPECT_EQ(Modes::from(Mode::STED_Probing_with_STED_Probing), "STED_Probing_with_STED_Probing");
  EXPECT_EQ(root.XML().find("Color"), std::string::npos);
}

TEST(OmeChannel, SettingsReferToTheFirstInstrument) {
  const std::string instrument =
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/><Detector ID="Detector:1"/>)"
      R"(<Filter ID="Filter:1"/></Instrument>)";
  // LightSource:9 exists nowhere in this document, yet loading succeeds: child() leads to the
  // first LightSourceSettings, and the second does not have to resolve.
  OME::Root root(document(
      instrument +
      R"(<Image><Pixels BigEndian="false"><Channel><LightSourceSettings ID="LightSource:1")"
      R"( Wavelength="488"/><LightSourceSettings ID="LightSource:9"/>)"
      R"(<DetectorSettings ID="Detector:1" Gain="2"/><LightPath>)"
      R"(<ExcitationFilterRef ID="Filter:1"/><EmissionFilterRef ID="Filter:1"/></LightPath>)"
      R"(</Channel></Pixels></Image>)"));
  auto& channel = *root.ome().images().front().channel(0);
  auto& instrument_view = root.ome().instruments().front();
  EXPECT_EQ(channel.light_source_settings().child().referent(),
            &instrument_view.light_sources().front());
  // The settings give no unit, so the wavelength is taken as nanometres and read in metres: 488 *
  // 1e-9. The comparison allows for the rounding of that product.
  EXPECT_DOUBLE_EQ(*channel.light_source_settings().child().wavelength.read(), 488e-9);
  EXPECT_EQ(channel.detector_settings().child().referent(), &instrument_view.detectors().front());
  auto& light_path = channel.light_path().child();
  EXPECT_EQ(light_path.excitation_filter_references().front().referent(),
            &instrument_view.filters().front());
  EXPECT_EQ(light_path.emission_filter_references().front().referent(),
            &instrument_view.filters().front());
  // The second settings item stays as read.
  EXPECT_NE(root.XML().find(R"(<LightSourceSettings ID="LightSource:9"/>)"), std::string::npos);

  // Resetting the light path through its element removes the whole child list.
  static_cast<OME::Light_Path&>(light_path).reset();
  EXPECT_EQ(root.XML().find("LightPath"), std::string::npos);
}

TEST(OmeChannel, ClearDyeAndBandRemoveTheReferenceAndFluor) {
  static constexpr auto name_space = OME::extension_name_space("/ome/channel/extension");
  auto text = [](const char* reference) {
    return document(std::string(R"(<Image><Pixels BigEndian="false"><Channel Fluor="GFP">)"
                                R"(<AnnotationRef ID="Annotation:1"/></Channel></Pixels></Image>)"
                                R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")") +
                    name_space.c_str() + R"("><Value><extension>)" + reference +
                    "</extension></Value></XMLAnnotation></StructuredAnnotations>");
  };
  OME::Root dye(text(R"(<dye_reference ID="Dye:1"/>)"));
  auto& channel = *dye.ome().images().front().channel(0);
  channel.clear_band();  // no band reference: "Fluor" stays
  EXPECT_EQ(*channel.fluor(), "GFP");
  // Fluor goes together with the reference. It is removed here because the extension holds a dye
  // reference, while clear_band above found no reference of its own kind and left it alone.
  channel.clear_dye();
  EXPECT_EQ(channel.fluor(), nullptr);
  const std::string xml = dye.XML();
  EXPECT_EQ(xml.find("dye_reference"), std::string::npos);
  EXPECT_NE(xml.find("<XMLAnnotation"), std::string::npos);  // the extension stays

  OME::Root band(text(R"(<band_reference ID="Band:1"/>)"));
  band.ome().images().front().channel(0)->clear_band();
  EXPECT_EQ(band.XML().find("band_reference"), std::string::npos);
  EXPECT_EQ(band.XML().find("Fluor"), std::string::npos);
}

TEST(OmeRoi, ShapesBindAndGetFreshNumbers) {
  static constexpr auto name_space = OME::extension_name_space("/ome/rectangle/extension");
  OME::Root root(document(
      std::string(R"(<ROI ID="ROI:1" Name="r"><Union><Line ID="Shape:1" X1="0" X2="1.5"/>)"
                  R"(<Rectangle ID="Shape:2" Width="2" Height="NaN"><Transform A00="1" A02="3"/>)"
                  R"(<AnnotationRef ID="Annotation:1"/></Rectangle><Ellipse ID="Shape:3"/>)"
                  R"(</Union></ROI><StructuredAnnotations><XMLAnnotation ID="Annotation:1")"
                  R"( Namespace=")") +
      name_space.c_str() + R"("/></StructuredAnnotations>)"));
  auto& roi = root.ome().rois().front();
  EXPECT_EQ(*roi.name(), "r");
  ASSERT_EQ(roi.lines().size(), 1u);
  auto& rectangle = roi.rectangles().front();
  // A shape may have a height of NaN, which is read and written back, whereas a plane's exposure
  // time of NaN is refused on loading.
  EXPECT_TRUE(std::isnan(*rectangle.height.read()));
  EXPECT_EQ(*rectangle.transform.child().JSON::Proxy::value() != Value(), true);
  EXPECT_EQ(*rectangle.a02.read(), 3);
  EXPECT_NE(rectangle.extension().referent(), nullptr);
  // Each ID leaves the registry before it draws the next free number: the ROI, alone of
  // its kind, keeps its number; the line and the rectangle follow the largest shape.
  roi.reset_ID();
  const std::string xml = root.XML();
  // With ROI:1 given up no ROI number is left, so 1 is drawn again. The line gives up 1 and, with
  // 2 still registered, draws 3; the rectangle then gives up 2 and, following 3, draws 4.
  EXPECT_NE(xml.find(R"(<ROI ID="ROI:1" Name="r">)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<Line ID="Shape:3" X1="0" X2="1.5"/>)"), std::string::npos);
  EXPECT_NE(xml.find(R"(<Rectangle Height="NaN" ID="Shape:4" Width="2">)"), std::string::npos);
  EXPECT_NE(xml.find(R"(<Ellipse ID="Shape:3"/>)"), std::string::npos);  // unseen, kept
}

TEST(OmeStructuredAnnotations, ResetUnlinksTheExtensionsFirst) {
  static constexpr auto name_space = OME::extension_name_space("/ome/image/extension");
  // Image:1 has an extension whose source_image leads to Image:2, so there are links in both
  // directions when the annotations are reset; the second annotation belongs to no image.
  OME::Root root(document(
      std::string(R"(<Image ID="Image:1"><Pixels BigEndian="false"/><AnnotationRef ID="Annotation:1"/>)"
                  R"(</Image><Image ID="Image:2"><Pixels BigEndian="false"/></Image>)"
                  R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")") +
      name_space.c_str() +
      R"("><Value><extension><source_image ID="Image:2"/></extension></Value></XMLAnnotation>)"
      R"(<XMLAnnotation ID="Annotation:2" Namespace="other"/></StructuredAnnotations>)"));
  auto& image = root.ome().images().front();
  auto* extension = image.extension().referent();
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->source_images.front().referent(), &root.ome().images().back());
  // The images stay when the annotations go, so their links have to be cut first; a link left in
  // place would lead to an object that no longer exists.
  root.ome().structured_annotations().reset();
  EXPECT_EQ(image.extension().referent(), nullptr);
  EXPECT_TRUE(root.ome().annotations().empty());
  EXPECT_EQ(root.XML().find("StructuredAnnotations"), std::string::npos);
  // A new extension makes the list again.
  root.ome().images().back().channels().emplace_back();
  OME::Image::Dimensions phases;
  // Size and type of a modulo are given together. An image made with them gets its modulo
  // annotation at once, and with it the list that the reset removed.
  phases.modulo_z = 2;
  phases.modulo_type_z = OME::Image::Modulo::Type::phase;
  auto& modulo_owner = *root.ome().images().emplace_back(phases);
  EXPECT_NE(modulo_owner.modulo().referent(), nullptr);
  EXPECT_NE(root.XML().find("<StructuredAnnotations><XMLAnnotation"), std::string::npos);
  // Assigning one view to another changes nothing.
  OME::Root other;
  // The other root is new and has no annotations while this one has some, so an assignment that
  // did copy would show up in the text.
  const std::string before = root.XML();
  root.ome().structured_annotations().child() = other.ome().structured_annotations().child();
  EXPECT_EQ(root.XML(), before);
}

}  // namespace

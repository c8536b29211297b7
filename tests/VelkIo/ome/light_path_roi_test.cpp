// Light paths with their emission band, aberrations, filter references and extension
// copies; rectangles with their transform, position and size in metres; ROIs of a single
// rectangle and ROI copies.
#include <cmath>
#include <limits>
#include <numbers>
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
using ome_test::document;
using OME::Length;
using test_support::error_of;

using ome_test::nan;
using ome_test::inf;
// Both namespaces come from the extension types themselves, so the annotations built below carry
// the same namespace as the one the tests expect in written documents.
const std::string light_path_ns = OME::Light_Path::Extension::name_space_value;
const std::string rectangle_ns = OME::Rectangle::Extension::name_space_value;

// A document with the filters "Filter:1" (500 to 550 nm) and "Filter:2" (600 to 650 nm) and
// one image whose first channel has the light path `light_path` (its content), with
// `annotations` as the structured annotations.
std::string with_light_path(const std::string& light_path, const std::string& annotations = "") {
  // Neither range states a unit, and a cut-in or cut-out without one counts as nanometres, so
  // CutIn="500" reads as 5e-7 m. With empty `annotations` the StructuredAnnotations element is
  // left out altogether.
  return document(
      R"(<Instrument ID="Instrument:1"><Filter ID="Filter:1"><TransmittanceRange CutIn="500")"
      R"( CutOut="550"/></Filter><Filter ID="Filter:2"><TransmittanceRange CutIn="600")"
      R"( CutOut="650"/></Filter></Instrument><Image ID="Image:1"><Pixels ID="Pixels:1")"
      R"( BigEndian="false"><Channel ID="Channel:1"><LightPath>)" +
      light_path + "</LightPath></Channel></Pixels></Image>" +
      (annotations.empty() ? "" : "<StructuredAnnotations>" + annotations +
                                      "</StructuredAnnotations>"));
}

// `id` must be the one named by an AnnotationRef in the light path, since that reference ties the
// extension to its light path. `inner` is the raw content of the extension element.
std::string light_path_extension(const std::string& id, const std::string& inner) {
  return R"(<XMLAnnotation ID=")" + id + R"(" Namespace=")" + light_path_ns +
         R"("><Value><extension>)" + inner + "</extension></Value></XMLAnnotation>";
}

using ome_test::first_channel;
// The reference points into `root`, so the root must outlive it. The document needs an image whose
// first channel has a light path.
OME::Light_Path& light_path(OME::Root& root) { return first_channel(root).light_path().child(); }

using ome_test::expect_same;

TEST(OmeLightPath, EmissionEdgesFromTheSettingsElseTheFilter) {
  // An edge set in the first emission settings wins, and an edge missing there falls back to the
  // first emission filter. In the third case the second settings hold CutOut="1", yet 5.5e-7 is
  // expected: later settings are ignored and the 550 nm of "Filter:1" are used.
  const struct {
    const char* light_path;
    std::string annotations;
    // Expected edges in metres, for example 0.52 µm as 5.2e-7; `nullopt` means that neither the
    // settings nor a filter supply the edge.
    std::optional<double> cut_in, cut_out;
  } cases[] = {
      {"", "", std::nullopt, std::nullopt},
      // Only the first emission filter counts.
      {R"(<EmissionFilterRef ID="Filter:2"/><EmissionFilterRef ID="Filter:1"/>)", "", 6e-7,
       6.5e-7},
      // Each edge on its own: the cut-in of the settings, the cut-out of the filter.
      {R"(<EmissionFilterRef ID="Filter:1"/><AnnotationRef ID="Annotation:1"/>)",
       light_path_extension("Annotation:1",
                            R"(<emission_filter_settings><TransmittanceRange CutIn="0.52")"
                            R"( CutInUnit="µm"/></emission_filter_settings>)"
                            R"(<emission_filter_settings><TransmittanceRange CutOut="1"/>)"
                            R"(</emission_filter_settings>)"),
       5.2e-7, 5.5e-7},
      // A range without its unit is in nanometres.
      {R"(<AnnotationRef ID="Annotation:1"/>)",
       light_path_extension("Annotation:1", R"(<emission_filter_settings><TransmittanceRange)"
                                            R"( CutIn="510"/></emission_filter_settings>)"),
       5.1e-7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.light_path);
    OME::Root root(with_light_path(c.light_path, c.annotations));
    // Taken before the getters run and compared at the end of the loop: reading must not create an
    // extension, settings or any other element.
    const std::string before = root.XML();
    const auto& path = light_path(root);
    expect_same(path.emission_cut_in_in_meters(), c.cut_in);
    expect_same(path.emission_cut_out_in_meters(), c.cut_out);
    // The band exists only when both edges do. In the last case the cut-in alone is known (510
    // nm), so its own getter returns 5.1e-7 while the band stays empty.
    EXPECT_EQ(path.emission_band_in_meters().has_value(), c.cut_in && c.cut_out);
    if (const auto band = path.emission_band_in_meters()) {
      EXPECT_DOUBLE_EQ(band->first, *c.cut_in);
      EXPECT_DOUBLE_EQ(band->second, *c.cut_out);
    }
    // None of the cases stores an aberration, whether or not there is an extension. The answer
    // must be "no value" and not 0, which would be a valid aberration.
    EXPECT_EQ(path.primary_spherical_aberration(), std::nullopt);
    EXPECT_EQ(path.primary_spherical_aberration_slope_z(), std::nullopt);
    EXPECT_EQ(root.XML(), before);
  }
}

TEST(OmeLightPath, EmissionEdgesOfCopiesFindTheirFilterById) {
  OME::Root root(with_light_path(R"(<EmissionFilterRef ID="Filter:2"/>)"));
  auto& image = root.ome().images().front();
  auto& copy = *image.channels().emplace_back();
  // Assigning within the same image gives a second light path whose filter reference holds the ID
  // text but is not bound to the filter object.
  copy = first_channel(root);
  const auto& path = copy.light_path().child();
  EXPECT_EQ(path.emission_filter_references().front().referent(), nullptr);  // not resolved
  // 600 nm of "Filter:2", found although the referent is null, so the getter must look the filter
  // up by its ID.
  expect_same(path.emission_cut_in_in_meters(), 6e-7);
  // Once the filter is gone, there is no cut-in to report.
  auto& filters = *root.ome().filters();
  // The second filter is "Filter:2", the one referred to. "Filter:1" stays, so an empty result
  // below also shows that no other filter is taken in its place.
  filters.erase(std::next(filters.begin()));
  // The original's reference was bound to the erased filter and the copy's was not; both must end
  // without a value, the first without reaching for the removed filter.
  EXPECT_EQ(first_channel(root).light_path().child().emission_cut_in_in_meters(), std::nullopt);
  EXPECT_EQ(path.emission_cut_in_in_meters(), std::nullopt);
}

TEST(OmeLightPath, EmissionSettersWriteTheFirstSettingsOfTheExtension) {
  OME::Root root(with_light_path(R"(<EmissionFilterRef ID="Filter:1"/>)"));
  auto& path = light_path(root);
  // One call on a light path without an extension has to make the annotation, refer to it from the
  // light path, add the settings and write the range.
  path.set_emission_cut_in({520, Length::nanometer});
  std::string xml = root.XML();
  // The new AnnotationRef is expected ahead of the filter reference, although the latter was there
  // first.
  EXPECT_NE(xml.find(R"(<LightPath><AnnotationRef ID="Annotation:1"/><EmissionFilterRef)"
                     R"( ID="Filter:1"/></LightPath>)"),
            std::string::npos)
      << xml;
  // Number and unit are stored as given, 520 and "nm", with no conversion to metres.
  EXPECT_NE(xml.find(R"(Namespace=")" + light_path_ns +
                     R"("><Value><extension><emission_filter_settings><TransmittanceRange)"
                     R"( CutIn="520" CutInUnit="nm"/></emission_filter_settings></extension>)"),
            std::string::npos)
      << xml;
  path.set_emission_cut_in({0.53, Length::micrometer});  // the same settings again
  // 0.53 µm now hides the 500 nm of the referenced filter, because the settings take precedence.
  expect_same(path.emission_cut_in_in_meters(), 5.3e-7);
  path.set_emission_band({1, Length::micrometer}, {2, Length::micrometer});
  EXPECT_EQ(path.emission_band_in_meters(), (std::pair{1e-6, 2e-6}));
  // Three setter calls still leave one settings item. A setter that appended would leave its new
  // values in a later item, which the getters do not read.
  EXPECT_EQ(path.extension().referent()->emission_filter_settings.size(), 1u);
  // The filter belongs to the instrument and stays as it is.
  expect_same(root.ome().filters()->front().cut_in_in_meters(), 5e-7);
}

TEST(OmeLightPath, FilterReferencesById) {
  OME::Root root(with_light_path(""));
  auto& path = light_path(root);
  const std::string before = root.XML();
  // The message shows the value as JSON text, so a string brings its own double quotes inside the
  // single ones, while the number 1 below appears bare.
  EXPECT_EQ(error_of([&] { path.add_emission_filter(Value("Filter:7")); }),
            R"(Unknown filter '"Filter:7"'.)");
  EXPECT_EQ(error_of([&] { path.add_excitation_filter(Value(1)); }), "Unknown filter '1'.");
  // A refused filter must leave no trace: no reference, and none of the extension or settings that
  // a successful excitation call makes along with it.
  EXPECT_EQ(root.XML(), before);

  path.add_excitation_filter(Value("Filter:2"));
  path.add_emission_filter(Value("Filter:1"));
  path.add_emission_filter(Value("Filter:1"));
  // The last filter is "Filter:2". A reference added by ID is bound at once, unlike one that came
  // from copying a light path.
  EXPECT_EQ(path.excitation_filter_references().front().referent(),
            &root.ome().filters()->back());
  // The same filter may be added twice, and duplicates are kept as separate references.
  EXPECT_EQ(path.emission_filter_references().size(), 2u);
  const auto* extension = path.extension().referent();
  ASSERT_NE(extension, nullptr);
  // Adding an excitation filter also makes a settings item for it. The two emission filters added
  // above make none.
  EXPECT_EQ(extension->excitation_filter_settings.size(), 1u);
  EXPECT_TRUE(extension->emission_filter_settings.empty());
  EXPECT_EQ(root.ome().filters()->front().id.count(), 3u);  // the filter and two references
  // The settings made are an empty element, and the document reads back as it was written.
  const std::string xml = root.XML();
  EXPECT_NE(xml.find("<Value><extension><excitation_filter_settings/></extension></Value>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(OME::Root(xml).XML(), xml);
}

TEST(OmeLightPath, Aberrations) {
  OME::Root stored(with_light_path(
      R"(<AnnotationRef ID="Annotation:1"/>)",
      light_path_extension("Annotation:1", R"(<aberrations primary_spherical="3"/>)")));
  expect_same(light_path(stored).primary_spherical_aberration(), 3.0);
  // `referent()` gives a pointer to const, so the cast is needed to put values into the extension
  // that the setters of the light path do not offer.
  auto& bound = const_cast<OME::Light_Path::Extension&>(*light_path(stored).extension().referent());
  // The qualified call stores the raw JSON value as text. The getter has to turn the text
  // "-Infinity" into a number, but must throw on "steep" and not report a missing value.
  bound.aberrations.primary_spherical_slope_z.JSON::Proxy::set(Value("-Infinity"));
  expect_same(light_path(stored).primary_spherical_aberration_slope_z(), -inf);
  bound.aberrations.primary_spherical_slope_z.JSON::Proxy::set(Value("steep"));
  EXPECT_THROW((void)light_path(stored).primary_spherical_aberration_slope_z(),
               std::bad_variant_access);

  OME::Root root(with_light_path(""));
  auto& path = light_path(root);
  const std::string before = root.XML();
  // NaN is refused with an exception, and the document must then equal the one before the call, so
  // the extension made on the way has to be undone.
  EXPECT_THROW(path.set_primary_spherical_aberration(nan), std::bad_variant_access);
  EXPECT_EQ(path.extension().referent(), nullptr);  // made on the way, and gone again
  EXPECT_EQ(path.primary_spherical_aberration(), std::nullopt);
  EXPECT_EQ(root.XML(), before);
  // Only the slope is written. The other aberration must not turn up as an attribute with a
  // default value.
  path.set_primary_spherical_aberration_slope_z(-0.5);
  EXPECT_NE(root.XML().find(R"("><Value><extension><aberrations primary_spherical_slope_z="-0.5"/>)"
                            R"(</extension></Value>)"),
            std::string::npos);
}

TEST(OmeLightPath, ExtensionCopiesListsItemByItem) {
  // The items differ on purpose: a range with mixed units and a transmittance, settings without a
  // range, and a range with nothing but a tolerance. Swapped, merged or dropped items would
  // therefore show.
  const std::string three =
      R"(<excitation_filter_settings><TransmittanceRange CutIn="1" CutInUnit="m" CutOut="2")"
      R"( Transmittance="0.5"/></excitation_filter_settings><excitation_filter_settings/>)"
      R"(<excitation_filter_settings><TransmittanceRange CutInTolerance="3")"
      R"( CutInToleranceUnit="mm"/></excitation_filter_settings>)";
  OME::Root root(document(
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false"><Channel ID="Channel:1">)"
      R"(<LightPath><AnnotationRef ID="Annotation:1"/></LightPath></Channel><Channel)"
      R"( ID="Channel:2"><LightPath><AnnotationRef ID="Annotation:2"/></LightPath></Channel>)"
      R"(</Pixels></Image><StructuredAnnotations>)" +
      light_path_extension("Annotation:1", three + R"(<aberrations primary_spherical="1"/>)") +
      light_path_extension("Annotation:2",
                           R"(<excitation_filter_settings><TransmittanceRange CutOut="9"/>)"
                           R"(</excitation_filter_settings><emission_filter_settings>)"
                           R"(<TransmittanceRange CutIn="7"/></emission_filter_settings>)"
                           R"(<aberrations primary_spherical="2" primary_spherical_slope_z="4"/>)") +
      "</StructuredAnnotations>"));
  auto& channels = root.ome().images().front().channels();
  using Extension = OME::Light_Path::Extension;
  // Dereferences the referent without a check, so the channel's light path must already refer to
  // an extension annotation, as both channels here do.
  auto extension_of = [](OME::Channel& channel) -> Extension& {
    return const_cast<Extension&>(*channel.light_path().child().extension().referent());
  };
  Extension& source = extension_of(channels.front());
  Extension& target = extension_of(channels.back());
  // The target starts with one excitation item, one emission item and both aberrations, so the
  // assignment has to grow one list, remove another and drop a value. `reset_ID` then gives the
  // target an ID of its own, "Annotation:3" in the text expected below.
  target = source;
  target.reset_ID();
  // Three items in the source's order and with its values; the second without range.
  const auto& settings = target.excitation_filter_settings;
  ASSERT_EQ(settings.size(), 3u);
  auto item = settings.begin();
  expect_same(item->transmittance_range.cut_in_in_meters(), 1.0);
  // CutOut="2" has no unit and counts as 2 nm, although the CutIn of the same range is in metres:
  // the unit of one edge does not carry over to the other.
  expect_same(item->transmittance_range.cut_out_in_meters(), 2e-9);
  EXPECT_EQ(*item->transmittance_range.transmittance.read(), 0.5);
  // The second settings are an empty element, and the copy must keep the range absent instead of
  // making an empty one. The increments here and below walk through the list, so the order of
  // these lines matters.
  EXPECT_FALSE((++item)->transmittance_range.List_Document::has_value());
  expect_same((++item)->transmittance_range.cut_in_tolerance.read(), 3e-3);
  // The emission list of the source is empty: the target's goes with its key.
  EXPECT_FALSE(target.emission_filter_settings.has_value());
  // The target had 2 and a slope of 4, the source has 1 and no slope. The slope has to go:
  // assignment replaces the old values and does not merge with them.
  EXPECT_EQ(*target.aberrations.primary_spherical.read(), 1.0);
  EXPECT_FALSE(target.aberrations.primary_spherical_slope_z.has_value());
  const std::string xml = root.XML();
  const std::string copied =
      R"(<XMLAnnotation ID="Annotation:3" Namespace=")" + light_path_ns + R"("><Value><extension>)"
      R"(<aberrations primary_spherical="1"/><excitation_filter_settings><TransmittanceRange)"
      R"( CutIn="1" CutInUnit="m" CutOut="2" Transmittance="0.5"/></excitation_filter_settings>)"
      R"(<excitation_filter_settings/><excitation_filter_settings><TransmittanceRange)"
      R"( CutInTolerance="3" CutInToleranceUnit="mm"/></excitation_filter_settings></extension>)";
  EXPECT_NE(xml.find(copied), std::string::npos) << xml;

  // And back onto one item: a single one of the source's.
  Extension& shorter = extension_of(channels.front());
  OME::Root single(document(
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false"><Channel ID="Channel:1">)"
      R"(<LightPath><AnnotationRef ID="Annotation:1"/></LightPath></Channel></Pixels></Image>)"
      R"(<StructuredAnnotations>)" +
      light_path_extension("Annotation:1", R"(<excitation_filter_settings><TransmittanceRange)"
                                           R"( CutIn="5"/></excitation_filter_settings>)") +
      "</StructuredAnnotations>"));
  // Here the list alone is assigned, across two documents, and shrinks from three items to one.
  // The remaining item must hold the new cut-in, 5 nm, and not the old 1 m.
  shorter.excitation_filter_settings = extension_of(first_channel(single)).excitation_filter_settings;
  ASSERT_EQ(shorter.excitation_filter_settings.size(), 1u);
  expect_same(shorter.excitation_filter_settings.front().transmittance_range.cut_in_in_meters(),
              5e-9);
}

// ---- rectangles and ROIs --------------------------------------------------------------

std::string with_roi(const std::string& union_inner, const std::string& annotations = "") {
  // An empty `union_inner` gives an ROI without shapes, in which the geometry setters make the
  // rectangle themselves.
  return document(R"(<ROI ID="ROI:1"><Union>)" + union_inner + "</Union></ROI>" +
                  (annotations.empty() ? "" : "<StructuredAnnotations>" + annotations +
                                                  "</StructuredAnnotations>"));
}

// `attributes` go onto the extension element itself; they hold the units of position and size,
// which the Rectangle element does not state.
std::string rectangle_extension(const std::string& id, const std::string& attributes) {
  return R"(<XMLAnnotation ID=")" + id + R"(" Namespace=")" + rectangle_ns +
         R"("><Value><extension )" + attributes + "/></Value></XMLAnnotation>";
}

OME::ROI& first_roi(OME::Root& root) { return root.ome().rois().front(); }

// NaN is unequal to itself, so a NaN in `expected` stands for "must be NaN" and is tested
// separately. Other components, infinities included, are compared as doubles.
void expect_position(const QB::XYZ<double>& actual, const QB::XYZ<double>& expected) {
  for (auto member : QB::XYZ<double>::members) {
    if (std::isnan(expected.*member))
      EXPECT_TRUE(std::isnan(actual.*member));
    else
      EXPECT_DOUBLE_EQ(actual.*member, expected.*member);
  }
}

TEST(OmeRectangle, LengthsNeedTheExtensionsUnits) {
  OME::Root without(with_roi(
      R"(<Rectangle ID="Shape:1" X="-1" Y="-1" Width="2" Height="2"><Transform A00="0")"
      R"( A10="1" A01="-1" A11="0" A02="5" A12="6"/></Rectangle>)"));
  const auto& bare = first_roi(without).rectangles().front();
  // The transform moves by 5 and 6, but without units these are not lengths, so the result is NaN
  // and not a guess. The rotation needs no unit: A00 = 0 and A10 = 1 give pi/2.
  expect_position(bare.position_in_meters(), {nan, nan, nan});
  expect_position(bare.shape_in_meters(), {nan, nan, nan});
  EXPECT_DOUBLE_EQ(bare.rotation_angle_in_radians(), std::numbers::pi / 2);

  // 250 µm give 2.5e-4 m, while "pixel" and "furlong" have no length in metres and give NaN
  // without an exception. Zero is the exception: it is 0 even in pixels.
  const struct {
    const char* a02;
    const char* unit;
    double x;
  } cases[] = {{"250", "µm", 2.5e-4}, {"250", "pixel", nan}, {"0", "pixel", 0},
               {"0", "km", 0},        {"3", "m", 3},          {"1", "furlong", nan},
               {"NaN", "m", nan},     {"Infinity", "nm", inf}};
  for (const auto& c : cases) {
    OME::Root root(with_roi(
        std::string(R"(<Rectangle ID="Shape:1" Width="2"><AnnotationRef ID="Annotation:1"/>)"
                    R"(<Transform A02=")") +
            c.a02 + R"("/></Rectangle>)",
        rectangle_extension("Annotation:1", std::string("position_x_unit=\"") + c.unit +
                                                R"(" size_x_unit="mm")")));
    const auto& rectangle = first_roi(root).rectangles().front();
    const double x = rectangle.position_x_in_meters();
    if (std::isnan(c.x))
      EXPECT_TRUE(std::isnan(x)) << c.a02 << " " << c.unit;
    else
      EXPECT_DOUBLE_EQ(x, c.x) << c.a02 << " " << c.unit;
    // The unit of the size stands on its own, so 2 mm are read correctly even in the cases where
    // the position has no usable unit.
    EXPECT_DOUBLE_EQ(rectangle.size_x_in_meters(), 2e-3);
    EXPECT_TRUE(std::isnan(rectangle.position_y_in_meters()));  // no unit for y
  }
}

TEST(OmeRectangle, RotationOfTheTransform) {
  OME::Root root(with_roi(R"(<Rectangle ID="Shape:1"/>)"));
  auto& rectangle = first_roi(root).rectangles().front();
  EXPECT_EQ(rectangle.rotation_angle_in_radians(), 0);
  // The values reach pi itself, which must come back as +pi and not as -pi. The small tolerance
  // allows for rounding on the way through the matrix entries.
  for (double angle : {0.0, 0.3, -1.2, std::numbers::pi / 2, 3.0, std::numbers::pi}) {
    rectangle.set_rotation_angle_in_radians(angle);
    EXPECT_NEAR(rectangle.rotation_angle_in_radians(), angle, 1e-15) << angle;
  }
  rectangle.set_rotation_angle_in_radians(std::numbers::pi / 2);
  // The cosine of the double nearest pi/2 is about 6.1e-17, not 0, and is stored unrounded; the
  // XML expected below shows the same number.
  EXPECT_EQ(*rectangle.a00.read(), std::cos(std::numbers::pi / 2));
  EXPECT_EQ(*rectangle.a11.read(), std::cos(std::numbers::pi / 2));
  EXPECT_EQ(*rectangle.a10.read(), 1);
  EXPECT_EQ(*rectangle.a01.read(), -1);
  // Translation and corners were written as 0 where there were none.
  EXPECT_NE(root.XML().find(R"(<Rectangle Height="0" ID="Shape:1" Width="0" X="0" Y="0">)"
                            R"(<Transform A00="6.123233995736766e-17" A01="-1" A02="0" A10="1")"
                            R"( A11="6.123233995736766e-17" A12="0"/></Rectangle>)"),
            std::string::npos)
      << root.XML();
  // A non-finite angle stores "NaN".
  rectangle.set_rotation_angle_in_radians(inf);
  // The entry is held as the text "NaN", and reading such a matrix gives the angle 0 without
  // throwing.
  EXPECT_EQ(*rectangle.a00.value(), Value("NaN"));
  EXPECT_EQ(rectangle.rotation_angle_in_radians(), 0);

  // A matrix that is no plain rotation yields 0. With A00 = A11 = 0.6 and A10 = 0.8, A01 = -0.8
  // makes a rotation of atan2(0.8, 0.6), about 0.927, while A01 = +0.8 does not.
  const struct {
    const char* transform;
    double angle;
  } cases[] = {{R"(A00="2" A10="0" A01="0" A11="2")", 0},  // a scaling
               {R"(A00="1")", 0},
               {R"(A00="0.6" A10="0.8" A01="-0.8" A11="0.6")", std::atan2(0.8, 0.6)},
               {R"(A00="0.6" A10="0.8" A01="0.8" A11="0.6")", 0},
               {R"(A00="NaN" A10="0" A01="0" A11="NaN")", 0}};
  for (const auto& c : cases) {
    OME::Root read(with_roi(std::string(R"(<Rectangle><Transform )") + c.transform +
                            "/></Rectangle>"));
    EXPECT_DOUBLE_EQ(first_roi(read).rectangles().front().rotation_angle_in_radians(), c.angle)
        << c.transform;
  }
  OME::Root text(with_roi(R"(<Rectangle><Transform A00="1" A10="0" A01="0" A11="1"/></Rectangle>)"));
  // Unlike the text "NaN", a word that is no number must throw. The angle is asked of the ROI,
  // which passes the question on to its single rectangle.
  first_roi(text).rectangles().front().a10.JSON::Proxy::set(Value("zero"));
  EXPECT_THROW((void)first_roi(text).rotation_angle_in_radians(), std::bad_variant_access);
}

TEST(OmeRectangle, PositionAndShapeInMetres) {
  OME::Root root(with_roi(""));
  auto& roi = first_roi(root);
  // The union is empty, so the setter has to make the rectangle, its transform and its extension.
  // x and y go into A02 and A12; the transform has no place for z, which goes into the extension.
  roi.set_position_in_meters({1e-3, 2e-3, 5e-6});
  expect_position(roi.position_in_meters(), {1e-3, 2e-3, 5e-6});
  const std::string xml = root.XML();
  EXPECT_NE(xml.find(R"(<Rectangle Height="0" ID="Shape:1" Width="0" X="0" Y="0"><AnnotationRef)"
                     R"( ID="Annotation:1"/><Transform A00="1" A01="0" A02="0.001" A10="0")"
                     R"( A11="1" A12="0.002"/></Rectangle>)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<Value><extension position_x_unit="m" position_y_unit="m")"
                     R"( position_z="5e-06" position_z_unit="m"/></Value>)"),
            std::string::npos)
      << xml;

  OME::Root shaped(with_roi(""));
  auto& other = first_roi(shaped);
  // The corner is set so that the rectangle is centred on the origin: a width of 4e-6 gives X =
  // -2e-6 and a height of 2e-6 gives Y = -1e-6. The depth goes into the extension.
  other.set_shape_in_meters({4e-6, 2e-6, 1e-6});
  expect_position(other.shape_in_meters(), {4e-6, 2e-6, 1e-6});
  expect_position(other.position_in_meters(), {nan, nan, nan});  // no transform
  EXPECT_NE(shaped.XML().find(R"(<Rectangle Height="2e-06" ID="Shape:1" Width="4e-06")"
                              R"( X="-2e-06" Y="-1e-06"><AnnotationRef ID="Annotation:1"/>)"
                              R"(</Rectangle>)"),
            std::string::npos);
  EXPECT_NE(shaped.XML().find(R"(<extension size_x_unit="m" size_y_unit="m" size_z="1e-06")"
                              R"( size_z_unit="m"/>)"),
            std::string::npos);

  // Non-finite z values are kept as text and read back.
  other.set_position_in_meters({0, 0, -inf});
  other.set_shape_in_meters({1, 1, nan});
  // Reading from the written text, and not from `other`, shows that the values survive in the
  // file.
  OME::Root again(shaped.XML());
  EXPECT_EQ(first_roi(again).position_in_meters().z, -inf);
  EXPECT_TRUE(std::isnan(first_roi(again).shape_in_meters().z));
  EXPECT_EQ(first_roi(again).shape_in_meters().x, 1);

  // A new extension has no "Value"; a z size makes "Value", "extension" and two attributes.
  OME::Root z_only(with_roi(R"(<Rectangle ID="Shape:1"/>)"));
  struct Access : OME::Rectangle {
    using OME::Rectangle::extension_;
  };
  auto& extension = static_cast<Access&>(first_roi(z_only).rectangles().front()).extension_;
  // Makes the annotation and the reference to it without storing any value yet.
  extension.get_referent();
  EXPECT_NE(z_only.XML().find(R"(Namespace=")" + rectangle_ns + "\"/>"), std::string::npos);
  extension->size_z.write({1, Length::micrometer});
  EXPECT_NE(z_only.XML().find(R"("><Value><extension size_z="1" size_z_unit="µm"/></Value>)"),
            std::string::npos);
}

TEST(OmeRoi, GeometryOfTheSingleRectangle) {
  OME::Root root(document(R"(<ROI ID="ROI:1"/><ROI ID="ROI:2"><Union><Line ID="Shape:7"/>)"
                          R"(</Union></ROI><ROI ID="ROI:3"><Union><Rectangle/><Rectangle/>)"
                          R"(</Union></ROI>)"));
  // The iterator moves on through the three ROIs further down: one without shapes, one with a line
  // and one with two rectangles.
  auto roi = root.ome().rois().begin();
  const std::string before = root.XML();
  // Without shapes the const form finds nothing and the getters refuse.
  EXPECT_EQ(std::as_const(*roi).single_rectangle(), nullptr);
  EXPECT_EQ(error_of([&] { (void)std::as_const(*roi).position_in_meters(); }),
            "ROI is not single rectangle");
  EXPECT_THROW((void)std::as_const(*roi).rotation_angle_in_radians(),
               OME::ROI::ROI_is_not_Single_Rectangle);
  EXPECT_EQ(root.XML(), before);
  // The non-const form makes the rectangle, with a fresh shape ID.
  OME::Rectangle* made = roi->single_rectangle();
  ASSERT_NE(made, nullptr);
  // "Shape:7" is in the document, and the two rectangles without an ID take a number each when the
  // document is read, so the next free one is 10.
  EXPECT_EQ(*made->id.read(), "Shape:10");
  EXPECT_NE(root.XML().find(R"(<ROI ID="ROI:1"><Union><Rectangle ID="Shape:10"/></Union></ROI>)"),
            std::string::npos);
  // A second call finds the rectangle made before and must not add another, which would leave the
  // ROI with two.
  EXPECT_EQ(roi->single_rectangle(), made);
  roi->set_rotation_angle_in_radians(0.5);
  EXPECT_DOUBLE_EQ(roi->rotation_angle_in_radians(), 0.5);

  // A braced list is evaluated from left to right, so this visits "ROI:2" and then "ROI:3".
  // Neither is a single rectangle, and the non-const form must return null there instead of adding
  // a shape.
  for (auto* other : {&*++roi, &*++roi}) {
    EXPECT_EQ(other->single_rectangle(), nullptr);
    EXPECT_THROW(other->set_shape_in_meters({1, 1, 1}), OME::ROI::ROI_is_not_Single_Rectangle);
    EXPECT_THROW((void)other->shape_in_meters(), OME::ROI::ROI_is_not_Single_Rectangle);
  }
  EXPECT_EQ(root.ome().rois().back().rectangles().size(), 2u);  // nothing made there
}

TEST(OmeRoi, CopiesWithFreshIds) {
  OME::Root root(document(
      R"(<ROI ID="ROI:1" Name="cell"><Description>nucleus</Description><Union><Line ID="Shape:1")"
      R"( X1="1" X2="2" Y1="3" Y2="4" TheZ="2"><AnnotationRef ID="Annotation:9"/></Line>)"
      R"(<Line ID="Shape:2" X1="5"><Transform A00="1" A02="7"/></Line><Rectangle ID="Shape:3")"
      R"( X="-1" Y="-1" Width="2" Height="2"><AnnotationRef ID="Annotation:9"/><AnnotationRef)"
      R"( ID="Annotation:1"/><Transform A00="1" A10="0" A01="0" A11="1" A02="3" A12="4"/>)"
      R"(</Rectangle></Union></ROI><StructuredAnnotations>)" +
      rectangle_extension("Annotation:1", R"(position_x_unit="mm" position_y_unit="mm")") +
      R"(<XMLAnnotation ID="Annotation:9" Namespace="urn:other"/></StructuredAnnotations>)"));
  auto& rois = root.ome().rois();
  const OME::ROI& source = rois.front();
  auto& copy = *rois.emplace_back(source);
  EXPECT_EQ(*copy.id.read(), "ROI:2");
  EXPECT_EQ(*copy.name(), "cell");
  EXPECT_EQ(*copy.description(), "nucleus");
  ASSERT_EQ(copy.lines().size(), 2u);
  ASSERT_EQ(copy.rectangles().size(), 1u);
  // Lines come first and the rectangle last, matching the order in which the copy hands out new
  // IDs after the source's "Shape:3".
  std::vector<std::string> shape_ids;
  for (const auto& line : copy.lines()) shape_ids.push_back(*line.id.read());
  shape_ids.push_back(*copy.rectangles().front().id.read());
  EXPECT_EQ(shape_ids, (std::vector<std::string>{"Shape:4", "Shape:5", "Shape:6"}));
  EXPECT_EQ(*copy.lines().front().y2.read(), 4);
  EXPECT_EQ(*copy.lines().front().the_z.read(), 2);
  EXPECT_EQ(*copy.lines().back().a02.read(), 7);
  // 3 and 4 are millimetres only through the units in the extension, so this also shows that the
  // units were copied. No z position is stored, hence the NaN.
  expect_position(copy.rectangles().front().position_in_meters(), {3e-3, 4e-3, nan});
  // The rectangle's extension is an annotation of its own; other entries are not carried.
  const auto* extension = copy.rectangles().front().extension().referent();
  ASSERT_NE(extension, nullptr);
  EXPECT_NE(extension, source.rectangles().front().extension().referent());
  // The new number follows the highest one in use, 9; the free numbers between 1 and 9 are not
  // filled.
  EXPECT_EQ(*extension->id.read(), "Annotation:10");
  EXPECT_TRUE(copy.lines().front().annotation_references.empty());
  // The source rectangle has two references, to "Annotation:9" and to its extension. The copy
  // keeps one, to its own new extension.
  EXPECT_EQ(copy.rectangles().front().annotation_references.size(), 1u);
  // "Annotation:1", "Annotation:9" and the copy's "Annotation:10".
  EXPECT_EQ(root.ome().annotations().size(), 3u);

  // Assigned from an ROI without description, the copy has none either.
  auto& bare = *rois.emplace_back();
  copy = bare;
  // Assignment alone does not give the ROI an ID of its own, so it gets a fresh one here.
  copy.reset_ID();
  EXPECT_EQ(copy.description(), nullptr);
  EXPECT_TRUE(copy.rectangles().empty());
  EXPECT_EQ(root.ome().annotations().size(), 2u);  // the copy's extension went with it
  // The shapes were the content of the copy's union, which must go with them and not stay behind
  // as an empty element.
  EXPECT_EQ(root.XML().find("<Union/>"), std::string::npos);
}

}  // namespace

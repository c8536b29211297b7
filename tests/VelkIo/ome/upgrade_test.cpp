// The upgrade steps of images and channels: older rotation, line, gating and deactivation
// annotations become extension values exactly once, and channels link the band of their dye.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using ome_test::document;
using test_support::error_of;

const std::string rotation_ns = OME::Image::legacy_rotation_name_space_value;
const std::string lines_ns(OME::Channel::legacy_lines_name_space_text.view());
const std::string gating_ns(OME::Channel::legacy_gating_name_space_text.view());
const std::string deactivation_ns(OME::Channel::legacy_deactivation_name_space_text.view());

using ome_test::annotation;

std::string refs(std::initializer_list<int> ns) {
  std::string text;
  for (int n : ns) text += R"(<AnnotationRef ID="Annotation:)" + std::to_string(n) + R"("/>)";
  return text;
}

// An instrument with a 775 nm laser, one image with the annotation references
// `image_refs` and one channel with `channel_refs`, and the annotations.
std::string scene(const std::string& image_refs, const std::string& channel_refs,
                  const std::string& annotations) {
  return document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1" Wavelength="775")"
      R"( WavelengthUnit="nm"/></Instrument>)"
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false" DimensionOrder="XYZCT")"
      R"( Type="uint8" SizeX="1" SizeY="1" SizeZ="1" SizeC="1" SizeT="1">)"
      R"(<Channel ID="Channel:1">)" +
      channel_refs + "</Channel></Pixels>" + image_refs +
      "</Image><StructuredAnnotations>" + annotations + "</StructuredAnnotations>");
}

OME::Image& image_of(OME::Root& root) { return root.ome().images().front(); }
OME::Channel& channel_of(OME::Root& root) { return *image_of(root).channel(0); }

bool mentions(const OME::Root& root, const std::string& text) {
  return root.XML().find(text) != std::string::npos;
}

TEST(OmeUpgrade, RotationOnceThenTheChannels) {
  // The first entry names an annotation of another namespace: passed over and kept.
  OME::Root root(scene(refs({1, 2}), refs({3}),
                       annotation(1, "urn:other", "") +
                           annotation(2, rotation_ns, R"(<rotation angle="90" angle_unit="deg"/>)") +
                           annotation(3, lines_ns, R"(<lines accumulation="4"/>)")));
  auto& image = image_of(root);
  EXPECT_DOUBLE_EQ(image.rotation_angle_in_degrees(), 90);
  EXPECT_DOUBLE_EQ(image.rotation_angle_in_radians(), M_PI / 2);
  EXPECT_EQ(channel_of(root).line_accumulation(), 4);
  EXPECT_FALSE(mentions(root, rotation_ns));
  EXPECT_FALSE(mentions(root, lines_ns));
  EXPECT_TRUE(mentions(root, R"(<AnnotationRef ID="Annotation:1"/>)"));
  EXPECT_FALSE(image.update_1());
  const std::string upgraded = root.XML();
  OME::Root again(upgraded);
  EXPECT_EQ(again.XML(), upgraded);

  // Without "angle" nothing is set, but the annotation goes; the step still counts.
  OME::Root no_angle(scene(refs({1}), "", annotation(1, rotation_ns, R"(<rotation/>)")));
  EXPECT_FALSE(mentions(no_angle, rotation_ns));
  EXPECT_EQ(image_of(no_angle).extension().referent(), nullptr);

  // Without a rotation annotation the channels are not visited.
  OME::Root channels_only(scene("", refs({1}), annotation(1, lines_ns, R"(<lines accumulation="4"/>)")));
  EXPECT_EQ(channel_of(channels_only).line_accumulation(), std::nullopt);
  EXPECT_FALSE(image_of(channels_only).update_1());
  EXPECT_TRUE(mentions(channels_only, lines_ns));
}

TEST(OmeUpgrade, RefusedRotations) {
  const struct {
    const char* rotation;
    const char* error;
  } cases[] = {
      {R"(<rotation angle="1"/>)", "bad variant access JSON path '' not found."},
      {R"(<rotation angle="1" angle_unit="turn"/>)", "bad variant access"},
      {R"(<rotation angle="x" angle_unit="rad"/>)", "stod"},
      {R"(<rotation angle="1e999" angle_unit="rad"/>)", "stod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    EXPECT_EQ(error_of([&] { OME::Root(scene(refs({1}), "", annotation(1, rotation_ns, c.rotation))); }),
              c.error);
  }
  // An annotation without content: the path after the missing step.
  EXPECT_EQ(error_of([] {
              OME::Root(scene(refs({1}), "",
                              R"(<XMLAnnotation ID="Annotation:1" Namespace=")" + rotation_ns +
                                  R"("/>)"));
            }),
            "bad variant access JSON path '/Value/0//rotation/0' not found.");
}

TEST(OmeUpgrade, ChannelLinesGatingAndDeactivation) {
  // Loaded without a rotation annotation, so that the channel step runs here.
  const std::string converted =
      annotation(1, lines_ns, R"(<lines accumulation=" 4.7"/>)") +
      annotation(2, lines_ns, R"(<lines accumulation="9"/>)") +
      annotation(3, gating_ns, R"(<gating delay="1.5" delay_unit="ns" width="3" width_unit="ns"/>)") +
      annotation(4, deactivation_ns,
                 R"(<deactivation wavelength="760" wavelength_unit="nm" z_component="0.25">)"
                 R"(<LightSourceSettings ID="LightSource:1" Attenuation="0.5" Wavelength="700")"
                 R"( WavelengthUnit="nm"/></deactivation>)");
  OME::Root root(scene("", refs({1, 2, 3, 4}), converted));
  auto& channel = channel_of(root);
  EXPECT_TRUE(channel.update_1());
  EXPECT_EQ(channel.line_accumulation(), 4);
  EXPECT_DOUBLE_EQ(*channel.gating_delay_in_seconds(), 1.5e-9);
  EXPECT_DOUBLE_EQ(*channel.gating_width_in_seconds(), 3e-9);
  // The light source's wavelength wins over the element's; the settings keep their own.
  EXPECT_DOUBLE_EQ(*channel.deactivation_wavelength_in_meters(), 7.75e-7);
  EXPECT_DOUBLE_EQ(*channel.deactivation_z_component(), 0.25);
  const auto* settings = channel.deactivation_light_source();
  ASSERT_NE(settings, nullptr);
  EXPECT_DOUBLE_EQ(*settings->wavelength_in_meters(), 7e-7);
  EXPECT_EQ(settings->attenuation.read(), 0.5);
  // The second lines annotation stays, with its entry.
  EXPECT_EQ(root.ome().annotations().size(), 2u);  // it and the channel extension
  EXPECT_TRUE(mentions(root, R"(<AnnotationRef ID="Annotation:2"/>)"));
  EXPECT_TRUE(mentions(root, R"(accumulation="9")"));
  EXPECT_FALSE(mentions(root, gating_ns));
  EXPECT_FALSE(mentions(root, deactivation_ns));
  // Again: the second lines annotation now.
  EXPECT_TRUE(channel.update_1());
  EXPECT_EQ(channel.line_accumulation(), 9);
  EXPECT_FALSE(channel.update_1());

  // Without "width" nothing is set, but the annotation goes.
  OME::Root half(scene("", refs({1}), annotation(1, gating_ns, R"(<gating delay="1" delay_unit="ns"/>)")));
  EXPECT_TRUE(channel_of(half).update_1());
  EXPECT_EQ(channel_of(half).gating_delay_in_seconds(), std::nullopt);
  EXPECT_FALSE(mentions(half, gating_ns));
}

TEST(OmeUpgrade, RefusedChannelAnnotationsStay) {
  const struct {
    std::string annotation;
    const char* error;
  } cases[] = {
      {annotation(1, lines_ns, R"(<lines accumulation="many"/>)"), "stoi"},
      {annotation(1, lines_ns, R"(<lines accumulation="3000000000"/>)"), "stoi"},
      {annotation(1, gating_ns, R"(<gating delay="1" delay_unit="hour" width="1" width_unit="ns"/>)"),
       "bad variant access"},
      {annotation(1, deactivation_ns, R"(<deactivation><LightSourceSettings/></deactivation>)"),
       "bad variant access JSON path '' not found."},
      {annotation(1, deactivation_ns,
                  R"(<deactivation><LightSourceSettings ID="LightSource:9"/></deactivation>)"),
       R"(Unknown light source '"LightSource:9"'.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotation);
    OME::Root root(scene("", refs({1}), c.annotation));
    const std::string before = root.XML();
    EXPECT_EQ(error_of([&] { channel_of(root).update_1(); }), c.error);
    EXPECT_TRUE(mentions(root, R"(<AnnotationRef ID="Annotation:1"/>)"));
    EXPECT_EQ(*root.ome().annotations().front().id.read(), "Annotation:1");
  }
}

TEST(OmeUpgrade, NumbersReadInTheCLocale) {
  // A decimal comma locale must not change how "1.5" reads.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no decimal comma locale installed";
  OME::Root root(scene("", refs({1}),
                       annotation(1, gating_ns,
                                  R"(<gating delay="1.5" delay_unit="s" width="2.5" width_unit="s"/>)")));
  channel_of(root).update_1();
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_DOUBLE_EQ(*channel_of(root).gating_delay_in_seconds(), 1.5);
}

TEST(OmeUpgrade, ChannelsLinkTheBandOfTheirDye) {
  // A project with the dyes "GFP" and "mCherry" but no bands: its step makes one band per
  // dye.
  const std::string project_ns = OME::Project::Extension::name_space_value;
  auto text = [&](const std::string& channel, const std::string& more = "") {
    return document(
        R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/></Project>)"
        R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false" DimensionOrder="XYZCT")"
        R"( Type="uint8" SizeX="1" SizeY="1" SizeZ="1" SizeC="2" SizeT="1">)" +
        channel + "</Pixels></Image><StructuredAnnotations>" +
        annotation(1, project_ns,
                   R"(<extension><dye ID="Dye:1" name="GFP"/><dye ID="Dye:2" name="mCherry"/>)"
                   R"(</extension>)") + more +
        "</StructuredAnnotations>");
  };
  // Through the extension's one dye reference, and through the "Fluor" text.
  OME::Root root(text(R"(<Channel ID="Channel:1"><AnnotationRef ID="Annotation:2"/></Channel>)"
                      R"(<Channel ID="Channel:2" Fluor="Cherry"/>)",
                      annotation(2, OME::Channel::Extension::name_space_value,
                                 R"(<extension><dye_reference ID="Dye:2"/></extension>)")));
  auto& image = image_of(root);
  const auto& bands = *root.ome().bands();
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(image.channel(0)->band(), &bands.back());
  EXPECT_EQ(image.channel(1)->band(), &bands.back());

  // A fluor that no dye name holds: nothing changes.
  OME::Root none(text(R"(<Channel ID="Channel:1" Fluor="DAPI"/>)"));
  EXPECT_EQ(image_of(none).channel(0)->band(), nullptr);
  EXPECT_EQ(*image_of(none).channel(0)->fluor(), "DAPI");
}

}  // namespace

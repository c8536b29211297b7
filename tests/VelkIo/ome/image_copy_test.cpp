// Deep copies of images and the merging of channels from another image.
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using ome_test::document;

std::string pixels(int id, int size_c, const std::string& inside) {
  const std::string n = std::to_string(id);
  return R"(<Pixels ID="Pixels:)" + n +
         R"(" BigEndian="false" DimensionOrder="XYZCT" Type="uint8" SizeX="2" SizeY="2")"
         R"( SizeZ="2" SizeC=")" +
         std::to_string(size_c) + R"(" SizeT="1">)" + inside + "</Pixels>";
}

using ome_test::annotation;

// Image:1 has two channels (the first with settings and an extension), four planes, an
// ROI reference, two foreign annotations and its extension; Image:2 has three bare
// channels; Image:3 none.
std::string scene() {
  return document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/></Instrument>)"
      R"(<Image ID="Image:1">)" +
      pixels(1, 2,
             R"(<Channel ID="Channel:1" Name="a"><LightSourceSettings ID="LightSource:1")"
             R"( Attenuation="0.5"/><AnnotationRef ID="Annotation:3"/></Channel>)"
             R"(<Channel ID="Channel:2" Name="b"/>)"
             R"(<Plane TheZ="0" TheT="0" TheC="0"/><Plane TheZ="1" TheT="0" TheC="0"/>)"
             R"(<Plane TheZ="0" TheT="0" TheC="1"/><Plane TheZ="1" TheT="0" TheC="1" DeltaT="2"/>)") +
      R"(<ROIRef ID="ROI:1"/><AnnotationRef ID="Annotation:1"/><AnnotationRef ID="Annotation:2"/>)"
      R"(<AnnotationRef ID="Annotation:4"/></Image>)"
      R"(<Image ID="Image:2">)" +
      pixels(2, 3,
             R"(<Channel ID="Channel:3"><LightSourceSettings ID="LightSource:1"/></Channel>)"
             R"(<Channel ID="Channel:4"/><Channel ID="Channel:5"/>)") +
      R"(</Image><Image ID="Image:3">)" + pixels(3, 1, "") +
      R"(</Image><ROI ID="ROI:1"/><StructuredAnnotations>)" + annotation(1, "urn:a") +
      annotation(2, "urn:b") +
      annotation(3, OME::Channel::Extension::name_space_value,
                 R"(<extension><line accumulation="3"/></extension>)") +
      annotation(4, OME::Image::Extension::name_space_value, R"(<extension type="derived"/>)") +
      "</StructuredAnnotations>");
}

using ome_test::image_at;

std::vector<std::string> channel_ids(const OME::Image& image) {
  std::vector<std::string> ids;
  for (const auto& channel : image.channels()) ids.push_back(*channel.id.read());
  return ids;
}

TEST(OmeImageCopy, DeepCopyWithItsOwnAnnotations) {
  OME::Root root(scene());
  auto& source = image_at(root, 0);
  auto& target = image_at(root, 1);
  target = source;
  EXPECT_EQ(channel_ids(target), (std::vector<std::string>{"Channel:1", "Channel:2"}));
  EXPECT_EQ(*target.channel(1)->name(), "b");
  EXPECT_EQ(target.channel(0)->light_source()->attenuation.read(), 0.5);
  EXPECT_EQ(target.planes().size(), 4u);
  EXPECT_EQ(target.planes().back().delta_t(), source.planes().back().delta_t());
  EXPECT_EQ(target.type(), OME::Image::Type::derived);
  EXPECT_EQ(target.channel(0)->line_accumulation(), 3);
  // New annotations for the extensions; the foreign ones are not named by the copy.
  EXPECT_EQ(root.ome().annotations().size(), 6u);
  EXPECT_NE(target.extension().referent(), source.extension().referent());
  EXPECT_NE(target.channel(0)->extension().referent(), source.channel(0)->extension().referent());
  EXPECT_EQ(target.annotation_references().size(), 1u);
  // The copy is addressable at once.
  EXPECT_EQ(target.plane({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), &target.planes().back());

  // With fresh IDs the document reads back, the ROI still named.
  target.reset_ID();
  EXPECT_NE(*target.id.read(), "Image:1");
  EXPECT_NE(channel_ids(target), channel_ids(source));
  EXPECT_EQ(*target.roi_references().front().id.read(), "ROI:1");
  OME::Root again(root.XML());
  EXPECT_EQ(again.XML(), root.XML());

  // A source without channels takes the target's; assigning an image to itself changes
  // nothing.
  target = image_at(root, 2);
  EXPECT_EQ(target.number_of_channels(), 0u);
  EXPECT_EQ(root.XML().find(R"(<Channel ID="Channel:4")"), std::string::npos);
  auto& alias = source;
  const std::string before = root.XML();
  source = alias;
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeImageCopy, MergedChannelsKeepIdsOfTheirOwn) {
  OME::Root root(scene());
  auto& source = image_at(root, 0);
  auto& target = image_at(root, 2);
  target.provide_first_channel();
  target.add_channels(source);
  ASSERT_EQ(target.number_of_channels(), 3u);
  const auto ids = channel_ids(target);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_NE(ids[1], "Channel:1");
  EXPECT_EQ(*target.channel(1)->name(), "a");
  EXPECT_EQ(target.channel(1)->light_source()->attenuation.read(), 0.5);
  EXPECT_EQ(target.channel(1)->line_accumulation(), 3);
  EXPECT_NE(target.channel(1)->extension().referent(), source.channel(0)->extension().referent());
  EXPECT_NE(root.XML().find(R"(<Pixels BigEndian="false" DimensionOrder="XYZCT" ID="Pixels:3")"
                            R"( SizeC="1")"),
            std::string::npos);

  // Merged with itself: its channels as they were are appended once.
  target.add_channels(target);
  ASSERT_EQ(target.number_of_channels(), 6u);
  const auto doubled = channel_ids(target);
  EXPECT_EQ(std::set<std::string>(doubled.begin(), doubled.end()).size(), 6u);
  EXPECT_EQ(*target.channel(4)->name(), "a");
  OME::Root again(root.XML());
  EXPECT_EQ(again.XML(), root.XML());
}

}  // namespace

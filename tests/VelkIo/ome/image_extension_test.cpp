// The image extension annotation: type, acquisition end date, scan settings, steps,
// derivation and the lists of source and parameter images, read and written through the
// image; the image's own ROI references.
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::document;
using Image_Type = OME::Image::Type;
using Curve = OME::Image::Scan_Curve;
using Direction = OME::Image::Scan_Direction;

const std::string image_ns = OME::Image::Extension::name_space_value;

// Three images; the first owns an extension annotation whose "extension" holds `inner`
// (none for a null `inner`).
std::string image_document(const char* inner) {
  // The reference and the annotation it names are written together or not at all, so a null inner
  // gives a document that loads without either.
  std::string text =
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false"/>)" +
      std::string(inner ? R"(<AnnotationRef ID="Annotation:1"/>)" : "") +
      R"(</Image><Image ID="Image:2"><Pixels ID="Pixels:2" BigEndian="false"/></Image>)"
      R"(<Image ID="Image:3"><Pixels ID="Pixels:3" BigEndian="false"/></Image>)"
      R"(<ROI ID="ROI:1"/><ROI ID="ROI:2"/>)";
  // The start tag is left open before `inner`, so `inner` must supply any attributes, then the
  // closing ">", then any children. For example, pixel_step="2"> gives one attribute, and a lone >
  // gives a bare element.
  if (inner)
    text += R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" + image_ns +
            R"("><Value><extension )" + inner + "</extension></Value></XMLAnnotation>" +
            "</StructuredAnnotations>";
  return document(text);
}

using ome_test::image_at;

// The "ID" texts of a reference list, in list order.
template <class List>
std::vector<std::string> ids(const List& list) {
  std::vector<std::string> result;
  for (const auto& entry : list) result.push_back(*entry.id.read());
  return result;
}

// The extension element as written.
std::string written_extension(const OME::Root& root) {
  // Cuts from the first opening Value tag through the first closing one; 8 is the length of that
  // closing tag. With several annotations only the first is returned, and a document without one
  // gives an empty text.
  const std::string xml = root.XML();
  const auto from = xml.find("<Value>");
  return from == std::string::npos ? "" : xml.substr(from, xml.find("</Value>") + 8 - from);
}

TEST(OmeImageExtension, NothingWithoutExtension) {
  OME::Root root(image_document(nullptr));
  const std::string before = root.XML();
  auto& image = image_at(root, 0);
  // Only const members can be called through this alias. An absent scalar reads as nullopt, an
  // absent text or list as a null pointer, and the angle as 0.
  const auto& read = image;
  EXPECT_EQ(read.type(), std::nullopt);
  EXPECT_EQ(read.acquisition_end_date(), std::nullopt);
  EXPECT_EQ(read.scan_direction(), std::nullopt);
  EXPECT_EQ(read.scan_curve(), std::nullopt);
  EXPECT_EQ(read.frame_step(), std::nullopt);
  EXPECT_EQ(read.line_step(), std::nullopt);
  EXPECT_EQ(read.pixel_step(), std::nullopt);
  EXPECT_EQ(read.derivation_description(), nullptr);
  EXPECT_EQ(read.source_images(), nullptr);
  EXPECT_EQ(read.parameter_images(), nullptr);
  EXPECT_EQ(read.rotation_angle_in_radians(), 0);
  // Removing and clearing make nothing either.
  image.set_acquisition_end_date(std::nullopt);
  image.clear_source_images();
  image.clear_parameter_images();
  image.remove_source_image(image_at(root, 1));
  image.remove_parameter_image(image_at(root, 1));
  image.remove(root.ome().rois().front());
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeImageExtension, SettersMakeTheExtension) {
  OME::Root root(image_document(nullptr));
  auto& image = image_at(root, 0);
  // The first setter on a bare image creates the extension annotation. From then on type() falls
  // back to "original" where it returned nullopt before, although no "type" attribute is written.
  image.set_scan_curve(Curve::sinusoidal);
  EXPECT_EQ(image.scan_curve(), Curve::sinusoidal);
  EXPECT_EQ(image.type(), Image_Type::original);  // no "type" stored
  EXPECT_EQ(written_extension(root), R"(<Value><extension scan_curve="sinusoidal"/></Value>)");
  image.set_type(Image_Type::derived);
  image.set_scan_direction(Direction::bidirectional);
  image.set_frame_step(-3);
  image.set_line_step(2);
  image.set_pixel_step(1);
  image.set_derivation_description("sum of 4");
  // Attributes come out in alphabetical order, not in the order of the calls: scan_curve was set
  // first but follows the three steps.
  EXPECT_EQ(written_extension(root),
            R"(<Value><extension frame_step="-3" line_step="2" pixel_step="1")"
            R"( scan_curve="sinusoidal" scan_direction="bidirectional" type="derived">)"
            R"(<derivation_description>sum of 4</derivation_description></extension></Value>)");
  OME::Root again(root.XML());
  const auto& read = image_at(again, 0);
  EXPECT_EQ(read.type(), Image_Type::derived);
  EXPECT_EQ(read.scan_direction(), Direction::bidirectional);
  EXPECT_EQ(read.frame_step(), -3);
  EXPECT_EQ(*read.derivation_description(), "sum of 4");
  image.reset_derivation_description();
  EXPECT_EQ(image.derivation_description(), nullptr);
  EXPECT_EQ(root.XML().find("derivation_description"), std::string::npos);

  // Resetting the description of an image without extension makes an empty extension.
  auto& second = image_at(root, 1);
  // Unlike the removing and clearing calls on a bare image, which leave the document as it was,
  // this reset creates the annotation.
  second.reset_derivation_description();
  ASSERT_NE(second.extension().referent(), nullptr);
  EXPECT_EQ(second.derivation_description(), nullptr);
  // An enumerator outside the table has no text to store, so the setter throws.
  EXPECT_THROW(second.set_type(static_cast<Image_Type>(9)), std::out_of_range);
}

TEST(OmeImageExtension, StoredValuesAndTheirRules) {
  // `throws` is about reading the step, not loading: the document is built outside EXPECT_THROW
  // and must load in each case. 3000000000 is above the largest int, 2147483647, so it loads as a
  // number but cannot be returned, while the smallest int still can. `step` is the expected result
  // where nothing throws.
  const struct {
    const char* extension;
    bool throws;
    std::optional<int> step;
  } cases[] = {{R"(pixel_step="2">)", false, 2},
               {R"(pixel_step="-2147483648">)", false, -2147483648},
               {R"(pixel_step="3000000000">)", true, std::nullopt},
               {R"(>)", false, std::nullopt}};
  for (const auto& c : cases) {
    OME::Root root(image_document(c.extension));
    if (c.throws)
      EXPECT_THROW((void)image_at(root, 0).pixel_step(), std::bad_variant_access) << c.extension;
    else
      EXPECT_EQ(image_at(root, 0).pixel_step(), c.step) << c.extension;
  }
  // Numbers that reach the tree by other ways: an integral double reads, others do not.
  OME::Root root(image_document(R"(pixel_step="1">)"));
  auto& image = image_at(root, 0);
  // referent() hands out a pointer to const, so the cast is needed to write. The qualified call to
  // the base class's set puts a raw value into the tree without going through the setter for the
  // step.
  auto& step = const_cast<OME::Image::Extension*>(image.extension().referent())->pixel_step;
  step.JSON::Proxy::set(Value(2.0));
  EXPECT_EQ(image.pixel_step(), 2);
  for (const Value& bad : {Value(2.5), Value("2")}) {
    step.JSON::Proxy::set(bad);
    EXPECT_THROW((void)image.pixel_step(), std::bad_variant_access) << JSON::dump(bad);
  }
  // Enumeration texts outside their tables.
  OME::Root odd(image_document(R"(type="copied" scan_curve="round">)"));
  // Unknown enumeration texts do not stop the load; they throw when the value is read. An
  // attribute that is absent still reads as nullopt beside them.
  EXPECT_THROW((void)image_at(odd, 0).type(), std::bad_variant_access);
  EXPECT_THROW((void)image_at(odd, 0).scan_curve(), std::bad_variant_access);
  EXPECT_EQ(image_at(odd, 0).scan_direction(), std::nullopt);
}

TEST(OmeImageExtension, AcquisitionEndDate) {
  OME::Root root(image_document(R"(line_step="4">)"));
  auto& image = image_at(root, 0);
  // The trailing 42 nanoseconds check that the fraction survives the trip through the date text,
  // since the value read back must be equal.
  const OME::Image::Time_Point when{std::chrono::nanoseconds(1709647629000000042LL)};
  image.set_acquisition_end_date(when);
  EXPECT_EQ(image.acquisition_end_date(), when);
  // The match stops before the last digit of the day because the written day can depend on the
  // time zone. The instant is 14:07:09 UTC on 5 March, so the local date is the 5th or the 6th.
  EXPECT_NE(written_extension(root).find("<acquisition_end_date>2024-03-0"), std::string::npos);
  // Clearing the date removes its element only; the extension stays and keeps line_step.
  image.set_acquisition_end_date(std::nullopt);
  EXPECT_EQ(image.acquisition_end_date(), std::nullopt);
  EXPECT_EQ(written_extension(root), R"(<Value><extension line_step="4"/></Value>)");

  // A date text that cannot be parsed counts as no date, whereas an unknown enumeration text
  // throws.
  OME::Root unreadable(image_document(R"(><acquisition_end_date>soon</acquisition_end_date>)"));
  EXPECT_EQ(image_at(unreadable, 0).acquisition_end_date(), std::nullopt);
}

TEST(OmeImageExtension, SourceAndParameterImages) {
  OME::Root root(image_document(nullptr));
  auto& image = image_at(root, 0);
  auto& a = image_at(root, 1);
  auto& b = image_at(root, 2);
  // The lists keep insertion order and allow duplicates, so `a` is entered twice as a source and
  // once as a parameter image.
  image.add_source_image(a);
  image.add_source_image(b);
  image.add_source_image(a);
  image.add_parameter_image(b);
  image.add_parameter_image(a);
  EXPECT_EQ(ids(*image.source_images()),
            (std::vector<std::string>{"Image:2", "Image:3", "Image:2"}));
  EXPECT_EQ(image.source_images()->front().referent(), &a);
  EXPECT_EQ(a.id.count(), 4u);  // the image and its three entries
  // The first entry naming the image goes; an image not listed changes nothing.
  image.remove_source_image(a);
  image.remove_source_image(image);
  EXPECT_EQ(ids(*image.source_images()), (std::vector<std::string>{"Image:3", "Image:2"}));
  // One source entry has gone, which leaves the image itself, one source entry and one parameter
  // entry.
  EXPECT_EQ(a.id.count(), 3u);
  image.clear_parameter_images();
  // A cleared list is empty rather than null, yet it writes no element, as the text compared below
  // shows.
  ASSERT_NE(image.parameter_images(), nullptr);
  EXPECT_TRUE(image.parameter_images()->empty());
  image.remove_parameter_image(a);
  EXPECT_EQ(written_extension(root),
            R"(<Value><extension><source_image ID="Image:3"/><source_image ID="Image:2"/>)"
            R"(</extension></Value>)");
  // Loaded, the entries are linked again.
  OME::Root again(root.XML());
  EXPECT_EQ(image_at(again, 0).source_images()->back().referent(), &image_at(again, 1));
  // An entry naming an image that the document lacks refuses the whole load instead of leaving an
  // unlinked entry.
  EXPECT_EQ(test_support::error_of([] {
              OME::Root(image_document(R"(><source_image ID="Image:7"/>)"));
            }),
            R"(Incomplete data: missing "Image:7".)");
}

TEST(OmeImageExtension, RoiReferences) {
  OME::Root root(image_document(nullptr));
  auto& image = image_at(root, 0);
  auto& first = root.ome().rois().front();
  auto& second = root.ome().rois().back();
  image.add(first);
  image.add(second);
  image.add(first);
  // The list is now ROI:1, ROI:2, ROI:1. Each call takes out one entry, so it takes two calls to
  // leave ROI:2 alone.
  image.remove(first);
  image.remove(first);
  image.remove(first);  // no longer listed: nothing
  EXPECT_EQ(ids(image.roi_references()), std::vector<std::string>{"ROI:2"});
  EXPECT_EQ(image.roi_references().front().referent(), &second);
  // ROI references belong to the image element itself, so adding them creates no extension.
  EXPECT_EQ(image.extension().referent(), nullptr);
}

TEST(OmeImageExtension, CopiesMemberByMember) {
  OME::Root root(image_document(R"(type="derived" angle="3" angle_unit="deg" frame_step="2">)"
                        R"(<source_image ID="Image:2"/><source_image ID="Image:3"/>)"
                        R"(<parameter_images ID="Image:3"/>)"));
  auto& source = image_at(root, 0);
  // The target gets values the source lacks, a description and a scan curve, and a longer
  // parameter list. The assignment has to clear or shorten these as well as copy what the source
  // has.
  auto& target = image_at(root, 1);
  target.set_derivation_description("kept?");
  target.set_scan_curve(Curve::linear);
  target.add_parameter_image(target);
  target.add_parameter_image(target);
  auto& extension = const_cast<OME::Image::Extension&>(*target.extension().referent());
  extension = *source.extension().referent();
  // The extension gets a fresh ID before references are resolved. Resolving links the copied
  // entries to their images, which the referent() check at the end of this part relies on.
  extension.reset_ID();
  root.resolve_references();
  EXPECT_EQ(target.type(), Image_Type::derived);
  EXPECT_EQ(target.rotation_angle_in_degrees(), 3);
  EXPECT_EQ(target.frame_step(), 2);
  EXPECT_EQ(target.scan_curve(), std::nullopt);
  EXPECT_EQ(target.derivation_description(), nullptr);
  EXPECT_EQ(ids(*target.source_images()), (std::vector<std::string>{"Image:2", "Image:3"}));
  // The target's two parameter entries naming itself are replaced by the source's single one, not
  // merged with it.
  EXPECT_EQ(ids(*target.parameter_images()), std::vector<std::string>{"Image:3"});
  EXPECT_EQ(target.source_images()->back().referent(), &image_at(root, 2));

  // A source without "type" leaves none stored: the copy reads "original" by default.
  auto& third = image_at(root, 2);
  third.set_pixel_step(1);
  extension = *third.extension().referent();
  extension.reset_ID();
  EXPECT_EQ(target.type(), Image_Type::original);
  // The assigned extension has no source list, so this reads as null, not as the empty list that
  // clearing leaves.
  EXPECT_EQ(target.source_images(), nullptr);
  EXPECT_NE(root.XML().find(R"("><Value><extension pixel_step="1"/></Value></XMLAnnotation>)"),
            std::string::npos);
}

}  // namespace

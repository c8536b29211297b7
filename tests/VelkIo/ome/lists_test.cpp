// Element lists and optional children: binding, list operations, copies and resets.
#include "VelkIo/ome/lists.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using Registry = OME::ID_Registry;
using Text_Child = OME::One_of<OME::Element<OME::Document<std::string>>>;

// The ID texts of a list's views, in view order.
template <class List>
std::vector<std::string> view_ids(const List& list) {
  std::vector<std::string> result;
  for (const auto& view : list) result.push_back(view.id.value()->template get<std::string>());
  return result;
}

// The ID texts of the JSON items under `key` of the OME element's content.
std::vector<std::string> item_ids(const OME::Root& root, const char* key) {
  std::vector<std::string> result;
  const auto& content = ome_test::ome_map(root)[""];
  for (const auto& item : content[key].get<JSON::Array>())
    result.push_back(item["ID"].get<std::string>());
  return result;
}

const std::string three_images =
    document(R"(<Image ID="Image:1"/><Image ID="Image:2"/><Image ID="Image:3"/>)");

TEST(OmeLists, BindingCreatesNothingButAListForNull) {
  OME::Root root(document(R"(<Image ID="Image:1"/>)"));
  const std::string before = root.XML();
  {
    OME::Array_of<OME::ROI> absent(root.ome().content, "Other");
    Text_Child none(root.ome().content, "Description");
    EXPECT_FALSE(absent.has_value());
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(none.child().has_value());
  }
  EXPECT_EQ(root.XML(), before);

  auto& content = std::get<JSON::Object>(root.ome().content.get_value());
  content["Empty"] = Value();
  content["Text"] = Value("no list");
  OME::Array_of<OME::ROI> empty(root.ome().content, "Empty");
  EXPECT_EQ(*empty.value(), Value(JSON::Array()));
  try {
    OME::Array_of<OME::ROI> wrong(root.ome().content, "Text");
    ADD_FAILURE() << "bound to a string";
  } catch (const std::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "std::get: wrong index for variant");
  }
  EXPECT_THROW(empty.set(Value("no list")), std::bad_variant_access);
}

TEST(OmeLists, EmplaceCreatesThePathAndInsertsInPlace) {
  OME::Root root(document(""));
  auto& list = root.ome().rois();
  list.emplace_back();
  EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"><ROI ID="ROI:1"/></OME>)");
  auto second = list.emplace_back();
  list.emplace(second);  // before the second
  EXPECT_EQ(view_ids(list), (std::vector<std::string>{"ROI:1", "ROI:3", "ROI:2"}));
  EXPECT_EQ(item_ids(root, "ROI"), view_ids(list));
}

TEST(OmeLists, FindEraseAndRemove) {
  OME::Root root(three_images);
  auto& list = root.ome().images();
  EXPECT_EQ(list.find(Value(2)), list.end());  // a number never equals an ID text
  auto second = list.find(Value("Image:2"));
  ASSERT_NE(second, list.end());
  auto third = list.erase(second);
  EXPECT_EQ(&*third, &list.back());
  EXPECT_EQ(view_ids(list), (std::vector<std::string>{"Image:1", "Image:3"}));
  EXPECT_EQ(item_ids(root, "Image"), view_ids(list));
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Image), (Registry{1, 3}));

  const std::string before = root.XML();
  EXPECT_EQ(list.remove(Value("Image:2")), list.end());  // absent: nothing happens
  EXPECT_EQ(root.XML(), before);
  list.remove(Value("Image:1"));
  EXPECT_EQ(item_ids(root, "Image"), (std::vector<std::string>{"Image:3"}));

  auto by_pointer = list.find([](const std::unique_ptr<OME::Image>& image) {
    return image->id.count() == 1;
  });
  EXPECT_EQ(&*by_pointer, &list.front());
}

struct Marked_Annotation : OME::Annotation {
  using OME::Annotation::Annotation;
};

TEST(OmeLists, CastReplacesTheViewOverTheSameItem) {
  OME::Root root(document(
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:4"/></StructuredAnnotations>)"));
  auto& list = root.ome().annotations();
  const std::string before = root.XML();
  list.cast<Marked_Annotation>(list.begin());
  EXPECT_NE(dynamic_cast<Marked_Annotation*>(&list.front()), nullptr);
  EXPECT_EQ(list.front().id.count(), 1u);
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeLists, AssignmentResizesAtTheEndAndCopiesPairwise) {
  OME::Root source(document(R"(<ROI ID="ROI:7" Name="a"/><ROI ID="ROI:9"/>)"));
  OME::Root target(document(R"(<ROI ID="ROI:1"/><ROI ID="ROI:2"/><ROI ID="ROI:3"/>)"));
  auto& list = target.ome().rois();
  list = source.ome().rois();
  EXPECT_EQ(view_ids(list), (std::vector<std::string>{"ROI:7", "ROI:9"}));
  EXPECT_EQ(item_ids(target, "ROI"), view_ids(list));
  EXPECT_EQ(target.id_registry(OME::ID_Kind::ROI), (Registry{7, 9}));
  EXPECT_NE(target.XML().find(R"(<ROI ID="ROI:7" Name="a"/>)"), std::string::npos);

  OME::Root empty;
  empty.ome().rois() = source.ome().rois();
  EXPECT_EQ(item_ids(empty, "ROI"), (std::vector<std::string>{"ROI:7", "ROI:9"}));

  list = OME::Root().ome().rois();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.has_value());  // the key is gone
  EXPECT_TRUE(target.id_registry(OME::ID_Kind::ROI).empty());
}

TEST(OmeLists, OptionalChildBindsTheFirstItemAndResetRemovesAll) {
  OME::Root root(document("<Description>one</Description><Description>two</Description>"));
  auto description = std::make_unique<Text_Child>(root.ome().content, "Description");
  EXPECT_EQ(*description->content.value(), Value("one"));
  EXPECT_NE(root.XML().find("<Description>one</Description><Description>two</Description>"),
            std::string::npos);

  // A reset through the element part removes the whole list.
  OME::Element<OME::Document<std::string>>& element = *description;
  element.reset();
  EXPECT_FALSE(description->has_value());
  EXPECT_FALSE(static_cast<bool>(element));
  EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"/>)");

  // The next write makes the list again, with one item that holds only the text.
  element.set(Value("new"));
  EXPECT_EQ(ome_test::ome_map(root)[""]["Description"],
            Value(JSON::Array{Value(JSON::Object{{"", Value("new")}})}));

  // Deleting through the element part destroys the whole optional child.
  std::unique_ptr<OME::Element<OME::Document<std::string>>> part(description.release());
  part.reset();
  EXPECT_NE(root.XML().find("<Description>new</Description>"), std::string::npos);
}

TEST(OmeLists, OptionalTextChildAssignment) {
  const struct {
    const char* source;
    const char* target;
    const char* result;
  } cases[] = {
      {"", "<Description>old</Description>", ""},
      {"<Description/>", "<Description>old</Description>", "<Description/>"},
      {"<Description/>", "", ""},
      {"<Description>new</Description>", "", "<Description>new</Description>"},
      {"<Description>new</Description>", "<Description>old</Description>",
       "<Description>new</Description>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " onto " + c.target);
    OME::Root source(document(c.source)), target(document(c.target));
    Text_Child from(source.ome().content, "Description");
    Text_Child to(target.ome().content, "Description");
    to = from;
    const std::string expected = *c.result ? ">" + std::string(c.result) + "</OME>" : "/>";
    EXPECT_EQ(target.XML(), declaration + R"(<OME xmlns="urn:test")" + expected);
  }
}

// A reset element comes back at the end of its list when it is written to again.
TEST(OmeLists, ResetElementReturnsAtTheEnd) {
  OME::Root root(three_images);
  auto& list = root.ome().images();
  auto& first = list.front();
  first.reset();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(first.id.has_value());
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Image), (Registry{2, 3}));
  EXPECT_EQ(item_ids(root, "Image"), (std::vector<std::string>{"Image:2", "Image:3"}));
  first.reset();  // unbound: nothing happens

  first.reset_ID();
  EXPECT_EQ(item_ids(root, "Image"), (std::vector<std::string>{"Image:2", "Image:3", "Image:4"}));
  // The views are no longer in item order; erasing them still takes each one's own item.
  list.erase(list.begin());
  EXPECT_EQ(item_ids(root, "Image"), (std::vector<std::string>{"Image:2", "Image:3"}));
}

// Whatever removes JSON lets go of the views beneath it first: nothing reads freed JSON
// afterwards, and the registries drop the numbers of removed elements.
TEST(OmeLists, ResetsLetGoOfTheViewsBeneath) {
  const std::string xml = document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/><Laser ID="LightSource:2"/></Instrument>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace="a"/>)"
      R"(<XMLAnnotation ID="Annotation:2"/></StructuredAnnotations>)");
  const auto sources = OME::ID_Kind::Light_Source;
  const auto annotations = OME::ID_Kind::Annotation;
  {
    OME::Root root(xml);
    auto& instrument = root.ome().instruments().front();
    instrument.light_sources().reset();  // the list: its views go with it
    EXPECT_TRUE(instrument.light_sources().empty());
    EXPECT_TRUE(root.id_registry(sources).empty());
    instrument.light_sources().emplace_back();
    EXPECT_EQ(root.id_registry(sources), Registry{1});

    instrument.reset();  // the element: its lists and ID go with it
    EXPECT_TRUE(instrument.light_sources().empty());
    EXPECT_TRUE(root.id_registry(OME::ID_Kind::Instrument).empty());
    EXPECT_TRUE(root.id_registry(sources).empty());

    root.ome().structured_annotations().reset();  // annotations reset before destruction
    EXPECT_TRUE(root.ome().annotations().empty());
    EXPECT_TRUE(root.id_registry(annotations).empty());
    EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"></OME>)");
  }
  {
    OME::Root root(xml);
    OME::Element<OME::Object_of_Documents>& annotations_element =
        root.ome().structured_annotations();
    annotations_element.content.reset();  // a content map: the lists in it let go too
    EXPECT_TRUE(root.ome().annotations().empty());
    root.ome().annotations().emplace_back();
    EXPECT_EQ(root.id_registry(annotations), Registry{1});
  }
}

}  // namespace

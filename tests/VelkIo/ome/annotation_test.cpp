// XML annotations: the annotation list, fresh IDs, namespaces written at binding, removal
// and the annotation's copy rule.
#include "VelkIo/ome/annotation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "reference_test_util.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;

std::string annotated_document(const std::string& inner) {
  return document("<StructuredAnnotations>" + inner + "</StructuredAnnotations>");
}

// Goes through the typed annotations, while item_ids reads the stored JSON, so comparing the two
// shows whether views and tree agree. The result of read() is dereferenced unchecked, so each
// annotation in the list must have an ID.
std::vector<std::string> ids(const OME::Array_of<OME::Annotation>& list) {
  std::vector<std::string> result;
  for (const auto& annotation : list) result.push_back(*annotation.id.read());
  return result;
}

// The "ID" texts of the JSON items of the annotation list.
std::vector<std::string> item_ids(const OME::Array_of<OME::Annotation>& list) {
  std::vector<std::string> result;
  for (const auto& item : list.value()->get<JSON::Array>())
    result.push_back(item["ID"].get<std::string>());
  return result;
}

TEST(OmeAnnotation, NewIDsFollowTheLargestNumber) {
  OME::Root root(annotated_document(R"(<XMLAnnotation ID="Annotation:1"/><XMLAnnotation ID="Annotation:7"/>)"));
  auto& list = root.ome().annotations();
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Annotation), (OME::ID_Registry{1, 7}));
  // The new number is the largest one plus one, 7 + 1 = 8; the gap from 2 to 6 is not filled.
  EXPECT_EQ(*list.emplace_back()->id.read(), "Annotation:8");

  OME::Root fresh;
  fresh.ome().annotations().emplace_back();
  // An empty root starts at number 1 and gets its StructuredAnnotations element with the first
  // annotation. Were that element absent, find would give npos and substr would throw
  // std::out_of_range.
  EXPECT_EQ(fresh.XML().substr(fresh.XML().find("<StructuredAnnotations>")),
            R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1"/></StructuredAnnotations>)"
            R"(</OME>)");
}

TEST(OmeAnnotation, NamespaceWrittenAtBindingWhenItDiffers) {
  const std::string ns = reference_test::Extension::name_space_value;
  OME::Root root(annotated_document(R"(<XMLAnnotation ID="Annotation:1" Namespace=")" + ns +
                             R"("/><XMLAnnotation ID="Annotation:2"/>)"));
  auto& list = root.ome().annotations();
  const std::string before = root.XML();
  // This annotation already has the namespace, so binding it as the extension type must leave the
  // text untouched.
  list.cast<reference_test::Extension>(list.begin());
  EXPECT_EQ(root.XML(), before);
  list.cast<reference_test::Extension>(std::next(list.begin()));
  EXPECT_EQ(*list.back().name_space(), ns);
  // Binding an existing item again under another type must neither drop its ID from the registry
  // nor enter it twice.
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Annotation), (OME::ID_Registry{1, 2}));
  EXPECT_EQ(list.front().description(), nullptr);
}

TEST(OmeAnnotation, RemoveTakesTheFirstWithTheID) {
  OME::Root root(annotated_document(
      R"(<XMLAnnotation ID="Annotation:1"/><XMLAnnotation ID="Annotation:2"/>)"
      R"(<XMLAnnotation ID="Annotation:3"/>)"));
  auto& list = root.ome().annotations();
  // The result is an iterator to the annotation after the removed one, so a caller can go on from
  // there.
  auto next = list.remove(Value("Annotation:2"));
  EXPECT_EQ(*next->id.read(), "Annotation:3");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"Annotation:1", "Annotation:3"}));
  EXPECT_EQ(item_ids(list), ids(list));
  const std::string before = root.XML();
  // An ID that matches nothing gives end() and leaves the document as it was.
  EXPECT_EQ(list.remove(Value("Annotation:9")), list.end());
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeAnnotation, CopyTakesTheAnnotationsOwnMembers) {
  OME::Root root(annotated_document(
      R"(<XMLAnnotation ID="Annotation:1" Namespace="urn:a"><Value><x/></Value></XMLAnnotation>)"
      R"(<XMLAnnotation ID="Annotation:2" Namespace="urn:b"><Description>d</Description><Value><y/>)"
      R"(</Value></XMLAnnotation>)"
      R"(<XMLAnnotation ID="Annotation:3"><Description>e</Description></XMLAnnotation>)"));
  auto& list = root.ome().annotations();
  // These references stay usable because the assignments below change annotations in place and do
  // not add or remove list items.
  auto& first = list.front();
  auto& second = *std::next(list.begin());
  auto& third = list.back();

  second = first;  // Value but no Description: the target's Description goes, its Value stays
  EXPECT_EQ(*second.id.read(), "Annotation:1");
  EXPECT_EQ(*second.name_space(), "urn:a");
  EXPECT_EQ(second.description(), nullptr);
  EXPECT_NE(root.XML().find(R"(<XMLAnnotation ID="Annotation:1" Namespace="urn:a"><Value><y/>)"
                            R"(</Value></XMLAnnotation>)"),
            std::string::npos);

  first = third;  // no Namespace, no Value: both go; the Description comes
  EXPECT_EQ(first.name_space(), nullptr);
  EXPECT_EQ(*first.description(), "e");
  EXPECT_NE(root.XML().find(R"(<XMLAnnotation ID="Annotation:3"><Description>e</Description>)"
                            R"(</XMLAnnotation>)"),
            std::string::npos);
  // The registry follows each assignment and keeps duplicates: {1, 2, 3} becomes {1, 1, 3} when
  // the second takes the first's ID, then {1, 3, 3} when the first takes the third's.
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Annotation), (OME::ID_Registry{1, 3, 3}));
}

}  // namespace

// Datasets and folders: their image, folder and ROI lists, the folder extension's values,
// and copies of both within and across documents.
#include <chrono>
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

using ome_test::written;

TEST(OmeDataset, ListsImagesByReference) {
  // Neither dataset has an ID in the text; binding numbers them 1 and 2 in document order.
  OME::Root root(document(R"(<Dataset/><Dataset Name="n"><Description/></Dataset>)"
                          R"(<Image ID="Image:1"><Pixels BigEndian="false" ID="Pixels:1">)"
                          R"(<MetadataOnly/></Pixels></Image>)"));
  auto& datasets = root.ome().datasets();
  auto& bare = datasets.front();
  auto& named = datasets.back();
  EXPECT_EQ(*bare.id.read(), "Dataset:1");
  EXPECT_EQ(*named.id.read(), "Dataset:2");
  EXPECT_EQ(bare.name(), nullptr);
  EXPECT_EQ(*named.name(), "n");
  // An empty Description element reads as no description, yet it stays in the document, as the
  // written text below shows.
  EXPECT_EQ(named.description(), nullptr);

  auto& image = root.ome().images().front();
  bare.add(image);  // makes the content and the list
  bare.add(image);
  EXPECT_EQ(written(root),
            R"(<OME xmlns="urn:test"><Dataset ID="Dataset:1"><ImageRef ID="Image:1"/>)"
            R"(<ImageRef ID="Image:1"/></Dataset>)"
            R"(<Dataset ID="Dataset:2" Name="n"><Description/></Dataset><Image ID="Image:1">)"
            R"(<Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly/></Pixels></Image></OME>)");
  // The image's own ID and the two references each count as one use of the ID.
  EXPECT_EQ(image.id.count(), 3u);
  // A call takes out one reference, not all that name the image, so the size goes from 2 to 1 to 0
  // and the count from 3 back to 1.
  bare.remove(image);
  EXPECT_EQ(bare.image_references().size(), 1u);
  bare.remove(image);
  EXPECT_TRUE(bare.image_references().has_value());  // the key stays, empty
  EXPECT_EQ(image.id.count(), 1u);
}

TEST(OmeDataset, RemovingWhatIsNotListedDoesNothing) {
  OME::Root root(document(R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:1"/></Dataset>)"
                          R"(<Image ID="Image:1"/><Image ID="Image:2"/><Image ID="Image:3"/>)"));
  auto& dataset = root.ome().datasets().front();
  auto& images = root.ome().images();
  const std::string before = root.XML();
  dataset.remove(*std::next(images.begin()));
  // The same object is passed on after its reset, so remove is given an image that has lost its ID
  // and must match nothing, in a dataset that lists another image as well as in a new folder.
  auto& gone = images.back();
  gone.reset();  // no longer in the document, nor its ID
  dataset.remove(gone);
  root.ome().folders().emplace_back()->remove(gone);
  EXPECT_EQ(dataset.image_references().size(), 1u);
  EXPECT_EQ(dataset.image_references().front().referent(), &images.front());
}

// A reference assigned on its own moves its item to the end of the list, so the views no
// longer follow the items; a shorter copy afterwards still removes each dropped view's own
// item and ends in the source's order.
TEST(OmeDataset, ShorterCopyAfterItemsMoved) {
  OME::Root root(document(R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:1"/><ImageRef ID="Image:2"/>)"
                          R"(<ImageRef ID="Image:3"/></Dataset>)"
                          R"(<Dataset ID="Dataset:2"><ImageRef ID="Image:4"/><ImageRef ID="Image:2"/>)"
                          R"(</Dataset><Image ID="Image:1"/><Image ID="Image:2"/><Image ID="Image:3"/>)"
                          R"(<Image ID="Image:4"/>)"));
  auto& target = root.ome().datasets().front().image_references();
  const auto& source = root.ome().datasets().back().image_references();
  target.front() = source.front();  // items now Image:2, Image:3, Image:4
  // The third view is dropped, and it holds Image:3, whose item now lies in the middle. Dropping
  // the last item by position would take Image:4 instead, the item of the first view.
  target = source;
  EXPECT_NE(written(root).find(R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:4"/>)"
                               R"(<ImageRef ID="Image:2"/></Dataset>)"),
            std::string::npos)
      << root.XML();
  // One use is the image's own ID; a higher count would mean that a dropped or overwritten
  // reference had left its registration behind.
  for (int number : {1, 3}) EXPECT_EQ(root.id_registry(OME::ID_Kind::Image).count(number), 1u);
  root.resolve_references();
  EXPECT_EQ(target.back().referent(), &*std::next(root.ome().images().begin()));
}

// Folder:1 names a folder, an image and a region that come later in the text, so its references
// cannot be resolved until those have been read.
const std::string tree =
    R"(<Folder ID="Folder:1" Name="top"><FolderRef ID="Folder:2"/><ImageRef ID="Image:1"/>)"
    R"(<ROIRef ID="ROI:1"/></Folder>)"
    R"(<Folder ID="Folder:2"><ImageRef ID="Image:1"/></Folder>)"
    R"(<Image ID="Image:1"/><ROI ID="ROI:1"/>)";

TEST(OmeFolder, ListsFoldersImagesAndRegions) {
  OME::Root root(document(tree));
  auto& top = root.ome().folders().front();
  auto& sub = root.ome().folders().back();
  EXPECT_EQ(top.folder_references().front().referent(), &sub);
  EXPECT_EQ(top.image_references().front().referent(), &root.ome().images().front());
  EXPECT_EQ(top.roi_references().front().referent(), &root.ome().rois().front());

  top.add(top);  // a folder may list itself
  // There are two folder references at this point, to Folder:2 and to Folder:1; the removal goes
  // by the folder given, and the reference to itself remains.
  top.remove(sub);
  EXPECT_EQ(top.folder_references().size(), 1u);
  EXPECT_EQ(top.folder_references().front().referent(), &top);
  top.remove(root.ome().rois().front());
  EXPECT_EQ(top.roi_references().size(), 0u);
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Folder).count(1), 2u);

  // Resolution goes through "FolderRef" and "ImageRef" before it fails on "ROIRef".
  auto& roi = *top.roi_references().emplace_back();
  // No ROI has the number 5. Setting the ID succeeds all the same; the missing target comes to
  // light when the copy resolves its references.
  roi.id.set(Value("ROI:5"));
  OME::Root copy;
  EXPECT_EQ(test_support::error_of([&] { copy = root; }), R"(Incomplete data: missing "ROI:5".)");
  const auto& copied = copy.ome().folders().front();
  // The failed assignment leaves the copy filled, and the references resolved before the failure
  // lead to the copy's own folder and image, not to those of the source.
  EXPECT_EQ(copied.folder_references().front().referent(), &copied);
  EXPECT_EQ(copied.image_references().front().referent(), &copy.ome().images().front());
}

TEST(OmeFolder, ExtensionValuesWithoutExtension) {
  OME::Root root(document(R"(<Folder ID="Folder:1"/>)"));
  auto& folder = root.ome().folders().front();
  const std::string before = root.XML();
  // has_bookmark gives a plain bool, so a missing value reads as false; the other getters tell a
  // missing value apart by nullopt or a null pointer.
  EXPECT_FALSE(folder.has_bookmark());
  EXPECT_EQ(folder.is_overview(), std::nullopt);
  EXPECT_EQ(folder.creation_date(), std::nullopt);
  EXPECT_EQ(folder.processing_grid(), nullptr);
  // Removing a value that is not there must not create the extension.
  folder.set_creation_date(std::nullopt);
  EXPECT_EQ(root.XML(), before);

  const std::string ns = OME::Folder::Extension::name_space_value;
  // The common start of both expected texts breaks off after the Namespace attribute, because the
  // first annotation goes on with a Value and the second ends right there.
  const std::string created = R"(<OME xmlns="urn:test"><Folder ID="Folder:1">)"
                              R"(<AnnotationRef ID="Annotation:1"/></Folder>)"
                              R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                              ns + "\"";
  // A false is written out and creates the extension, although the getter already answered false
  // without one.
  folder.set_has_bookmark(false);
  EXPECT_EQ(written(root), created + R"(><Value><extension has_bookmark="false"/></Value>)"
                                     R"(</XMLAnnotation></StructuredAnnotations></OME>)");

  OME::Root other(document(R"(<Folder ID="Folder:1"/>)"));
  other.ome().folders().front().reset_processing_grid();  // makes the extension, removes nothing
  EXPECT_EQ(written(other), created + "/></StructuredAnnotations></OME>");
}

TEST(OmeFolder, ExtensionValues) {
  OME::Root root(document(R"(<Folder ID="Folder:1"/>)"));
  auto& folder = root.ome().folders().front();
  folder.set_processing_grid("3x3");
  EXPECT_EQ(*folder.processing_grid(), "3x3");
  folder.reset_processing_grid();
  EXPECT_EQ(folder.processing_grid(), nullptr);
  EXPECT_NE(root.XML().find("<extension><Processing/></extension>"), std::string::npos);
  folder.set_processing_grid("");
  EXPECT_EQ(*folder.processing_grid(), "");

  const JSON::Time_Point instant{std::chrono::seconds(1'700'000'000)};
  folder.set_creation_date(instant);
  EXPECT_EQ(folder.creation_date(), instant);
  const std::string xml = root.XML();
  // find gives npos, the largest value, when its text is absent, so a missing creation_date fails
  // this comparison too.
  EXPECT_LT(xml.find("</Value><creation_date>"), xml.find("</XMLAnnotation>"));  // beside Value
  folder.set_creation_date(std::nullopt);
  EXPECT_EQ(root.XML().find("creation_date"), std::string::npos);

  folder.set_is_overview(true);
  folder.set_has_bookmark(true);
  EXPECT_EQ(folder.is_overview(), true);
  EXPECT_TRUE(folder.has_bookmark());
  // The grid, the date and the two flags went through one annotation; no setter made a second.
  EXPECT_EQ(root.ome().annotations().size(), 1u);
}

TEST(OmeFolder, ExtensionReadFromText) {
  const std::string ns = OME::Folder::Extension::name_space_value;
  auto with = [&](const std::string& attributes) {
    return document(R"(<Folder ID="Folder:1"><AnnotationRef ID="Annotation:1"/></Folder>)"
                    R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                    ns + R"("><Value><extension)" + attributes +
                    "/></Value></XMLAnnotation></StructuredAnnotations>");
  };
  OME::Root root(with(R"( has_bookmark="true")"));
  const auto& folder = root.ome().folders().front();
  EXPECT_TRUE(folder.has_bookmark());
  EXPECT_EQ(folder.is_overview(), std::nullopt);
  // The flag is checked while the document loads, before any getter runs. The expected text is the
  // standard library's own message for std::bad_variant_access, whose wording the standard leaves
  // to the library.
  EXPECT_EQ(test_support::error_of([&] { OME::Root refused(with(R"( is_overview="yes")")); }),
            "bad variant access");
}

TEST(OmeFolder, CopiesTakeTheirOwnExtension) {
  const std::string ns = OME::Folder::Extension::name_space_value;
  // Folder:3 lists two annotations, and the second carries the extension's namespace: the
  // extension is found by its namespace, not by its position.
  OME::Root source(document(
      tree + R"(<Folder ID="Folder:3"><AnnotationRef ID="Annotation:4"/>)"
             R"(<AnnotationRef ID="Annotation:2"/></Folder>)"
             R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:4" Namespace="urn:other"/>)"
             R"(<XMLAnnotation ID="Annotation:2" Namespace=")" +
      ns + R"("><Value><extension has_bookmark="true"/></Value></XMLAnnotation>)"
           R"(</StructuredAnnotations>)"));
  OME::Root target;
  target = source;
  const auto& folders = target.ome().folders();
  ASSERT_EQ(folders.size(), 3u);
  const auto& copied = folders.back();
  EXPECT_TRUE(copied.has_bookmark());
  // Only the extension came along, as a new annotation.
  EXPECT_EQ(copied.annotation_references().size(), 1u);
  // The number is drawn anew in the target, where 1 is free; the source's number 2 is not carried
  // over.
  EXPECT_EQ(*copied.extension().referent()->id.read(), "Annotation:1");
  EXPECT_EQ(target.ome().annotations().size(), 1u);
  EXPECT_EQ(folders.front().folder_references().front().referent(), &*std::next(folders.begin()));
  EXPECT_EQ(*folders.front().name(), "top");
  // The source is unchanged.
  EXPECT_EQ(source.ome().annotations().size(), 2u);

  // Copied onto a folder that had its own: that one goes first.
  auto& list = source.ome().folders();
  // Within one document the folders do not share the annotation either: Folder:1 gets one of its
  // own, and 2 + 1 = 3.
  list.front() = list.back();
  EXPECT_TRUE(list.front().has_bookmark());
  EXPECT_EQ(source.ome().annotations().size(), 3u);
  // The second folder has no extension, so the one that Folder:1 received is removed and the count
  // goes from 3 back to 2.
  list.front() = *std::next(list.begin());  // without extension
  EXPECT_EQ(list.front().extension().referent(), nullptr);
  EXPECT_EQ(source.ome().annotations().size(), 2u);
}

}  // namespace

// Plain references: making, linking, copying, resetting and resolving them; resolution
// passes (cycles, shared sub-trees, passed-over references); links that their referents
// drop.
#include "VelkIo/ome/reference.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "reference_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using reference_test::Scene;
using Image_Reference_List = OME::Array_of<OME::Reference<OME::Image>>;

std::size_t images_count(const OME::Root& root, int number) {
  return root.id_registry(OME::ID_Kind::Image).count(number);
}

// The "ID" texts of a reference list's JSON items, in item order ("-" for an item without).
std::vector<std::string> item_ids(const Image_Reference_List& list) {
  std::vector<std::string> ids;
  if (const JSON::Value* items = list.value())
    for (const auto& item : items->get<JSON::Array>()) {
      const auto& map = item.get<JSON::Object>();
      auto it = map.find(std::string_view("ID"));
      ids.push_back(it == map.end() ? "-" : it->second.get<std::string>());
    }
  return ids;
}

// Images as the model writes them back: bound pixels without data in the document.
std::string image(int n) {
  const std::string id = std::to_string(n);
  return R"(<Image ID="Image:)" + id + R"("><Pixels BigEndian="false" ID="Pixels:)" + id +
         R"("><MetadataOnly/></Pixels></Image>)";
}
const std::string three_image_elements = image(1) + image(2) + image(3);

TEST(OmeReference, MadeFromItsReferent) {
  OME::Root root(document(three_image_elements + R"(<Dataset ID="Dataset:1"/>)"));
  auto& images = root.ome().images();
  auto& third = images.back();
  auto& dataset = root.ome().datasets().front();
  dataset.add(third);
  auto& reference = dataset.image_references().front();
  EXPECT_EQ(reference.referent(), &third);
  EXPECT_EQ(*reference.id.value(), Value("Image:3"));
  EXPECT_EQ(third.id.count(), 2u);

  // assign: the same referent changes nothing; another moves one count, in place.
  dataset.add(images.front());
  const std::string before = root.XML();
  reference.assign(third);
  EXPECT_EQ(root.XML(), before);
  EXPECT_EQ(third.id.count(), 2u);
  reference.assign(*std::next(images.begin()));
  EXPECT_EQ(third.id.count(), 1u);
  EXPECT_EQ(images_count(root, 2), 2u);
  EXPECT_EQ(item_ids(dataset.image_references()), (std::vector<std::string>{"Image:2", "Image:1"}));

  // Two references and the element: 3.
  dataset.add(images.front());
  EXPECT_EQ(images.front().id.count(), 3u);
  // Destroying reference views leaves their items and releases one count each.
  root.ome().datasets().erase(root.ome().datasets().begin());
  EXPECT_EQ(images.front().id.count(), 1u);
}

TEST(OmeReference, CopyMovesTheItemToTheEndAndLeavesItUnlinked) {
  OME::Root root(document(three_image_elements + R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:1"/>)"
                                         R"(<ImageRef ID="Image:2"/><ImageRef/></Dataset>)"));
  auto& list = root.ome().datasets().front().image_references();
  auto& first = list.front();
  auto& second = *std::next(list.begin());
  auto& unnamed = list.back();
  EXPECT_EQ(first.referent(), &root.ome().images().front());  // the document was resolved
  first = second;
  EXPECT_EQ(first.referent(), nullptr);
  EXPECT_EQ(*first.value(), JSON::parse(R"({"ID":"Image:2"})"));
  EXPECT_EQ(item_ids(list), (std::vector<std::string>{"Image:2", "-", "Image:2"}));
  EXPECT_EQ(images_count(root, 1), 1u);
  EXPECT_EQ(images_count(root, 2), 3u);

  first = unnamed;  // no ID: the item goes, the view stays
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(item_ids(list), (std::vector<std::string>{"Image:2", "-"}));
  first = first;  // nothing
  EXPECT_FALSE(first.has_value());
  second = second;
  EXPECT_EQ(second.referent(), &*std::next(root.ome().images().begin()));
}

TEST(OmeReference, ListCopiesKeepTheSourceOrder) {
  OME::Root root(document(three_image_elements + R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:3"/>)"
                                         R"(<ImageRef ID="Image:1"/><ImageRef ID="Image:2"/>)"
                                         R"(</Dataset>)"
                                         R"(<Dataset ID="Dataset:2"><ImageRef ID="Image:1"/>)"
                                         R"(<ImageRef ID="Image:1"/><ImageRef ID="Image:1"/>)"
                                         R"(<ImageRef ID="Image:1"/><ImageRef ID="Image:1"/>)"
                                         R"(</Dataset>)"
                                         R"(<Dataset ID="Dataset:3"/>)"));
  auto& datasets = root.ome().datasets();
  auto& three = datasets.front().image_references();
  auto& five = std::next(datasets.begin())->image_references();
  five = three;
  EXPECT_EQ(five.size(), 3u);
  EXPECT_EQ(item_ids(five), (std::vector<std::string>{"Image:3", "Image:1", "Image:2"}));
  EXPECT_EQ(images_count(root, 1), 3u);
  root.resolve_references();
  EXPECT_EQ(five.front().referent(), &root.ome().images().back());

  five = datasets.back().image_references();  // empty: the key goes
  EXPECT_FALSE(five.has_value());
  EXPECT_EQ(root.XML().find(R"(<Dataset ID="Dataset:2"/>)") != std::string::npos, true);
}

TEST(OmeReference, ResetRemovesTheItemAndTheKeyOfASingleReference) {
  OME::Root root(document(three_image_elements + R"(<Holder><ImageRef ID="Image:1"/><Single ID="Image:2"/>)"
                                         R"(</Holder>)"));
  OME::Array_of<OME::Element<OME::Object_of_Documents>> holders(root.ome().content, "Holder");
  auto& content = holders.front().content;
  Image_Reference_List list(content, "ImageRef");
  OME::One_of<OME::Reference<OME::Image>> single(content, "Single");
  list.resolve_references();
  single.resolve_references();
  ASSERT_EQ(single.referent(), &*std::next(root.ome().images().begin()));

  list.front().reset();
  EXPECT_EQ(images_count(root, 1), 1u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().referent(), nullptr);
  EXPECT_TRUE(list.has_value());  // the list key stays

  single.reset();
  EXPECT_EQ(images_count(root, 2), 1u);
  EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"><Holder></Holder>)" +
                            three_image_elements + "</OME>");
  EXPECT_EQ(root.XML().find("Single"), std::string::npos);
}

TEST(OmeReference, ResolutionFindsTheFirstElementByExactText) {
  OME::Root root(document(R"(<Image ID="Image:4" Name="a"/><Image ID="Image:4" Name="b"/>)"
                          R"(<Image ID="Image:x"/>)"
                          R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:4"/>)"
                          R"(<ImageRef ID="Image:x"/></Dataset>)"));
  auto& images = root.ome().images();
  auto& references = root.ome().datasets().front().image_references();
  EXPECT_EQ(references.front().referent(), &images.front());
  EXPECT_EQ(references.back().referent(), &images.back());
  EXPECT_EQ(references.back().id.count(), 0u);  // no number: never registered

  const struct {
    const char* inner;
    const char* message;
  } missing[] = {
      {R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:9"/></Dataset>)",
       R"(Incomplete data: missing "Image:9".)"},
      {R"(<Image ID="Image:1"/><Folder ID="Folder:1"><ImageRef ID="Image:1"/><ROIRef ID="ROI:2"/>)"
       R"(</Folder>)",
       R"(Incomplete data: missing "ROI:2".)"},
      {R"(<Folder ID="Folder:1"><FolderRef ID="Folder:7"/></Folder>)",
       R"(Incomplete data: missing "Folder:7".)"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.inner);
    try {
      OME::Root refused(document(c.inner));
      ADD_FAILURE() << "loaded";
    } catch (const OME::Invalid_Argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(OmeReference, InstrumentPartsSearchTheFirstInstrumentAndCreateOnDemand) {
  OME::Root root(document(R"(<Holder><DetectorSettings ID="Detector:2"/><Detector ID="Detector:1"/>)"
                          R"(</Holder>)"));
  OME::Array_of<OME::Element<OME::Object_of_Documents>> holders(root.ome().content, "Holder");
  OME::One_of<OME::Reference<const OME::Detector>> settings(holders.front().content,
                                                            "DetectorSettings");
  OME::One_of<OME::Reference<const OME::Detector>> other(holders.front().content, "Detector");
  // Without instrument there is nothing to search: no error, no link.
  settings.resolve_references();
  EXPECT_EQ(settings.referent(), nullptr);
  EXPECT_EQ(root.ome().first_instrument(), nullptr);

  // Creation makes the first instrument and a detector; the old ID is replaced unsearched.
  const OME::Detector& created = settings.get_referent();
  EXPECT_EQ(&created, &root.ome().detectors()->front());
  EXPECT_EQ(*settings.id.value(), *created.id.value());
  EXPECT_EQ(*created.id.value(), Value("Detector:3"));

  // A detector of a second instrument is not searched, and that fails nothing.
  auto& second = *root.ome().instruments().emplace_back();
  auto& elsewhere = *second.detectors().emplace_back();
  other.id.set(*elsewhere.id.value());
  other.resolve_references();
  EXPECT_EQ(other.referent(), nullptr);
  EXPECT_THROW(*std::as_const(other), std::logic_error);
}

// Settings and filter references of a channel or image: an ID of a part of another
// instrument than the first, or of a light source other than a laser, stays unlinked; an
// ID that no element of the document carries fails the document.
TEST(OmeReference, InstrumentPartsNamedNowhereFailTheDocument) {
  const std::string instruments =
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/><Arc ID="LightSource:2"/>)"
      R"(<Detector ID="Detector:1"/><Objective ID="Objective:1"/><Filter ID="Filter:1"/>)"
      R"(</Instrument><Instrument ID="Instrument:2"><Laser ID="LightSource:3"/>)"
      R"(<LightEmittingDiode ID="LightSource:4"/><Detector ID="Detector:2"/>)"
      R"(<Objective ID="Objective:2"/><Filter ID="Filter:2"/></Instrument>)";
  auto with = [&](const std::string& image, const std::string& channel) {
    return document(instruments + R"(<Image ID="Image:1">)" + image +
                    R"(<Pixels ID="Pixels:1" DimensionOrder="XYZCT" Type="uint16" SizeX="1")"
                    R"( SizeY="1" SizeZ="1" SizeC="1" SizeT="1"><Channel ID="Channel:1">)" +
                    channel + "</Channel></Pixels></Image>");
  };
  const struct {
    const char* image;
    const char* channel;
    const char* message;  // null: loads
  } cases[] = {
      {"", R"(<LightSourceSettings ID="LightSource:1"/>)", nullptr},
      {"", R"(<LightSourceSettings ID="LightSource:2"/>)", nullptr},  // an arc
      {"", R"(<LightSourceSettings ID="LightSource:3"/>)", nullptr},  // second instrument
      {"", R"(<LightSourceSettings ID="LightSource:4"/>)", nullptr},
      {"", R"(<DetectorSettings ID="Detector:2"/>)", nullptr},
      {R"(<ObjectiveSettings ID="Objective:2"/>)", "", nullptr},
      {"", R"(<LightPath><ExcitationFilterRef ID="Filter:2"/></LightPath>)", nullptr},
      {"", R"(<LightPath><EmissionFilterRef ID="Filter:2"/></LightPath>)", nullptr},
      {"", R"(<LightSourceSettings ID="LightSource:9"/>)",
       R"(Incomplete data: missing "LightSource:9".)"},
      {"", R"(<DetectorSettings ID="Detector:9"/>)", R"(Incomplete data: missing "Detector:9".)"},
      {R"(<ObjectiveSettings ID="Objective:9"/>)", "",
       R"(Incomplete data: missing "Objective:9".)"},
      {"", R"(<LightPath><ExcitationFilterRef ID="Filter:9"/></LightPath>)",
       R"(Incomplete data: missing "Filter:9".)"},
      {"", R"(<LightPath><EmissionFilterRef ID="Filter:1"/><EmissionFilterRef ID="Filter:8"/>)"
           "</LightPath>",
       R"(Incomplete data: missing "Filter:8".)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + c.channel);
    const std::string text = with(c.image, c.channel);
    if (c.message) {
      EXPECT_EQ(test_support::error_of([&] { OME::Root refused(text); }), c.message);
    } else {
      OME::Root root(text);
      const auto& channel = root.ome().images().front().channels().front();
      EXPECT_EQ(channel.light_source_settings().referent() != nullptr,
                std::string(c.channel).find("LightSource:1") != std::string::npos);
    }
  }
}

// IDs quoted in messages come from documents and callers: their control bytes and bytes
// that are not UTF-8 show as escapes.
TEST(OmeReference, MessagesShowQuotedBytesEscaped) {
  const std::string refused =
      document("<Dataset ID=\"Dataset:1\"><ImageRef ID=\"Image:\xff\x01\"/></Dataset>");
  EXPECT_EQ(test_support::error_of([&] { OME::Root root(refused); }),
            R"(Incomplete data: missing "Image:\xFF\u0001".)");
  OME::Root root(document(""));
  EXPECT_EQ(test_support::error_of([&] { root.find_dye(Value("Dye:\xc3\x1b")); }),
            R"(Unknown dye '"Dye:\xC3\u001b"'.)");
}

TEST(OmeReference, CyclesAndSharedSubTreesResolveOnce) {
  // A folder that lists itself, and two that list each other.
  OME::Root cycles(document(R"(<Folder ID="Folder:1"><FolderRef ID="Folder:1"/>)"
                            R"(<FolderRef ID="Folder:2"/></Folder>)"
                            R"(<Folder ID="Folder:2"><FolderRef ID="Folder:1"/></Folder>)"));
  for (const auto& folder : cycles.ome().folders())
    for (const auto& reference : folder.folder_references()) EXPECT_NE(reference.referent(), nullptr);
  // Outside the root's pass too.
  cycles.ome().folders().front().resolve_references();

  // Each folder lists the next one twice: 2^60 paths to the last.
  std::string chain;
  const int depth = 60;
  for (int i = 1; i <= depth; ++i) {
    chain += "<Folder ID=\"Folder:" + std::to_string(i) + "\">";
    if (i < depth)
      for (int twice = 0; twice < 2; ++twice)
        chain += "<FolderRef ID=\"Folder:" + std::to_string(i + 1) + "\"/>";
    chain += "</Folder>";
  }
  OME::Root shared(document(chain));
  EXPECT_EQ(shared.ome().folders().front().folder_references().back().referent(),
            &*std::next(shared.ome().folders().begin()));
  shared.ome().folders().front().resolve_references();
}

// The user's target reference comes before the owner's extension, which holds the targets'
// list: the first run of the pass passes it over.
std::string passed_over(const std::string& targets) {
  return R"(<User><target_ref ID="Dye:1"/></User><Owner><AnnotationRef ID="Annotation:1"/></Owner>)"
         "<StructuredAnnotations><XMLAnnotation ID=\"Annotation:1\" Namespace=\"" +
         std::string(reference_test::Extension::name_space_value) + "\"><Value><extension>" +
         targets + "</extension></Value></XMLAnnotation></StructuredAnnotations>";
}

TEST(OmeReference, APassedOverReferenceIsResolvedWhenALaterLinkMadeItsListExist) {
  {
    Scene scene(passed_over(R"(<target ID="Dye:1"/>)"));
    scene.resolve();
    const auto& target = scene.owners.front().extension.referent()->targets.front();
    EXPECT_EQ(scene.users.front().targets.front().referent(), &target);
    EXPECT_EQ(target.id.count(), 2u);
  }
  {
    // Resolved one by one, outside a pass, the reference stays passed over.
    Scene scene(passed_over(R"(<target ID="Dye:1"/>)"));
    scene.users.resolve_references();
    scene.owners.resolve_references();
    EXPECT_NE(scene.owners.front().extension.referent(), nullptr);
    EXPECT_EQ(scene.users.front().targets.front().referent(), nullptr);
  }
  {
    // The list never comes: no error, no endless runs.
    Scene scene(passed_over(""));
    scene.resolve();
    EXPECT_NE(scene.owners.front().extension.referent(), nullptr);
    EXPECT_EQ(scene.users.front().targets.front().referent(), nullptr);
  }
}

TEST(OmeReference, LinksGoWithTheirReferents) {
  OME::Root root(document(three_image_elements + R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:1"/>)"
                                         R"(<ImageRef ID="Image:2"/></Dataset>)"));
  auto& images = root.ome().images();
  const auto& references = root.ome().datasets().front().image_references();
  const auto& first = references.front();
  const auto& second = references.back();

  images.erase(images.begin());
  EXPECT_EQ(first.referent(), nullptr);
  EXPECT_EQ(test_support::error_of([&] { *first; }), "The reference to Image is not linked.");
  EXPECT_THROW(first->id, std::logic_error);
  EXPECT_EQ(*first.id.value(), Value("Image:1"));  // the tree still names it
  EXPECT_THROW(root.resolve_references(), OME::Invalid_Argument);

  images.front().reset();
  EXPECT_EQ(second.referent(), nullptr);
  EXPECT_EQ(test_support::error_of([&] { root.resolve_references(); }),
            R"(Incomplete data: missing "Image:1".)");

  // A whole-value write of the list rebuilds its views: the links go with the old ones.
  auto& image = *images.emplace_back();
  root.ome().datasets().front().add(image);
  JSON::Value renamed = *images.value();
  std::get<JSON::Object>(std::get<JSON::Array>(renamed).back())["Name"] = Value("new");
  images.set(renamed);
  EXPECT_EQ(references.back().referent(), nullptr);
}

}  // namespace

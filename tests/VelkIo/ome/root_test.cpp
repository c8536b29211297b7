// The document root: reading and writing OME-XML text, lookups by ID, copies and the
// lifetime of the views.
#include "VelkIo/ome/root.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/json/xml_reader.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using test_support::error_of;

// The last two literals join into one schemaLocation value, and the space that opens the last
// literal separates the namespace from the schema file. Tests compare this text byte for byte, so
// the attribute order counts as well.
const std::string new_document =
    declaration +
    R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06")"
    R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
    R"( xsi:schemaLocation="http://www.openmicroscopy.org/Schemas/OME/2016-06)"
    R"( http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd"/>)";

// Empty text and default construction must give the same document: an OME element with its three
// namespace attributes and no UUID or creator.
TEST(OmeRoot, NewDocumentsHoldTheNamespacesOnly) {
  EXPECT_EQ(OME::Root("").XML(), new_document);
  const OME::Root root;
  EXPECT_EQ(root.XML(), new_document);
  EXPECT_FALSE(root.ome().UUID());
  EXPECT_EQ(root.ome().creator(), nullptr);
  // An OME element without "xmlns" gets all three, replacing what the other two held.
  std::string with_creator = new_document;
  // "<OME " is five characters long, so the insertion point is just before xmlns, and the inserted
  // text brings its own trailing space. The input below has xmlns:xsi before Creator, yet Creator
  // comes first in the expected text: the old value is dropped and the three attributes follow
  // what remains.
  with_creator.insert(with_creator.find("<OME ") + 5, R"(Creator="me" )");
  EXPECT_EQ(OME::Root(R"(<OME xmlns:xsi="old" Creator="me"/>)").XML(), with_creator);
}

// The namespace here differs from the one a new document gets. Because xmlns is present, the
// loaded value must survive instead of being replaced.
TEST(OmeRoot, LoadedDocumentsWriteBackUnchanged) {
  const std::string xml =
      R"(<OME Creator="a &amp; b" UUID="x" xmlns="http://www.openmicroscopy.org/Schemas/OME/2015-01">)"
      R"(<Dataset ID="Dataset:2" Name="d"><ImageRef ID="Image:1"/></Dataset>)"
      R"(<Image ID="Image:1"><Pixels BigEndian="true" ID="Pixels:0" SizeX="4"/></Image>)"
      R"(<Instrument ID="Instrument:0"><Laser ID="LightSource:0" Power="1.5"/></Instrument>)"
      R"(<Project ID="Project:1"/><ROI ID="ROI:0"/>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:3" Namespace="n">)"
      R"(<Value><x y="1">text</x></Value></XMLAnnotation></StructuredAnnotations></OME>)";
  // Leading blanks and text after the closing OME tag are accepted but not kept, so the output is
  // exactly the declaration and the element.
  OME::Root root("  " + declaration + xml + "trailing text is not read");
  EXPECT_EQ(root.XML(), declaration + xml);
  EXPECT_EQ(*root.ome().creator(), "a & b");
  EXPECT_EQ(OME::Root(root.XML()).XML(), root.XML());
}

// A single blank is refused here although the empty string gives a new document, so the two must
// not be treated alike. In the case with a prefix, the message names the element without it:
// "ome:Project" is reported as "Project".
TEST(OmeRoot, TextThatIsNoWholeOmeDocumentIsRefused) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"<OME", "Unexpected end of text in OME-XML document"},
      {R"(<OME xmlns="a">)", "Unexpected end of text in OME-XML document"},
      {R"(<OME xmlns="a"><Image ID="Image:1"/>)", "Unexpected end of text in OME-XML document"},
      {declaration, "Unexpected end of text in OME-XML document"},
      {" ", "Unexpected end of text in OME-XML document"},
      {"<Other/>", "Unexpected root element Other in OME-XML document"},
      {"<ome:Project xmlns:ome=\"a\"/>", "Unexpected root element Project in OME-XML document"},
      {"<OME></Other>", "Unexpected Other end tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is parsed twice, once to check the exception type and once to compare its message.
    EXPECT_THROW(OME::Root{c.text}, JSON::XML_Reader::Unexpected);
    EXPECT_EQ(error_of([&] { OME::Root{c.text}; }), c.error);
  }
}

// The second instrument holds Filter:3 and Objective:1 just to show that lookups do not reach it:
// both IDs exist in the document and still count as unknown.
TEST(OmeRoot, FindSearchesTheFirstInstrumentAndProject) {
  const OME::Root root(document(
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/><Filter ID="Filter:1"/>)"
      R"(<Filter ID="Filter:2"/></Instrument>)"
      R"(<Instrument ID="Instrument:2"><Filter ID="Filter:3"/><Objective ID="Objective:1"/></Instrument>)"));
  // Addresses are compared, not contents, so the lookup has to return the element inside the tree
  // and not an equal copy. Filter:2 is the second filter, hence the step with std::next.
  EXPECT_EQ(&root.find_filter(Value("Filter:2")),
            &*std::next(root.ome().instruments().front().filters().begin()));
  EXPECT_EQ(&root.find_light_source(Value("LightSource:1")),
            &root.ome().instruments().front().light_sources().front());
  EXPECT_EQ(error_of([&] { root.find_filter(Value("Filter:3")); }),
            R"(Unknown filter '"Filter:3"'.)");
  EXPECT_EQ(error_of([&] { root.find_objective(Value("Objective:1")); }),
            R"(Unknown objective '"Objective:1"'.)");
  // The message shows the ID as JSON text: the number 1 appears bare, while string IDs keep their
  // double quotes inside the single ones.
  EXPECT_EQ(error_of([&] { root.find_light_source(Value(1)); }),
            "Unknown light source '1'.");
  EXPECT_EQ(error_of([&] { root.find_detector(Value("Detector:1")); }),
            R"(Unknown detector '"Detector:1"'.)");

  // With no instrument or project to search, a lookup must still fail with the usual error. It
  // must not create the missing parents on the way, which the comparison at the end of the test
  // checks.
  OME::Root empty;
  EXPECT_THROW(empty.find_dye(Value("Dye:1")), OME::Invalid_Argument);
  EXPECT_EQ(error_of([&] { empty.find_band(Value("Band:1")); }), R"(Unknown band '"Band:1"'.)");
  EXPECT_EQ(error_of([&] { empty.find_filter(Value("Filter:1")); }),
            R"(Unknown filter '"Filter:1"'.)");
  EXPECT_EQ(empty.XML(), new_document);  // nothing was created
}

TEST(OmeRoot, CopyTakesTheOtherDocumentWithItsIds) {
  OME::Root source(document(
      R"(<Folder ID="Folder:4" Name="f"/><Image ID="Image:2"/>)"
      R"(<Instrument ID="Instrument:3"><Laser ID="LightSource:5"/></Instrument>)",
      R"( UUID="urn:uuid:00000000-0000-4000-8000-000000000001" Creator="c")"));
  // The target starts with IDs the source lacks, folders 1 to 3 and an annotation. If the
  // assignment merged registries instead of replacing them, the folder registry would hold 1 to 4
  // rather than just 4.
  OME::Root target(document(R"(<Folder ID="Folder:1"/><Folder ID="Folder:2"/><Folder ID="Folder:3"/>)"
                            R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1"/>)"
                            R"(</StructuredAnnotations>)"));
  target = source;
  EXPECT_EQ(target.XML(), source.XML());  // the structured annotations went
  EXPECT_EQ(target.ome().UUID(), source.ome().UUID());
  EXPECT_EQ(target.id_registry(OME::ID_Kind::Folder), OME::ID_Registry{4});
  EXPECT_EQ(target.id_registry(OME::ID_Kind::Light_Source), OME::ID_Registry{5});
  EXPECT_EQ(target.id_registry(OME::ID_Kind::Annotation), OME::ID_Registry{});
  // The lookup has to end in the target's own tree; a view still bound to the source would give
  // another address.
  EXPECT_EQ(&target.find_light_source(Value("LightSource:5")),
            &target.ome().light_sources()->front());

  // Self-assignment must not clear the tree before reading from it.
  target = target;
  EXPECT_EQ(target.XML(), source.XML());

  OME::Root fresh;
  fresh = source;
  EXPECT_EQ(fresh.XML(), source.XML());

  // A document without OME element copies as one.
  OME::Root none;
  // After reset the document value is an empty object. Assigning it must also empty the
  // registries, which held Folder:4 until now, and writing such a document as XML throws.
  none.ome().reset();
  target = none;
  EXPECT_EQ(*target.value(), Value(JSON::Object()));
  EXPECT_TRUE(target.id_registry(OME::ID_Kind::Folder).empty());
  EXPECT_THROW(target.XML(), std::invalid_argument);
}

// Views only register and bind: a second view of the whole document counts every ID once
// more while it lives and leaves tree and registries as they were when it goes.
TEST(OmeRoot, ViewsComeAndGoWithoutChangingTheTree) {
  // Two images share Image:1 on purpose, so the registry has to count uses and not just note that
  // an ID is present. One view gives a count of 2, and a second view raises it to 4.
  OME::Root root(document(R"(<Image ID="Image:1"/><Image ID="Image:1"/>)"
                          R"(<Instrument ID="Instrument:2"><Laser ID="LightSource:3"/></Instrument>)"
                          R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:4"/>)"
                          R"(</StructuredAnnotations>)"));
  const std::string before = root.XML();
  // Takes a copy of the registry of each ID kind, so that the states before and after the second
  // view can be compared as values.
  const auto registries = [&root] {
    std::vector<OME::ID_Registry> all;
    for (std::size_t kind = 0; kind < OME::id_kind_count; ++kind)
      all.push_back(root.id_registry(static_cast<OME::ID_Kind>(kind)));
    return all;
  };
  const auto counted = registries();
  {
    // The inner block ends this view's life before the comparisons below. Its destructor has to
    // take back one registration per ID, otherwise the counts would stay doubled.
    auto second = std::make_unique<OME::One_of<OME::OME>>(root, "OME");
    EXPECT_EQ(root.ome().images().front().id.count(), 4u);
    EXPECT_EQ(second->light_sources()->front().id.count(), 2u);
    EXPECT_EQ(second->annotations().front().id.count(), 2u);
  }
  EXPECT_EQ(root.XML(), before);
  EXPECT_EQ(registries(), counted);
}

// Input nesting is bounded by the reader; below that bound, reading, writing, copying
// and destroying use no stack in proportion to the depth.
TEST(OmeRoot, DeepDocumentsNeedNoDeepStack) {
  // The same depth is used for the opening and the closing tags, so the nested text is well formed
  // with "leaf" innermost.
  const int depth = 1000;
  std::string inner;
  for (int i = 0; i < depth; ++i) inner += "<x>";
  inner += "leaf";
  for (int i = 0; i < depth; ++i) inner += "</x>";
  // Deep inside the pixels' data element, which is kept and copied as a whole.
  const std::string xml =
      document(R"(<Image ID="Image:1"><Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly>)" +
               inner + "</MetadataOnly></Pixels></Image>");
  auto root = std::make_unique<OME::Root>(xml);
  EXPECT_EQ(root->XML(), declaration + xml);
  OME::Root copy;
  copy = *root;
  EXPECT_EQ(copy.XML(), declaration + xml);
  // The original goes first, so the copy must own its nested data. The copy is then emptied
  // through clear, which covers a second way of releasing a deep tree besides the destructor.
  root.reset();
  copy.ome().clear();
}

}  // namespace

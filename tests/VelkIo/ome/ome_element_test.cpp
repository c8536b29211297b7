// The OME element: UUID, lookups and creation on demand, clearing.
#include "VelkIo/ome/ome.hpp"

#include <cctype>
#include <string>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;

TEST(OmeElement, ResetUuidWritesARandomVersion4Uuid) {
  OME::Root root;
  auto& ome = root.ome();
  ome.reset_UUID();
  const std::string text = ome_test::ome_attribute(root, "UUID").get<std::string>();
  // Nine characters of prefix and 36 of canonical UUID make 45. The length is asserted because the
  // version digit is indexed below, at 9 + 8 + 1 + 4 + 1 = 23.
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text.substr(0, 9), "urn:uuid:");
  for (char c : text) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text[9 + 14], '4');  // the version digit opens the third group
  ASSERT_TRUE(ome.UUID());
  EXPECT_EQ("urn:uuid:" + boost::uuids::to_string(*ome.UUID()), text);

  const std::string before = text;
  ome.reset_UUID();
  // The UUIDs are random, so a repeat is possible in theory but too unlikely to disturb the test.
  EXPECT_NE(ome_test::ome_attribute(root, "UUID"), Value(before));
}

TEST(OmeElement, UuidTextForms) {
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"urn:uuid:" + canonical, true},
      {"123456789" + canonical, true},  // the first nine characters are not compared
      {"urn:uuid:0123456789ABCDEF0123456789ABCDEF", true},
      {"urn:uuid:{" + canonical + "}", true},
      {canonical, false},  // no room for the prefix
      {"urn:uuid:" + canonical + "0", false},
      {"urn:uuid:0123456789ab-cdef-0123-456789abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The root is built outside EXPECT_THROW: loading accepts a malformed UUID, and it is UUID()
    // that parses the text and throws. The accepted forms, with capitals, with braces or without
    // hyphens, read as the same value.
    OME::Root root(document("", R"( UUID=")" + c.text + "\""));
    if (c.accepted)
      EXPECT_EQ(boost::uuids::to_string(*root.ome().UUID()), "01234567-89ab-cdef-0123-456789abcdef");
    else
      EXPECT_THROW(root.ome().UUID(), std::bad_variant_access);
  }
}

TEST(OmeElement, LookupsCreateNothingAndProvidersCreateTheFirst) {
  OME::Root root(document(""));
  auto& ome = root.ome();
  const std::string before = root.XML();
  // These lookups answer null when there is nothing to find, and the comparison of the texts below
  // shows that none of them left an element behind.
  EXPECT_EQ(ome.first_project(), nullptr);
  EXPECT_EQ(ome.dyes(), nullptr);
  EXPECT_EQ(ome.bands(), nullptr);
  EXPECT_EQ(ome.first_folder(), nullptr);
  EXPECT_EQ(ome.first_instrument(), nullptr);
  EXPECT_EQ(ome.light_sources(), nullptr);
  EXPECT_EQ(ome.filters(), nullptr);
  EXPECT_TRUE(ome.annotations().empty());
  EXPECT_EQ(root.XML(), before);

  // Light sources and filters belong to an instrument, so the first of the two calls makes
  // Instrument:1 and the other finds it; the written text holds one Instrument.
  auto& lasers = ome.provide_light_sources();
  EXPECT_EQ(&lasers, ome.light_sources());
  EXPECT_TRUE(lasers.empty());
  auto& filters = ome.provide_filters();
  EXPECT_EQ(&filters, ome.filters());
  auto& project = ome.provide_first_project();
  EXPECT_EQ(&project, ome.first_project());
  EXPECT_EQ(&ome.provide_first_project(), &project);  // the same one again
  ome.provide_first_folder();
  // The folder comes first although it was made last: the order of the text is not that of the
  // calls.
  EXPECT_EQ(root.XML(), declaration +
                            R"(<OME xmlns="urn:test"><Folder ID="Folder:1"/>)"
                            R"(<Instrument ID="Instrument:1"/><Project ID="Project:1"/></OME>)");
}

TEST(OmeElement, ClearKeepsOnlyTheNamespaces) {
  // The document has attributes, a second project and a light source nested in an instrument, so
  // that clear has to reach further than the top-level lists.
  OME::Root root(document(
      R"(<Dataset ID="Dataset:1"/><Folder ID="Folder:1"/><Image ID="Image:1"/>)"
      R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/></Instrument>)"
      R"(<Project ID="Project:1"/><Project ID="Project:2"/><ROI ID="ROI:1"/>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1"/></StructuredAnnotations>)",
      R"( Creator="c" UUID="urn:uuid:01234567-89ab-cdef-0123-456789abcdef")"));
  auto& ome = root.ome();
  ome.clear();
  EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"></OME>)");
  // A number left in a registry would keep later elements from starting at 1 again; the new image
  // below gets Image:1, which the cleared document had used.
  for (std::size_t kind = 0; kind < OME::id_kind_count; ++kind)
    EXPECT_TRUE(root.id_registry(static_cast<OME::ID_Kind>(kind)).empty()) << kind;
  EXPECT_TRUE(ome.projects().empty() && ome.images().empty() && ome.annotations().empty());
  // The emptied lists stay usable.
  ome.images().emplace_back();
  EXPECT_EQ(root.XML(), declaration + R"(<OME xmlns="urn:test"><Image ID="Image:1">)"
                                     R"(<Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly/>)"
                                     R"(</Pixels></Image></OME>)");
}

TEST(OmeElement, NamespaceDomainHeadsExtensionNamespaces) {
  // constexpr requires the two texts to be joined at compile time; c_str() and view() must then
  // give the same result.
  constexpr auto name_space = OME::extension_name_space("/ome/project/extension");
  EXPECT_EQ(std::string(name_space.c_str()),
            std::string(OME::name_space_domain) + "/ome/project/extension");
  EXPECT_EQ(name_space.view(), std::string(OME::name_space_domain) + "/ome/project/extension");
  // With an empty domain the two comparisons above would hold without showing that anything was
  // put in front.
  EXPECT_FALSE(std::string(OME::name_space_domain).empty());
}

}  // namespace

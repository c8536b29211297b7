/*
 * Checks that reading and writing XML undo each other. read_XML() expects a whole document and
 * returns its map, write_XML() turns a map into text, and the tests chain the two. Text already in
 * the writer's form must return unchanged, and other spellings must end in that form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_test_util.hpp"
#include "VelkIo/json/xml_writer.hpp"

namespace {

using namespace xml_test;

Value read_XML(const std::string& text) {
  Value value;
  // The reader fills value through a reference, so value must be declared first.
  JSON::XML_Reader reader(value);
  const char* p = text.data();
  EXPECT_TRUE(reader.read(p, p + text.size())) << text;
  return value;
}

std::string write_XML(const Value& document) {
  std::ostringstream out;
  JSON::write_to_XML(document, out);
  return out.str();
}

// Texts in the writer's own form (declaration, no white space between elements, attributes
// and children in name order) come back byte for byte.
TEST(XMLRoundTrip, TextMapText) {
  const std::string d = declaration;
  // Attributes stand in byte order, capitals first: Creator, UUID, then xmlns. Values such as
  // 1e-04 stay strings in the map and so keep their spelling, while INF is read as Infinity and
  // written as INF again.
  const std::string texts[] = {
      d + "<a/>",
      d + R"(<a x="1"><b/><b>t</b></a>)",
      d + R"(<a x=""/>)",
      d + "<a>&lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;\n\ttail </a>",
      d + R"(<a max="INF" min="-INF" nan="NaN">-INF</a>)",
      d + "<a>\xC3\xA9t\xC3\xA9</a>",
      d + R"(<OME Creator="x" UUID="urn:uuid:0" xmlns="http://example.org/ome/2016-06" )"
          R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
          R"(xsi:schemaLocation="http://example.org/ome/2016-06 ome.xsd">)"
          R"(<Image ID="Image:0" Name="stack 1"><AcquisitionDate>2024-03-05T14:07:09</AcquisitionDate>)"
          R"(<Pixels DimensionOrder="XYCZT" ID="Pixels:0" PhysicalSizeX="0.25" SizeC="2" Type="uint16">)"
          R"(<Channel ID="Channel:0:0" Name="a &amp; b"/><Channel ID="Channel:0:1"/>)"
          R"(<Plane DeltaT="0.5" TheC="0" TheT="0" TheZ="0"/><Plane DeltaT="1e-04" TheC="1" TheT="0" TheZ="0"/>)"
          R"(</Pixels></Image><StructuredAnnotations><XMLAnnotation Namespace="/ome/image/extension">)"
          R"(<Value><Extension Version="1"><Lifetime>INF</Lifetime></Extension></Value>)"
          R"(</XMLAnnotation></StructuredAnnotations></OME>)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write_XML(read_XML(text)), text);
  }
}

// Other spellings of the same document read to the same map, which writes the one form.
TEST(XMLRoundTrip, SpellingsOfOneDocument) {
  const std::string canonical =
      declaration + R"(<r a="1" b="&apos;" c="&quot;"><x>INF</x><x/><y>t </y></r>)";
  // The two x elements keep their order in every spelling, since only different names are sorted.
  const std::string spellings[] = {
      canonical,
      "<r c='\"' b=\"'\" a='1'><y>t </y><x>INF</x><x/></r>",
      "<?xml version='1.0'?>\n<p:r b = \"&apos;\"\n   a='1' c='&quot;'>\n  <x>  Infinity</x>\n"
      "  <p:x></q:x>\n  <y>\n    t </y>\n</r>\n",
  };
  for (const auto& text : spellings) {
    SCOPED_TRACE(text);
    const Value map = read_XML(text);
    const std::string written = write_XML(map);
    EXPECT_EQ(written, canonical);
    EXPECT_EQ(read_XML(written), map);
  }
}

TEST(XMLRoundTrip, LargeDocument) {
  std::string text = declaration + R"(<OME><Image ID="Image:0"><Pixels ID="Pixels:0">)";
  // std::to_string gives six decimals, so i = 1 yields 0.125000. The zeros survive because
  // attributes are kept as text; a number would be written as 0.125.
  for (int i = 0; i < 20000; ++i)
    text += R"(<Plane DeltaT=")" + std::to_string(i * 0.125) + R"(" TheT=")" +
            std::to_string(i) + R"(" TheZ="0"/>)";
  text += "</Pixels></Image></OME>";
  const Value map = read_XML(text);
  // The path alternates: a name selects a list, 0 its first element, and "" that element's
  // children.
  EXPECT_EQ(map.get<JSON::Array>("OME", 0, "", "Image", 0, "", "Pixels", 0, "", "Plane").size(),
            20000u);
  EXPECT_EQ(write_XML(map), text);
}

}  // namespace

// The library's XML layer against the TinyXML-based reference it replaced: the same texts
// read to the same trees or fail with the same errors, faults with the same lines and
// columns, and deep nesting is refused without recursion.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"
#include "support/error_text.hpp"
#include "support/prop_xml_oracle.hpp"

namespace {

using test_support::error_of;

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// What reading gives: the reference writer's text of the tree, or the error.
template <class Read>
std::string outcome(Read read, const std::string& text, int flags) {
  try {
    return prop_xml_oracle::export_xml(read(text, flags), 2);
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + ": " + e.what();
  }
}

void expect_same(const std::string& text) {
  for (int flags : {0, 1, 2, 3}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(outcome(velk_import_xml, text, flags),
              outcome(prop_xml_oracle::import_xml, text, flags));
  }
}

// Texts that take every way through the parser, also the odd ones TinyXML takes.
TEST(XmlParser, ReadsWhatTheReferenceReads) {
  const std::string value = "<v idx=\"1\" type=\"char\" size=\"1 1\">";
  const std::string texts[] = {
      "<a/>",
      "<root oprop_version=\"1\" type=\"struct\"><b type='int32' size=\"1 2\">1 2</b></root>",
      // References: predefined, decimal, hexadecimal, empty, beyond Unicode, unknown ones
      // (the '&' is dropped), white space only (dropped), and text after an element.
      "<root oprop_version=\"1\" type=\"char\">a&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;&#x;&#;"
      "&#x200000;&bogus;&#x41</root>",
      "<root oprop_version=\"1\" type=\"char\">&#32;&#x0A;</root>",
      "<root oprop_version=\"1\" type=\"char\">&#xFFFFFFFF41;&#99999999999;</root>",
      "<root oprop_version=\"1\" type=\"char\">&#x1x2;</root>",
      "<root oprop_version=\"1\" type=\"char\">&#xZ;</root>",
      "<root oprop_version=\"1\" type=\"char\">  <!-- c --> x </root>",
      "<root oprop_version=\"1\" type=\"char\"><![CDATA[ <&> ]]></root>",
      "<root oprop_version=\"1\" type=\"char\"><?pi?></root>",
      "<root oprop_version=\"1\" type=\"char\"><!DOCTYPE x></root>",
      "<root oprop_version=\"1\" type=\"char\"><?XML version='1' foo standalone=x?></root>",
      "<root oprop_version=\"1\" type=\"char\"><x/>tail</root>",
      // Attributes: either quote, none, references, '>' and "</a>" inside values.
      "<root oprop_version='1' type=char size=\"1 &#50;\" x='</root>' y=\"&gt;\">ab</root>",
      "<root oprop_version=\"1\" type=\"char\"x=\"1\">a</root>",
      // Declarations, comments and other markup before the top element; text after it.
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE r>\n<?pi?>" + value + "x</v> junk <",
      // Byte-order marks and the two non-characters count as white space between markup
      // and before a name; in text they stay.
      "\xef\xbb\xbf<\xef\xbb\xbf root oprop_version=\"1\" type=\"char\">\xef\xbf\xbe x</root>",
      // Multi-byte sequences are taken whole, also over a delimiter or a zero byte.
      "<root oprop_version=\"1\" type=\"char\">\xc3</root>" + std::string("</root>"),
      "<root oprop_version=\"1\" type=\"char\" x=\"\xc3\"\">y</root>",
      std::string("<root oprop_version=\"1\" type=\"char\">\xe2\0ab</root>", 47),
      std::string("<root oprop_version=\"1\" type=\"char\">\xef\0\0x</root>", 47),
      "<root oprop_version=\"1\" type=\"char\">\xf0",
      // Faults, with their lines and columns (tabs, CR LF and multi-byte characters).
      "",
      " \n ",
      "text",
      "<",
      "<a>",
      "<a>  ",
      "<a><b/>",
      "<a",
      "<a x>",
      "<a x=>",
      "<a x=1",
      "<a x=\"1\"",
      "<a x='1'/",
      "<a x=1'/>",
      "<a x=\"1\" x=\"2\"/>",
      "<a 1=\"2\"/>",
      "<a/x>",
      "<a></b>",
      "<a></ab>",
      "<a></a",
      "<a>\t\xc3\xa9\r\n\n\r<b></c></a>",
      "<a>&#x41",
      "<a x='&#x41'/>",
      "<a><![CDATA[x]]>",
      "<a><![CDATA[x",
      "<a><!-- x",
      "<a><?xml version='1'",
      "<a><!x",
      "<a>\xef\xbb</a>",
      // Unknown markup runs to the next '>'.
      "<a><1 x='>'<b></b></a>",
      "<a></a></b><c><d></d></c>",
      std::string(100, '<') + "a>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    expect_same(text);
  }
  // A few of the faults spelled out.
  EXPECT_EQ(error_of([] { velk_import_xml("<a>\t\xc3\xa9\r\n\n\r<b></c></a>", 0); }),
            "Error parsing xml.\nError reading end tag. (line 3, column 4)");
  EXPECT_EQ(error_of([] { velk_import_xml("<a><b/>", 0); }),
            "Error parsing xml.\nError reading Element value. (line 0, column 0)");
  EXPECT_EQ(error_of([] { velk_import_xml("<a x=\"1\" x=\"2\"/>", 0); }),
            "Error parsing xml.\nError parsing Element. (line 1, column 10)");
}

// Whatever the writer writes reads back through both readers alike.
TEST(XmlParser, ReadsWrittenTextsAsTheReferenceDoes) {
  OProp tree;
  tree["text"] = OProp(OPropstring(L" \t<&>\"'\u00e9\U0001F600\x01 "));
  tree["n.m"] = OProp(OProparray<double>{1.5, -2, 1e300});
  tree["cells"] = OProp(OProparray<OProp>{OProp(), OProp(velk_EMPTY()), OProp(OPropstring(L""))});
  for (int form : {1, 2, 1 | 0x1000, 2 | 0x1000}) expect_same(velk_export_xml(tree, form));
}

// A struct array whose structures end with other members than the first (a repeated name
// makes one member of two) could not be written back readably: both readers refuse it.
TEST(XmlParser, BothRefuseStructuresThatEndWithOtherMembers) {
  const std::string text =
      "<root oprop_version=\"1\" type=\"struct\" size=\"2 1\"><a idx=\"1\" type=\"single\">5</a>"
      "<b idx=\"1\" type=\"uint64\">1</b><a idx=\"2\" type=\"empty\"/><a idx=\"2\" type=\"empty\"/>"
      "</root>";
  EXPECT_EQ(error_of([&] { prop_xml_oracle::import_xml(text, 0); }),
            "Invalid struct array.\nLocation:\nroot.a");
  expect_same(text);
}

// Nesting is bounded by a limit of its own, checked as elements begin, and the parse never
// recurses, so no depth of text can exhaust the stack.
TEST(XmlParser, RefusesDeepNesting) {
  const std::string error = "Error parsing xml.\nElements nested deeper than 1024 levels.";
  EXPECT_EQ(error_of([&] { Velk::props::xml::Document(repeat("<a>", 1025)); }), error);
  EXPECT_EQ(error_of([&] { Velk::props::xml::Document(repeat("<a>", 1000000)); }), error);
  EXPECT_EQ(error_of([&] { Velk::props::xml::Document(repeat("<a>", 1024) + "<b/>"); }), error);
  // At the limit the text parses; faults before the limit is reached come first.
  const std::string deepest = repeat("<a>", 1023) + "<b/>" + repeat("</a>", 1023);
  EXPECT_NO_THROW(Velk::props::xml::Document{deepest});
  expect_same(deepest);
  expect_same(repeat("<a>", 1024) + "<b/>" + repeat("</a>", 1024));
  expect_same(repeat("<a>", 1000) + "<a x>" + repeat("<a>", 100));
}

}  // namespace

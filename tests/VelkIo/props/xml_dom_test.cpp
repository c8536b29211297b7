#include "VelkIo/props/xml_dom.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace xml = Velk::props::xml;

std::size_t scan(const std::string& text) { return xml::nesting_depth(text.c_str(), 1u << 30); }

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The scan must never count fewer open elements than TinyXML reaches, whatever the text;
// for ordinary documents it counts exactly as many.
TEST(XmlNestingScan, BoundsWhatTinyXmlReaches) {
  struct Case {
    std::string text;
    std::size_t exact;  // the depth of well-formed input; 0: only the bound is checked
  } const cases[] = {
      {"<a/>", 0},
      {"<a><b><c/></b><b>t</b></a>", 2},
      {"<?xml version=\"1.0\"?><!-- <x><y> --><a x='>' y=\"</a>\"><b/></a>", 1},
      {"<a><![CDATA[</a><a><a>]]><b><c></c></b></a>", 3},
      {"<a><!DOCTYPE x></a><a><b></b></a>", 2},
      // A quoted value may hold what looks like tags.
      {"<a x='" + repeat("</a>", 10) + "'>" + repeat("<a>", 5) + repeat("</a>", 6), 6},
      // TinyXML steps over a UTF-8 sequence as a whole, here swallowing "</a" three times.
      {repeat("<a>\xf0</a>", 3) + repeat("</a>", 3), 0},
      {"<a>\xf0", 0},
      {"<a>\xe2<", 0},
      {"<a x=\"\xf0\"><b>\"></b></a>", 0},
      // A character reference runs to the next ';', over anything that ends in digits.
      {"<m>&#x<x;<s><e", 0},
      {"<a>&#<a><a>#1;<b></b></a>", 2},
      {"<a>&#x" + repeat("</a>", 4) + "x0;" + repeat("<a>", 3) + "</a></a></a></a>", 4},
      {"<a x='&#x'y'x;'><b/></a>", 1},
      // Declarations read quoted values only after their own attribute names.
      {"<r><?xml version='</r><r>'?><r></r></r>", 2},
      {"<r><?xml foo='</r>'?><r></r></r>", 0},
      // Byte-order marks count as white space, also after '='.
      {"<a x=\xef\xbb\xbf'</a>'><b/></a>", 1},
      {"\xef\xbb\xbf<a><b></b></a>", 2},
      // Things TinyXML does not know end at the next '>'.
      {"<a><1 x='>'<b></b></a>", 0},
      {"<a></a></b><c><d></d></c>", 2},
      {"text<a></a>", 0},
      {"<a>" + repeat("<b/>", 1000) + "</a>", 1},
      {"<a><b>unclosed", 0},
      {"<a x=1/><b y=2></b>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t bound = scan(c.text);
    EXPECT_GE(bound + 1, xml::parsed_depth(c.text));
    if (c.exact) {
      EXPECT_EQ(bound, c.exact);
    }
  }
}

TEST(XmlNestingScan, StopsAtTheLimit) {
  const std::string deep = repeat("<a>", 100000);
  EXPECT_EQ(xml::nesting_depth(deep.c_str(), 10), 11u);
  const std::string fine = repeat("<a>", 500) + repeat("</a>", 500);
  EXPECT_EQ(xml::nesting_depth(fine.c_str(), 512), 500u);
}

}  // namespace

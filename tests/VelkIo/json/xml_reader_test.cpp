/*
 * Tests how XML text becomes a map of nested values, and where reading stops or fails. Four
 * helpers feed the same text to a fresh reader: as one range, in short pieces, character by
 * character and from a stream. Each records the value, completion, the error text and the count of
 * characters taken. parse() runs all four and expects them to agree, so a table row checks the
 * four ways at once, and run() compares the result with the row. The tests of resuming and of
 * nesting depth drive the reader or a single helper directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_test_util.hpp"

namespace {

using namespace xml_test;
using JSON::XML_Reader;

// Three endings can be told apart: complete is true, error holds a message, or neither, which
// means the text ran out first.
struct Outcome {
  Value value;
  bool complete = false;
  std::string error;
  std::size_t consumed = 0;  // characters taken before completion or error
};

Outcome by_range(const std::string& text) {
  Outcome o;
  // The reader builds the tree directly in o.value, so the partial tree is there when the text
  // runs out.
  XML_Reader reader(o.value);
  // read() moves p along as it takes characters, so p still gives the position after an exception.
  // The refused character counts as taken, because by_char() counts it before reading and parse()
  // compares the two.
  const char* p = text.data();
  try {
    o.complete = reader.read(p, text.data() + text.size());
  } catch (const XML_Reader::Unexpected& e) {
    o.error = e.what();
  }
  o.consumed = static_cast<std::size_t>(p - text.data());
  return o;
}

// Pieces of 1 to 7 characters, so that every state is met at a piece boundary somewhere.
Outcome by_pieces(const std::string& text) {
  Outcome o;
  XML_Reader reader(o.value);
  const char* p = text.data();
  const char* const end = p + text.size();
  try {
    // The piece length runs from 1 to 7 and then starts again, as 7 % 7 + 1 is 1. An empty text
    // never enters the loop and stays incomplete without an error. The test of o.complete is
    // needed because p stays short of end when something follows the root.
    for (std::size_t piece = 1; p != end && !o.complete; piece = piece % 7 + 1) {
      // With 3 characters left and a piece of 5, the piece is cut at end. Comparing the lengths
      // first avoids forming a pointer far beyond the text, which the language does not allow.
      const char* stop = end - p < static_cast<std::ptrdiff_t>(piece) ? end : p + piece;
      o.complete = reader.read(p, stop);
    }
  } catch (const XML_Reader::Unexpected& e) {
    o.error = e.what();
  }
  o.consumed = static_cast<std::size_t>(p - text.data());
  return o;
}

Outcome by_char(const std::string& text) {
  Outcome o;
  XML_Reader reader(o.value);
  try {
    for (char c : text) {
      // Counted before the call, so that the character which completes the root or throws is
      // included.
      ++o.consumed;
      if (reader.read(c)) {
        o.complete = true;
        break;
      }
    }
  } catch (const XML_Reader::Unexpected& e) {
    o.error = e.what();
  }
  return o;
}

Outcome by_stream(const std::string& text) {
  Outcome o;
  XML_Reader reader(o.value);
  std::istringstream in(text);
  try {
    o.complete = reader.read(in);
  } catch (const XML_Reader::Unexpected& e) {
    o.error = e.what();
  }
  // A stream read to its end has its state bits set, and tellg() would then return -1 instead of
  // the position.
  in.clear();
  o.consumed = static_cast<std::size_t>(in.tellg());
  return o;
}

// Reads `text` in every way the reader can be fed; all of them must agree.
Outcome parse(const std::string& text) {
  Outcome o = by_range(text);
  for (const auto& other : {by_pieces(text), by_char(text), by_stream(text)}) {
    // Compared after errors too, so the partial trees left behind must match as well.
    EXPECT_EQ(other.value, o.value);
    EXPECT_EQ(other.complete, o.complete);
    EXPECT_EQ(other.error, o.error);
    EXPECT_EQ(other.consumed, o.consumed);
  }
  return o;
}

// One table row. run() looks at value only when error is empty, which is why the rows of malformed
// text leave it as {}.
struct ReadCase {
  std::string text;
  Value value;        // the document map expected
  std::string error;  // empty: the text is a complete document
};

void run(const ReadCase& c) {
  SCOPED_TRACE(c.text);
  const Outcome o = parse(c.text);
  EXPECT_EQ(o.error, c.error);
  if (c.error.empty()) {
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(o.value, c.value);
  }
}

// ---- Documents ------------------------------------------------------------------------------

TEST(XMLReader, ReadsDocuments) {
  // Elements are stored under their name without the prefix, attributes with it. End tags are
  // matched without the prefix too, so ns:a may be closed by other:a. Children of one name share a
  // list in document order, even with another name between them: b, a, b gives one list for a and
  // one list of two for b, the first with n as 1.
  const ReadCase cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8"?><a x="1"><b/><b>t</b></a>)",
       doc("a", map({{"x", "1"}, {"", map({{"b", list({map(), map({{"", "t"}})})}})}})), ""},
      {"<root/>", doc("root", map()), ""},
      {"<root />", doc("root", map()), ""},
      {R"(<root a="1" b='2'/>)", doc("root", map({{"a", "1"}, {"b", "2"}})), ""},
      {R"(<root a="1" />)", doc("root", map({{"a", "1"}})), ""},
      {"<a></a>", doc("a", map()), ""},
      {"<a  >\n  \n\t</a  >", doc("a", map()), ""},
      {"\n  <a>\n  <b/>\n\n  <c>t</c>\n</a>",
       doc("a", map({{"", map({{"b", list({map()})}, {"c", list({map({{"", "t"}})})}})}})), ""},
      {"<a>  7 </a>", doc("a", map({{"", "7 "}})), ""},
      {"<a>INF</a>", doc("a", map({{"", "Infinity"}})), ""},
      {"<a>-INF</a>", doc("a", map({{"", "-Infinity"}})), ""},
      {"<a> INF</a>", doc("a", map({{"", "Infinity"}})), ""},
      {"<a>INF </a>", doc("a", map({{"", "INF "}})), ""},
      {R"(<a x=" -INF" y="-INF" z="INF"/>)",
       doc("a", map({{"x", " -INF"}, {"y", "-Infinity"}, {"z", "Infinity"}})), ""},
      {R"(<a x="  spaced  " y=""/>)", doc("a", map({{"x", "  spaced  "}, {"y", ""}})), ""},
      {R"(<a x = "1"y='"q">'/>)", doc("a", map({{"x", "1"}, {"y", "\"q\">"}})), ""},
      {"<a>x>y\n</a>", doc("a", map({{"", "x>y\n"}})), ""},
      {"<a>&lt;tag&gt;</a>", doc("a", map({{"", "<tag>"}})), ""},
      {R"(<a x="&quot;&apos;&amp;&lt;&gt;">&amp;amp;</a>)",
       doc("a", map({{"x", "\"'&<>"}, {"", "&amp;"}})), ""},
      {"<a>\xC3\xA9t\xC3\xA9 \x01</a>", doc("a", map({{"", "\xC3\xA9t\xC3\xA9 \x01"}})), ""},
      {"<ns:a></other:a>", doc("a", map()), ""},
      {"<:a/>", doc("a", map()), ""},
      {R"(<ome:OME xmlns:ome="u" xsi:schemaLocation="v"><ome:Image ID="Image:0"/></OME>)",
       doc("OME", map({{"xmlns:ome", "u"},
                       {"xsi:schemaLocation", "v"},
                       {"", map({{"Image", list({map({{"ID", "Image:0"}})})}})}})),
       ""},
      {"<a.b-c_d1 e.f-g:h_2='x'/>", doc("a.b-c_d1", map({{"e.f-g:h_2", "x"}})), ""},
      {"<r><b n='1'/><a/><b n='2'/></r>",
       doc("r", map({{"", map({{"a", list({map()})},
                               {"b", list({map({{"n", "1"}}), map({{"n", "2"}})})}})}})),
       ""},
      // The declaration: either end, attributes in either quote, also alone.
      {"<?xml?><a/>", doc("a", map()), ""},
      {"<?xml version='1.0' ><a/>", doc("a", map()), ""},
      {"  <?xml version=\"1.0\"\n  standalone='yes' ?>\n<a/>", doc("a", map()), ""},
      {"<a><?xml?></a>", doc("a", map()), ""},
  };
  // White space before text is dropped and white space after it is kept, so two blanks, 7 and a
  // blank give "7 ". INF becomes Infinity only when it is the whole value: "INF " stays. In text a
  // leading blank is gone before that test, while an attribute keeps it, so " -INF" stays there.
  // References are decoded once: &amp;amp; gives &amp; and not a bare ampersand.
  for (const auto& c : cases) run(c);
}

TEST(XMLReader, RejectsMalformedText) {
  // The message names what was refused and the state it was met in. Text and child elements cannot
  // mix in one element: a child behind text fails as "after content", and text behind a child
  // fails as "at the beginning", the same words as for text before the root.
  const ReadCase cases[] = {
      {"<a>x<b/></a>", {}, "Unexpected b after content"},
      {"<a><b></b>x</a>", {}, "Unexpected x at the beginning"},
      {"<a><b/>x</a>", {}, "Unexpected x at the beginning"},
      {"<a></b>", {}, "Unexpected b end tag"},
      {"<a></x:b>", {}, "Unexpected b end tag"},
      {"</a>", {}, "Unexpected a end tag at the beginning"},
      {R"(<a x="1" x="2">)", {}, "Unexpected x duplicate attribute"},
      {R"(<?xml version="1" version="1"?>)", {}, "Unexpected version duplicate attribute"},
      {"<!-- c -->", {}, "Unexpected ! in tag name"},
      {"<a><![CDATA[x]]></a>", {}, "Unexpected ! in tag name"},
      {"<!DOCTYPE a><a/>", {}, "Unexpected ! in tag name"},
      {"<?xml-stylesheet href='s'?><a/>", {}, "Unexpected xml-stylesheet processing tag"},
      {"<?php ?>", {}, "Unexpected php processing tag"},
      {"<a>&#65;</a>", {}, "Unexpected &#65; reference"},
      {"<a x='&nbsp;'/>", {}, "Unexpected &nbsp; reference"},
      {"<a>&;</a>", {}, "Unexpected &; reference"},
      // Control bytes of the input are shown as escapes.
      {"<a>&\x1B[2J\n;</a>", {}, "Unexpected &\\x1B[2J\\n; reference"},
      {"<\r\n/>", {}, "Unexpected \\r in tag name"},
      {"<a x='1'\x01/>", {}, "Unexpected \\x01 in tag"},
      {"<a x=1>", {}, "Unexpected 1 in attribute"},
      {"<a x>", {}, "Unexpected > in attribute"},
      {"<a x=='1'>", {}, "Unexpected = in attribute"},
      {"<a x'1'>", {}, "Unexpected ' in attribute"},
      {"<a x-y:z.1=\"1\" 2>", {}, "Unexpected 2 in tag"},
      {"<a></a b>", {}, "Unexpected b in tag"},
      {"<a/ >", {}, "Unexpected   in tag"},
      {"<a/b>", {}, "Unexpected b in tag"},
      {"<a x='1'//>", {}, "Unexpected / in tag"},
      {"<a x='1'?>", {}, "Unexpected ? in tag"},
      {"<a x='1' _y='2'/>", {}, "Unexpected _ in tag"},
      {"<a?>", {}, "Unexpected ? in tag a"},
      {"<x:a=>", {}, "Unexpected = in tag a"},
      {"</a/>", {}, "Unexpected a end tag at the beginning"},
      {"<a></a/>", {}, "Unexpected / in tag a"},
      {"<a></a?>", {}, "Unexpected ? in tag a"},
      {"<?xml>", {}, "Unexpected > in tag xml"},
      {"<?xml/>", {}, "Unexpected / in tag xml"},
      {"<?xml version='1'/>", {}, "Unexpected / in tag"},
      {"<?xml ?? >", {}, "Unexpected ? in tag"},
      {"<?xml ?x>", {}, "Unexpected x in tag"},
      {"< a/>", {}, "Unexpected   in tag name"},
      {"<1a/>", {}, "Unexpected 1 in tag name"},
      {"<-a/>", {}, "Unexpected - in tag name"},
      {"<??xml?>", {}, "Unexpected ? in tag name"},
      {"<//a>", {}, "Unexpected / in tag name"},
      {"</?a>", {}, "Unexpected ? in tag name"},
      {"<?/a>", {}, "Unexpected / in tag name"},
      {"text<a/>", {}, "Unexpected t at the beginning"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><a/>", {}, "Unexpected \\xEF at the beginning"},
      // Local names that could not be written back as the same element.
      {"<a:/>", {}, "Unexpected a: in tag name"},
      {"<a:1/>", {}, "Unexpected a:1 in tag name"},
      {"<a:-b/>", {}, "Unexpected a:-b in tag name"},
      {"<a:b:c/>", {}, "Unexpected a:b:c in tag name"},
      {"<a::b/>", {}, "Unexpected a::b in tag name"},
      {"<r><a:.x></a:.x></r>", {}, "Unexpected a:.x in tag name"},
  };
  // Comments, CDATA sections and DOCTYPE all fail at their "!", which cannot begin a tag name.
  // Numeric references are refused like unknown names.
  for (const auto& c : cases) run(c);
}

// ---- Incomplete input, references, the end of a document ------------------------------------

TEST(XMLReader, IncompleteInputKeepsThePartialTree) {
  // The tree grows while tags are read. An attribute is already present with a null value while
  // its quote is open, but text is stored only once it has ended, so b is still an empty map with
  // "text" pending. An element whose name could still go on is not entered at all.
  const ReadCase cases[] = {
      {"", Value(), ""},
      {"  \n", Value(), ""},
      {"<?xml version='1.0'?>", Value(), ""},
      {"<a", Value(), ""},
      {"<a>", doc("a", map()), ""},
      {"<a x='1", doc("a", map({{"x", Value()}})), ""},
      {"<a x='1'><b>text", doc("a", map({{"x", "1"}, {"", map({{"b", list({map()})}})}})), ""},
      {"<a><b/>", doc("a", map({{"", map({{"b", list({map()})}})}})), ""},
      // An "&" without ";" takes what follows into the reference name.
      {"<a>&b</a>", doc("a", map()), ""},
  };
  // run() does not fit here, since an empty error in these rows goes with an unfinished document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = parse(c.text);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.complete);
    EXPECT_EQ(o.value, c.value);
    EXPECT_EQ(o.consumed, c.text.size());
  }
}

TEST(XMLReader, LongReferenceNamesStopEarly) {
  // A name of 32 characters is the longest that may still wait for its ";".
  const std::string name(32, 'x');
  EXPECT_EQ(parse("<a>&" + name + ";</a>").error, "Unexpected &" + name + "; reference");
  // The 33rd character fails at once and the message ends in "...", so a lone "&" cannot gather
  // the 1000 characters that follow.
  const Outcome o = parse("<a>&" + name + "y</a><b/>" + std::string(1000, 'z'));
  EXPECT_EQ(o.error, "Unexpected &" + name + "... reference");
  // 3 for the start tag, 1 for "&", 32 for the name and 1 for the y that goes over the length, 37
  // in all.
  EXPECT_EQ(o.consumed, 3 + 1 + name.size() + 1);
}

TEST(XMLReader, StopsBehindTheRootElement) {
  const std::string roots[] = {"<a/>", "<a></a>", "<a x='1' />", "<a><b/></a >"};
  for (const auto& root : roots) {
    SCOPED_TRACE(root);
    const Outcome o = parse(root + "<more/> trailing");
    EXPECT_TRUE(o.complete);
    // The ">" that ends the root is the last character taken. What follows is neither read nor
    // refused.
    EXPECT_EQ(o.consumed, root.size());
  }
  // The rest of a stream stays unread.
  JSON::Value value;
  XML_Reader reader(value);
  // Reading ahead would show here, as the extraction below would then find less than "rest".
  std::istringstream in("<a/>rest");
  ASSERT_TRUE(reader.read(in));
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "rest");
  EXPECT_EQ(value, doc("a", map()));
}

TEST(XMLReader, ResumesAcrossCalls) {
  JSON::Value value;
  XML_Reader reader(value);
  // The cuts fall inside an attribute value and inside text, so both must be carried from call to
  // call: "v" and "al" make "val", "tex" and "t" make "text".
  const std::string first = "<?xml version='1.0'?><r k='v", second = "al'>tex", third = "t</r>";
  const char* p = first.data();
  EXPECT_FALSE(reader.read(p, p + first.size()));
  // The half-read value must survive this call, or k would lose its "v".
  reader.clear();
  p = second.data();
  EXPECT_FALSE(reader.read(p, p + second.size()));
  // A reader begun on ranges can go on from a stream, since the state is in the reader and not in
  // its source.
  std::istringstream in(third);
  EXPECT_TRUE(reader.read(in));
  EXPECT_EQ(value, doc("r", map({{"k", "val"}, {"", "text"}})));
}

TEST(XMLReader, ConstructionResetsTheTarget) {
  // Starts with a list, so that a constructor which left its target alone would be noticed.
  JSON::Value value = list({1, 2});
  XML_Reader reader(value);
  EXPECT_EQ(value, JSON::Value());
}

// ---- Nesting depth ----------------------------------------------------------------------------

std::string nested(std::size_t depth) {
  // Puts depth elements inside each other with x in the innermost, so the text has 7 * depth + 1
  // characters.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<e>";
  text += "x";
  for (std::size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(XMLReader, NestingDepthIsLimited) {
  const std::size_t limit = XML_Reader::max_depth;
  ASSERT_GE(limit, 1000u);
  {
    // The root counts as the first level: exactly limit elements must be read, and one more must
    // fail.
    const Outcome o = by_range(nested(limit));
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(o.error, "");
    const JSON::Value* element = &o.value;
    std::size_t depth = 0;
    // Each level is a one-item list under "e". Its map holds under "" either a map with the next
    // "e" or the string x. The inner map has the same shape as the document, so the loop can go on
    // from it, and the string ends the walk.
    while (true) {
      const auto& content = std::get<JSON::Object>(element->get<JSON::Array>("e").front());
      ++depth;
      auto it = content.find("");
      ASSERT_NE(it, content.end());
      if (std::holds_alternative<std::string>(it->second)) break;
      element = &it->second;
    }
    EXPECT_EQ(depth, limit);
  }
  const Outcome o = by_range(nested(limit + 1));
  EXPECT_EQ(o.error, "Unexpected e nested deeper than " + std::to_string(limit) + " elements");
  // A flood of start tags fails at the limit, whatever follows.
  std::string flood;
  // None of these tags is closed. The count must stay above the limit, or the text would be merely
  // incomplete and its error empty.
  for (int i = 0; i < 100000; ++i) flood += "<e>";
  EXPECT_EQ(by_range(flood).error, o.error);
}

}  // namespace

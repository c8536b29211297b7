/*
 * Tests how element maps are turned into XML text, and how much has been written when a value is
 * refused. Most tests are tables run through xml_text_of(), which writes a document to a string
 * and keeps both the output and the message of an exception. The later tests call the single
 * writing steps, build a document far too deep to spell out, and write to a stream buffer that
 * fills up. Maps are made with the shared builders, where the key "" stands for an element's
 * content and other keys for its attributes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "VelkIo/json/xml_writer.hpp"
#include "VelkIo/json/xml_test_util.hpp"

namespace {

using namespace xml_test;

// When an error is expected, text is the part that reached the stream before the exception.
struct WriteCase {
  const char* what;
  Value document;
  std::string text;   // the whole output, declaration included
  std::string error;  // empty: no exception
};

// Returns the output up to the exception. Without an error pointer the exception is passed on, so
// a test that expects none fails.
std::string xml_text_of(const Value& document, std::string* error = nullptr) {
  std::ostringstream out;
  try {
    JSON::write_to_XML(document, out);
  } catch (const std::invalid_argument& e) {
    if (!error) throw;
    *error = e.what();
  }
  return out.str();
}

void run(const WriteCase& c) {
  SCOPED_TRACE(c.what);
  std::string error;
  // This call also fills error, so it has to come before the comparison below.
  EXPECT_EQ(xml_text_of(c.document, &error), c.text);
  EXPECT_EQ(error, c.error);
}

// ---- Shape and layout ---------------------------------------------------------------------

TEST(XMLWriter, WritesElementMaps) {
  const std::string d = declaration;
  // A tag closes itself only when "" is missing or holds an empty map. Empty text gives a start
  // tag and an end tag, and so do children whose lists are all empty: the members exist, though
  // nothing is written for them.
  const WriteCase cases[] = {
      {"empty root", doc("root", map()), d + "<root/>", ""},
      {"empty children map", doc("root", map({{"", map()}})), d + "<root/>", ""},
      {"attributes in key order", doc("e", map({{"b", "2"}, {"a", "1"}})),
       d + R"(<e a="1" b="2"/>)", ""},
      {"empty text", doc("e", map({{"", ""}})), d + "<e></e>", ""},
      {"children grouped by name",
       doc("r", map({{"", map({{"z", list({map()})},
                               {"a", list({map(), map({{"", "t"}}), map({{"k", "v"}})})}})}})),
       d + R"(<r><a/><a>t</a><a k="v"/><z/></r>)", ""},
      {"only empty child lists", doc("r", map({{"", map({{"a", list()}, {"b", list()}})}})),
       d + "<r></r>", ""},
      {"attributes and children",
       doc("Image", map({{"ID", "Image:0"},
                         {"", map({{"Pixels", list({map({{"SizeX", JSON::Number(512)}})})}})}})),
       d + R"(<Image ID="Image:0"><Pixels SizeX="512"/></Image>)", ""},
      {"prefixed names", doc("OME", map({{"xmlns:xsi", "u"}, {"xsi:schemaLocation", "v"}})),
       d + R"(<OME xmlns:xsi="u" xsi:schemaLocation="v"/>)", ""},
      {"nested text", doc("a", map({{"", map({{"b", list({map({{"", map({{"c", list({map({{"", "x"}})})}})}})})}})}})),
       d + "<a><b><c>x</c></b></a>", ""},
  };
  // Keys come out sorted, for attributes and children alike: z is given before a but written after
  // it. The three a items keep the order of their list.
  for (const auto& c : cases) run(c);
}

TEST(XMLWriter, RefusesOtherShapes) {
  const std::string d = declaration;
  // A document with two members, with none, or that is a list is refused before the declaration is
  // written. Bad elements, attributes and content are found on the way, so the output ends where
  // they stand: a list as attribute x leaves the tag open just behind the opening quote.
  const WriteCase cases[] = {
      {"two root members", map({{"a", list({map()})}, {"b", list({map()})}}), "",
       R"(Invalid XML root element: {"a":[{}],"b":[{}]})"},
      {"empty document map", map(), "", "Invalid XML root element: {}"},
      {"document not a map", list({map()}), "", "Invalid XML root element: [{}]"},
      {"root holds an empty list", map({{"a", list()}}), "", ""},
      {"root holds two items", map({{"a", list({map(), map()})}}), "", ""},
      {"root holds a string", map({{"a", "x"}}), "", ""},
      {"root item is a string", map({{"a", list({"x"})}}), d, R"(Invalid XML element: "x")"},
      {"null content", doc("a", map({{"", Value()}})), d + "<a>", "Invalid XML content: null"},
      {"list content", doc("a", map({{"", list({1})}})), d + "<a>", "Invalid XML content: [1]"},
      {"list attribute", doc("a", map({{"x", list({1, "y"})}})), d + R"(<a x=")",
       R"(Invalid XML attribute: [1,"y"])"},
      {"map attribute", doc("a", map({{"x", map({{"k", true}})}})), d + R"(<a x=")",
       R"(Invalid XML attribute: {"k":true})"},
      {"null attribute", doc("a", map({{"x", Value()}})), d + R"(<a x=")",
       "Invalid XML attribute: null"},
      {"children member not a list", doc("a", map({{"", map({{"b", map()}})}})), d + "<a>",
       "Invalid array of XML elements: {}"},
      {"child item not a map",
       doc("a", map({{"", map({{"b", list({map()})}, {"c", list({map(), 5})}})}})),
       d + "<a><b/><c/>", "Invalid XML element: 5"},
  };
  // Items before a bad one are already written: with 5 as the second c, the output holds b and the
  // first c.
  for (const auto& c : cases) run(c);
}

// Names are written into the markup as they are, so anything that is not an XML name is
// refused before it can break or inject markup.
TEST(XMLWriter, RefusesNamesThatAreNotXMLNames) {
  const std::string d = declaration;
  // An element name is checked before its opening bracket is written, and an attribute name before
  // the blank in front of it, so the output ends right after the declaration or the element name.
  // The message quotes the name as a JSON string, with quotes and tabs escaped, while bytes beyond
  // ASCII pass through unchanged.
  const WriteCase cases[] = {
      {"digit first", doc("1a", map()), d, R"(Invalid XML name: "1a")"},
      {"blank inside", doc("a b", map()), d, R"(Invalid XML name: "a b")"},
      {"markup in element name", doc("a><x", map()), d, R"(Invalid XML name: "a><x")"},
      {"empty child name", doc("a", map({{"", map({{"", list({map()})}})}})), d + "<a>",
       R"(Invalid XML name: "")"},
      {"injected attribute", doc("a", map({{"x=\"1\" onload", "2"}})), d + "<a",
       R"(Invalid XML name: "x=\"1\" onload")"},
      {"quote in attribute name", doc("a", map({{"x\"", "1"}})), d + "<a",
       R"(Invalid XML name: "x\"")"},
      {"invalid UTF-8", doc("a\xFF", map()), d, "Invalid XML name: \"a\xFF\""},
      {"encoded surrogate", doc("a\xED\xA0\x80", map()), d, "Invalid XML name: \"a\xED\xA0\x80\""},
      {"overlong slash", doc("a\xC0\xAF", map()), d, "Invalid XML name: \"a\xC0\xAF\""},
      {"combining mark first", doc("\xCC\x80" "a", map()), d,
       "Invalid XML name: \"\xCC\x80" "a\""},
      {"control byte", doc("a\tb", map()), d, R"(Invalid XML name: "a\tb")"},
      // Valid names: letters beyond ASCII, name characters after the first, colons.
      {"non-ASCII letters", doc("Gr\xC3\xB6\xC3\x9F" "e", map({{"\xC3\xA9t\xC3\xA9", "1"}})),
       d + "<Gr\xC3\xB6\xC3\x9F" "e \xC3\xA9t\xC3\xA9=\"1\"/>", ""},
      {"name characters", doc("_a.b-c:d9\xC2\xB7", map()), d + "<_a.b-c:d9\xC2\xB7/>", ""},
      {"colon first", doc(":a", map()), d + "<:a/>", ""},
  };
  // Some literals above are split before an a or e, because a hex escape takes in every hex digit
  // that follows it: \x80 and a would otherwise be read as one number.
  for (const auto& c : cases) run(c);
}

// ---- Scalars ------------------------------------------------------------------------------

TEST(XMLWriter, WritesScalarsAsAttributesAndText) {
  struct ScalarCase {
    Value value;
    std::string text;
  };
  // Doubles take the shorter of the plain and the exponent form. 100000.0 becomes 1e+05, 5
  // characters against 6, but 120000.0 stays plain, 6 characters against 7 for 1.2e+05.
  const ScalarCase cases[] = {
      {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
      {"\"q\" > p", "&quot;q&quot; &gt; p"},
      {"line\nbreak\ttab\r", "line\nbreak\ttab\r"},
      {"\xC3\xA9\x01\x7F", "\xC3\xA9\x01\x7F"},
      {"", ""},
      {"Infinity", "INF"},
      {"-Infinity", "-INF"},
      {"NaN", "NaN"},
      {"infinity", "infinity"},
      {" Infinity", " Infinity"},
      {"INF", "INF"},
      {true, "true"},
      {false, "false"},
      {-5, "-5"},
      {0, "0"},
      {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
      {std::numeric_limits<long long>::min(), "-9223372036854775808"},
      {1.0, "1"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {0.0001, "1e-04"},
      {100000.0, "1e+05"},
      {120000.0, "120000"},
      {-0.0, "-0"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      // Only arithmetic makes a non-finite Number; it is spelled as in XML schema types.
      {JSON::Number(std::numeric_limits<double>::infinity()), "INF"},
      {JSON::Number(-std::numeric_limits<double>::infinity()), "-INF"},
      {JSON::Number(std::numeric_limits<double>::quiet_NaN()), "NaN"},
  };
  // Each value is written once as an attribute and once as content, and both must use the same
  // spelling, so quotes are escaped in content too. Infinity is turned into INF only as the exact
  // whole string: "infinity" and " Infinity" pass unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xml_text_of(doc("e", map({{"a", c.value}}))), declaration + "<e a=\"" + c.text + "\"/>");
    const std::string content = c.text.empty() ? "<e></e>" : "<e>" + c.text + "</e>";
    EXPECT_EQ(xml_text_of(doc("e", map({{"", c.value}}))), declaration + content);
  }
}

// ---- The two writing steps ------------------------------------------------------------------

TEST(XMLWriter, WritingStepsWriteWithoutDeclaration) {
  std::ostringstream out;
  JSON::XML_Writer::write_XML_element("p", map({{"x", 1}, {"", "t"}}), out);
  // The content step begins by ending a start tag that is already open, so its output starts with
  // ">", or is just "/>" when there is no content. The expected text is the four results in a row,
  // which is why it is not well-formed.
  JSON::XML_Writer::write_XML_content("q", "u", out);
  JSON::XML_Writer::write_XML_content("r", map(), out);
  JSON::XML_Writer::write_XML_content("s", map({{"c", list({map()})}}), out);
  EXPECT_EQ(out.str(), R"(<p x="1">t</p>>u</q>/>><c/></s>)");

  std::ostringstream scalar;
  // The writer is called with one scalar at a time. Its second member is the word used in the
  // error message, as "attribute" shows below.
  JSON::XML_Writer{&scalar, "content"}(std::string("a&b"));
  JSON::XML_Writer{&scalar, "content"}(JSON::Number(2.5));
  EXPECT_EQ(scalar.str(), "a&amp;b2.5");
  try {
    JSON::XML_Writer{&scalar, "attribute"}(std::monostate());
    // Reached only if null raised no exception; without this line the test would pass in that
    // case.
    ADD_FAILURE() << "null was written";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid XML attribute: null");
  }
}

// The children of every element are written from an explicit stack, not by recursion.
TEST(XMLWriter, WritesVeryDeepDocuments) {
  constexpr int depth = 100000;
  Value root = map();
  // Points at the innermost element so far. It stays valid because each list gets only one item,
  // so no later insertion moves it.
  Value* element = &root;
  for (int i = 0; i < depth; ++i) {
    auto& children = std::get<Object>(*element)[""].promote_as<Object>();
    element = &*children["n"].emplace_back(map());
  }
  // Must come before root is moved into the document below.
  std::get<Object>(*element)[""] = "x";
  const std::string text = xml_text_of(doc("n", std::move(root)));
  const std::string open = "<n>", close = "</n>";
  // The root and the 100000 elements under it make depth + 1 pairs of tags, 7 characters each,
  // plus 1 for the x.
  ASSERT_EQ(text.size(), declaration.size() + (depth + 1) * (open.size() + close.size()) + 1);
  const std::size_t x = declaration.size() + (depth + 1) * open.size();
  // The search starts behind the declaration, which has an x of its own in "xml".
  EXPECT_EQ(text.find('x', declaration.size()), x);
  // Two start tags of 3 characters stand before the x, and with two end tags of 4 the stretch is 6
  // + 1 + 8 = 15 characters.
  EXPECT_EQ(text.compare(x - 6, 15, "<n><n>x</n></n>"), 0);
  EXPECT_EQ(text.substr(text.size() - 8), "</n></n>");
}

// ---- Streams --------------------------------------------------------------------------------

// A stream buffer that takes a fixed number of characters and refuses the rest.
class Short_Buffer : public std::streambuf {
 public:
  explicit Short_Buffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  // No put area is ever set, so each character written arrives here and can be counted.
  int_type overflow(int_type c) override {
    // An eof argument carries no character to store, and not_eof() reports success for it.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    // Returning eof tells the stream that the character was refused, which makes it set its bad
    // bit.
    if (taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return c;
  }

 private:
  std::size_t room_;
};

TEST(XMLWriter, StreamThatRefusesTextIsMarkedBad) {
  // The declaration has 38 characters and "<root a" has 7, so the "=" behind the attribute name is
  // the first one refused.
  Short_Buffer buffer(45);
  std::ostream out(&buffer);
  JSON::write_to_XML(doc("root", map({{"a", "1"}, {"", "text"}})), out);
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(buffer.taken, declaration + "<root a");

  // Shape errors are still reported on a stream that takes nothing.
  std::ostream broken(nullptr);
  // A stream without a buffer is bad from the start, so the exception must come from checking the
  // document and not from the state of the stream.
  EXPECT_THROW(JSON::write_to_XML(doc("a", map({{"", Value()}})), broken), std::invalid_argument);
}

}  // namespace

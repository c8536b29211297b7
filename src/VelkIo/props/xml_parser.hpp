// The XML layer under the property XML reader: a parser that turns a text into a flat,
// read-only node list in one pass, without recursion, and the few look-ups the reader
// needs. Names and texts are views into the parsed text wherever no reference had to be
// decoded, so reading allocates little beyond the node list itself.
//
// It accepts exactly what the property XML has always accepted (a lenient XML reading in
// the manner of TinyXML with white-space condensing off): elements, attributes in either
// quote or without quotes, text with the five predefined entity references and decimal or
// hexadecimal character references, CDATA sections, comments, declarations and other
// "<!...>" or "<?...>" markup; text that consists of white space only is dropped, white
// space inside text is kept; anything after the first top-level text that is not markup
// is ignored. Faults are reported with the same descriptions, lines and columns.
//
// Every failure is an Error with a fixed leading text that callers and peers match:
//   "Error parsing xml."                          text that does not parse (then a line
//                                                 with the description, line and column)
//   "Text does not exists in the current element"  a required text is missing
//   "Attribute '<name>' does not exist"            a required attribute is missing
//   "Could not convert \"<text>\" to target type"  an attribute text of the wrong kind
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Velk::props::xml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name a value element has when no name is given to it (forms 1 and 3).
inline constexpr const char* default_element_name =
    "DefaultValueCausedByCreatingAnElementWithNoParameters";

// Deepest element nesting a text may have: an element begun below this many open
// elements fails the parse with "Error parsing xml.\nElements nested deeper than 1024
// levels.". Room is left above the depth of the property trees that the reader builds
// (Velk::props::max_tree_depth), so that every tree it reads is read again from any form
// it is written in.
inline constexpr std::size_t max_depth = 1024;

struct Node {
  enum Kind : std::uint8_t { document, element, text, other };
  static constexpr std::uint32_t none = 0xffffffffu;

  Kind kind = other;
  // Element: its name; text (CDATA sections among them): the decoded text; comment and
  // other markup: what stands between its delimiters; declaration: empty.
  std::string_view value;
  std::uint32_t parent = none;
  std::uint32_t first_child = none;
  std::uint32_t last_child = none;
  std::uint32_t next_sibling = none;
  std::uint32_t first_attribute = 0;
  std::uint32_t attribute_count = 0;
};

struct Attribute {
  std::string_view name;
  std::string_view value;
};

class Document {
 public:
  // Parses UTF-8 `text`, which is read up to a zero byte where markup or a name meets it
  // (inside text and quoted values, a multi-byte sequence steps over one). The document
  // keeps views into `text`, which must outlive it. Throws Error
  // "Error parsing xml.\n<description> (line <l>, column <c>)" for text that does not
  // parse or holds no node, and the nesting error above.
  explicit Document(const std::string& text);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The first top-level element; Error "The document holds no element." when none.
  const Node& root_element() const;
  // The first child element, null when there is none.
  const Node* first_child_element(const Node& parent) const;
  // As above, but Error "Element '<name>' has no child element." when there is none.
  const Node& required_first_child_element(const Node& parent) const;
  // The next sibling element, null when there is none.
  const Node* next_sibling_element(const Node& node) const;
  // As above, but Error "Element '<name>' has no next sibling element." when none.
  const Node& required_next_sibling_element(const Node& node) const;
  // The first child node of any kind, null when there is none.
  const Node* first_child(const Node& parent) const;

  // The value of the element's first child when that child is a text, else null.
  const std::string_view* text(const Node& element) const;
  // As text(), but Error "Text does not exists in the current element" when missing.
  std::string_view required_text(const Node& element) const;

  // The value of an attribute, null when the element has none of that name.
  const std::string_view* attribute(const Node& element, std::string_view name) const;

  // The names of the element and of its ancestor elements, outermost first, joined by
  // '.'; "<unknown-location>" for null.
  std::string location(const Node* element) const;

 private:
  friend class Parser;
  const Node* at(std::uint32_t index) const {
    return index == Node::none ? nullptr : &nodes_[index];
  }

  std::vector<Node> nodes_;  // [0] is the document
  std::vector<Attribute> attributes_;
  std::deque<std::string> decoded_;  // texts whose references were decoded
  std::string padded_;               // the text with room after it, when it needs that
};

// The typed attribute reads of the reader: false when the attribute is absent; a text
// that does not convert throws Error "Could not convert \"<text>\" to target type".
// Leading white space is skipped and text after the number is ignored.
//   int:            a decimal int with optional sign, within the range of int
//   bool:           the number 0 or 1
//   std::uint64_t:  a decimal of up to 64 bits; a negative number (down to -2^63) gives
//                   its two's complement, so bits written sign-extended read back
bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    int& value);
bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    bool& value);
bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    std::uint64_t& value);

}  // namespace Velk::props::xml

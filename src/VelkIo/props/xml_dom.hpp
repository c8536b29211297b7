// The XML layer under the property XML: TinyXML documents and elements with the few
// operations the property XML writer and reader need, each failing with one exception
// type (Velk::props::xml::Error) and a fixed leading text that callers and peers match:
//   "Error parsing xml."                          text that does not parse
//   "Text does not exists in the current element"  a required text is missing
//   "Attribute '<name>' does not exist"            a required attribute is missing
//   "Could not convert \"<text>\" to target type"  an attribute text of the wrong kind
//
// TinyXML parses recursively, one level of the call stack per open element, so a parse is
// preceded by a cheap scan that follows TinyXML's own tokenising and refuses text whose
// elements nest deeper than max_depth. White-space condensing is switched off once for
// the whole process: texts keep their spaces and line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <tinyxml.h>

namespace Velk::props::xml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name an element has when it is created without one.
inline constexpr const char* default_element_name =
    "DefaultValueCausedByCreatingAnElementWithNoParameters";

// Deepest element nesting that a text may have to be parsed. Room is left above the
// depth of the property trees that the reader builds (Velk::props::max_tree_depth), so
// that every tree it reads is read again from any form it is written in.
inline constexpr std::size_t max_depth = 1024;

// ---- parsing ---------------------------------------------------------------------------

// Parses UTF-8 text (up to its first zero byte, as TinyXML reads it). Text that does not
// parse, holds no node, or nests deeper than max_depth throws Error "Error parsing xml."
// followed by a line with TinyXML's description and the line and column of the fault.
std::unique_ptr<TiXmlDocument> parse(const std::string& text);

// Upper bound of the number of elements open at once while TinyXML parses `text`, found
// without building anything; the scan stops early once `limit` is exceeded. `text` must be
// readable up to three bytes past a zero byte that ends it (see parse()).
std::size_t nesting_depth(const char* text, std::size_t limit);

// The depth of the element tree TinyXML builds for `text` (also of the part it built
// before a syntax error), parsed without the depth check. For tests of nesting_depth.
std::size_t parsed_depth(const std::string& text);

// ---- printing --------------------------------------------------------------------------

// The text of a document as TinyXML's printer writes it: four spaces of indentation per
// level and "\n" after every line.
std::string print(const TiXmlDocument& document);

// ---- navigation (throwing) -------------------------------------------------------------

// The first child element of a document or element; Error when there is none.
const TiXmlElement& first_child_element(const TiXmlNode& parent);
// The next sibling element; Error when there is none.
const TiXmlElement& next_sibling_element(const TiXmlElement& element);

// ---- text ------------------------------------------------------------------------------

// The text of the element's first child when that child is a text node, else null.
const std::string* text(const TiXmlElement& element);
// As text(), but a missing text throws Error "Text does not exists in the current element".
const std::string& required_text(const TiXmlElement& element);
// Makes `value` the element's text: appended as the only child of an element without
// children, or replacing the text of a leading text child.
void set_text(TiXmlElement& element, std::string value);

// ---- attributes ------------------------------------------------------------------------

// The text of an attribute, null when it is absent.
const std::string* attribute(const TiXmlElement& element, const char* name);

// Typed reads: false when the attribute is absent; a text that does not convert throws
// Error "Could not convert \"<text>\" to target type". Leading white space is skipped and
// text after the number is ignored.
//   int:            a decimal int with optional sign, within the range of int
//   bool:           the number 0 or 1
//   std::uint64_t:  a decimal of up to 64 bits; a negative number (down to -2^63) gives
//                   its two's complement, so bits written sign-extended read back
bool read_attribute(const TiXmlElement& element, const char* name, int& value);
bool read_attribute(const TiXmlElement& element, const char* name, bool& value);
bool read_attribute(const TiXmlElement& element, const char* name, std::uint64_t& value);

// A typed read of an attribute that must be present: Error "Attribute '<name>' does not
// exist" otherwise.
template <class T>
T required_attribute(const TiXmlElement& element, const char* name) {
  T value{};
  if (!read_attribute(element, name, value))
    throw Error(std::string("Attribute '") + name + "' does not exist");
  return value;
}

// ---- places ----------------------------------------------------------------------------

// The names of the element and of its ancestor elements, outermost first, joined by '.';
// "<unknown-location>" for null.
std::string location(const TiXmlElement* element);

}  // namespace Velk::props::xml

// Writing XML text from the XML element map.
//
// The system keeps XML documents (above all OME-XML metadata) as JSON values of one fixed
// shape, the XML element map:
//   element   a map; members with non-empty keys are its attributes (string, number or
//             boolean values), the member under the empty key, when present, its content
//   content   a string, number or boolean for text, or a map from child element name to
//             the list of that child's element maps in document order
//   document  a one-member map from the root element's name to a one-item list
// An element has text or children, never both; a null content member is rejected. Inside
// the map the infinities are the strings "Infinity" and "-Infinity"; in XML text they are
// spelled "INF" and "-INF".
//
// The writer puts no white space of its own into the text. It walks the tree with an
// explicit stack, so any nesting depth is written without deep recursion. Element and
// attribute names must be XML names; anything else is refused before it is written, so
// that no name can break the markup or inject markup of its own.
#pragma once

#include <iosfwd>
#include <string>
#include <variant>

#include "VelkIo/json/value.hpp"

namespace JSON {

// Writes the declaration <?xml version="1.0" encoding="UTF-8"?> and the root element of
// `document`. Throws std::invalid_argument for a value of another shape; what was written
// before the error stays in the stream. A document whose one member does not hold a
// one-item list writes nothing at all.
void write_to_XML(const Value& document, std::ostream& out);

// Writes one scalar (attribute value or text content) and holds the two writing steps.
// `context` names the place in error texts: "attribute" or "content".
struct XML_Writer {
  std::ostream* out;
  const char* context;

  // One element from its element map: start tag with attributes, content and end tag.
  static void write_XML_element(const std::string& name, const Value& element,
                                std::ostream& out);
  // What follows the attributes of an element that has a content member, through the
  // end tag.
  static void write_XML_content(const std::string& name, const Value& content,
                                std::ostream& out);

  // Scalars are written in their XML form; null, lists and maps throw
  // std::invalid_argument "Invalid XML <context>: <JSON text>".
  void operator()(const std::monostate& value) const;
  void operator()(const Boolean& value) const;
  void operator()(const Number& value) const;
  void operator()(const std::string& value) const;
  void operator()(const List_Template<Value>& value) const;
  void operator()(const Map_Template<std::string, Value>& value) const;
};

}  // namespace JSON

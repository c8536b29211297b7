// Reading XML text into the XML element map (see xml_writer.hpp for the shape).
//
// JSON::XML_Reader is a push parser: it is fed characters, keeps all of its state between
// them and builds the element maps in place in a value owned by the caller, so it can
// resume on any character boundary. It accepts the subset of XML that the system's
// documents use: an optional XML declaration, elements with attributes (in either quote),
// text content and the five predefined entity references. Comments, CDATA sections,
// document type declarations, other processing instructions, numeric character references
// and mixed content are rejected with JSON::XML_Reader::Unexpected.
//
// Every attribute value and text is stored as a string; the only rewriting is "INF" to
// "Infinity" and "-INF" to "-Infinity". Element names lose their namespace prefix,
// attribute names keep it. Leading white space of a text is dropped; white space between
// elements creates no content.
//
// The open elements are held on an explicit stack of at most max_depth entries; a deeper
// document is refused.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VelkIo/json/value.hpp"

namespace JSON {

class XML_Reader {
 public:
  // "Unexpected " + token + " " + context; the token is the offending character or word,
  // its control bytes shown as escapes (\n, \x1B).
  class Unexpected : public std::runtime_error {
   public:
    Unexpected(char c, const std::string& context);
    Unexpected(const std::string& token, const std::string& context);
  };

  // The deepest nesting of elements that a document may have.
  static constexpr std::size_t max_depth = 1024;

  // Sets `target` to null; it receives the document map while the text is read and must
  // outlive the reader.
  explicit XML_Reader(Value& target);
  XML_Reader(const XML_Reader&) = delete;
  XML_Reader& operator=(const XML_Reader&) = delete;

  // Consumes one character. True exactly when it is the ">" that completes the root
  // element. Throws Unexpected on malformed input; the reader is then not to be used
  // further, and the target keeps the partial tree.
  bool read(char c);
  // Reads characters until the root element is complete (true; the rest of the stream
  // stays unread) or the stream ends or fails first (false).
  bool read(std::istream& in);
  // Reads from `p` up to `end`, advancing `p` past each character consumed. True when
  // the root element is complete, with `p` just behind its closing ">".
  bool read(const char*& p, const char* end);

  // Forgets the attributes of the XML declaration; nothing else is reset.
  void clear();

 private:
  using Member = std::pair<const std::string, Value>;
  // An open element: its member (name and list) in the parent's children map, or in the
  // document map for the root, and the element itself, the last item of that list.
  struct Open {
    Member* member;
    Value* element;
  };

  // The steps of the state machine, defined inline in the reader's source, the only
  // place that calls them.
  inline bool step(char c);
  inline bool name_end(char c);
  inline bool tag_name_end(char c);
  inline void open_element();
  inline void after_markup(char c);
  inline bool tag_body(char c);
  inline void attribute_name_end(char c);
  inline void attribute(char c);
  inline bool value(char c);
  inline void value_end(char c);
  inline void resolve_reference();
  inline Object& innermost();

  Object declaration_attributes_;
  Value& target_;
  std::vector<Open> open_;
  Value* slot_ = nullptr;
  std::string text_;
  std::string reference_;
  bool markup_ = false;
  bool tag_body_ = false;
  bool declaration_ = false;
  bool closing_ = false;
  bool expect_close_ = false;
  bool attribute_ = false;
  bool expect_equals_ = false;
  bool expect_quote_ = false;
  bool name_ = false;
  char terminator_ = 0;
  bool reference_flag_ = false;
};

}  // namespace JSON

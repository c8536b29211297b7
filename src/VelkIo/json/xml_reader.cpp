/*
 * Turns XML text into nested JSON maps, one character at a time. The read overloads feed step(),
 * which picks a handler from the state flags; true travels back up once the '>' that closes the
 * root has been taken. Names, attribute values and texts gather in text_, and the step that ends
 * one uses it and clears the buffer. open_ holds the path from the root to the innermost element,
 * and slot_ points at the place waiting for a value.
 */
#include "VelkIo/json/xml_reader.hpp"

#include <istream>
#include <string_view>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"

namespace JSON {

namespace {

// Entity reference names longer than this cannot be one of the five predefined ones; the
// reader gives up there instead of swallowing the rest of the document into the name.
constexpr std::size_t _s_max_reference = 32;

// The token comes from the input: its control bytes are shown as escapes.
std::string unexpected(const std::string& token, const std::string& context) {
  return "Unexpected " + Velk::escape_controls(token) + " " + context;
}

std::string unexpected(char c, const std::string& context) {
  return unexpected(std::string(1, c), context);
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Plain comparisons
// keep the result independent of the locale.
constexpr bool _s_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
constexpr bool _s_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool _s_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool _s_element_start(char c) { return _s_letter(c) || c == '_' || c == ':'; }
// ASCII only: a byte of a multi-byte UTF-8 character ends the name, and the handling of the name's
// end then throws.
constexpr bool _s_name_char(char c) {
  return _s_letter(c) || _s_digit(c) || c == '_' || c == ':' || c == '.' || c == '-';
}

// The name without its namespace prefix (everything up to and including the first ':').
std::string_view _s_local(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A local element name must be a name of its own: not empty, not starting with a digit,
// '.' or '-', and free of further colons. Anything else could not be written back as the
// same element.
bool _s_valid_local(std::string_view local) {
  // "a:" leaves an empty local name, "a:1" one that starts with a digit and "a:b:c" leaves "b:c";
  // all three are refused.
  if (local.empty() || !(_s_letter(local[0]) || local[0] == '_')) return false;
  return local.find(':') == std::string_view::npos;
}

}  // namespace

XML_Reader::Unexpected::Unexpected(char c, const std::string& context)
    : std::runtime_error(unexpected(c, context)) {}

XML_Reader::Unexpected::Unexpected(const std::string& token, const std::string& context)
    : std::runtime_error(unexpected(token, context)) {}

XML_Reader::XML_Reader(Value& target) : target_(target) { target_ = Value(); }

// Without this call, a second declaration read by the same reader would find its attributes
// already present and fail as duplicates.
void XML_Reader::clear() { declaration_attributes_.clear(); }

// Needs an open element. The get succeeds on one because open_element() makes it a map before
// pushing it.
inline Object& XML_Reader::innermost() { return std::get<Object>(*open_.back().element); }

// The steps are inline: they are called only here, and so the calls from the reading loops
// stay direct although every exported member of the library could be interposed.
inline bool XML_Reader::step(char c) {
  // The flags overlap, so the innermost state is tested first: inside an attribute name, name_,
  // attribute_, tag_body_ and markup_ are all set. Testing markup_ earlier would send those
  // characters to the wrong handler.
  if (name_) {
    if (_s_name_char(c)) {
      text_ += c;
      return false;
    }
    name_ = false;
    return name_end(c);
  }
  if (terminator_) return value(c);
  if (attribute_) {
    attribute(c);
    return false;
  }
  if (tag_body_) return tag_body(c);
  if (markup_) {
    after_markup(c);
    return false;
  }
  if (c == '<')
    markup_ = true;
  else if (!_s_space(c))
    throw Unexpected(c, "at the beginning");
  return false;
}

bool XML_Reader::read(char c) { return step(c); }

bool XML_Reader::read(std::istream& in) {
  // The second argument keeps the sentry from skipping white space, which step() has to judge
  // itself.
  const std::istream::sentry ok(in, true);
  if (!ok) return false;
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
      return false;
    }
    if (step(std::char_traits<char>::to_char_type(c))) return true;
  }
}

bool XML_Reader::read(const char*& p, const char* end) {
  while (p != end) {
    // Runs of name characters, of text and attribute values, and of white space between
    // tags are taken in one step; every other character goes through step().
    if (name_) {
      // Must accept exactly what step() would append. name_ stays set, so a name cut off by the
      // end of the buffer goes on in the next call.
      const char* q = p;
      while (q != end && _s_name_char(*q)) ++q;
      text_.append(p, q);
      p = q;
    } else if (terminator_ && !reference_flag_) {
      const char* q = p;
      // White space is dropped only while the text is still empty; after a first character or a
      // resolved reference it is content.
      if (terminator_ == '<' && text_.empty()) {
        while (q != end && _s_space(*q)) ++q;
        p = q;
      }
      const char stop = terminator_;
      while (q != end && *q != stop && *q != '&') ++q;
      text_.append(p, q);
      p = q;
    } else if (!terminator_ && !markup_ && !tag_body_ && !attribute_) {
      while (p != end && _s_space(*p)) ++p;
    }
    if (p == end) break;
    if (step(*p++)) return true;
  }
  return false;
}

inline bool XML_Reader::name_end(char c) {
  if (attribute_) {
    attribute_name_end(c);
    return false;
  }
  return tag_name_end(c);
}

inline void XML_Reader::after_markup(char c) {
  if (_s_element_start(c)) {
    text_.assign(1, c);
    name_ = true;
  } else if (c == '?' || c == '/') {
    // One '?' or '/' may follow '<', and markup_ stays set so that the name's first character
    // comes back here. "<!" falls to the last branch, which is how comments, CDATA and document
    // types are refused.
    if (declaration_ || closing_) throw Unexpected(c, "in tag name");
    (c == '?' ? declaration_ : closing_) = true;
  } else {
    throw Unexpected(c, "in tag name");
  }
}

inline bool XML_Reader::tag_name_end(char c) {
  std::string_view name;
  if (declaration_) {
    if (text_ != "xml") throw Unexpected(text_, "processing tag");
    name = "xml";
  } else if (closing_) {
    if (open_.empty()) throw Unexpected(text_, "end tag at the beginning");
    name = _s_local(text_);
    // The stack knows elements by local name, so the end tag is compared without its prefix.
    if (name != open_.back().member->first) throw Unexpected(std::string(name), "end tag");
    open_.pop_back();
  } else {
    open_element();
    name = open_.back().member->first;
  }

  switch (c) {
    case '?':
      if (!declaration_) throw Unexpected(c, "in tag " + std::string(name));
      tag_body_ = expect_close_ = true;
      break;
    case '>':
      if (declaration_) throw Unexpected(c, "in tag " + std::string(name));
      markup_ = false;
      if (closing_) {
        closing_ = false;
        // The end tag has already popped its element, so an empty stack means the root is
        // complete. Otherwise terminator_ stays 0, and text after a child element is refused by
        // step().
        if (open_.empty()) return true;
      } else {
        terminator_ = '<';
      }
      break;
    case '/':
      if (declaration_ || closing_) throw Unexpected(c, "in tag " + std::string(name));
      // An empty element such as <a/> is popped at the '/'; closing_ then lets the '>' finish it
      // like an end tag.
      open_.pop_back();
      tag_body_ = closing_ = expect_close_ = true;
      break;
    default:
      if (!_s_space(c)) throw Unexpected(c, "in tag " + std::string(name));
      tag_body_ = true;
      break;
  }
  // The text that may follow must start from an empty buffer, or its leading white space would be
  // kept.
  text_.clear();
  return false;
}

inline void XML_Reader::open_element() {
  Value* parent = &target_;
  Object* element = nullptr;
  if (!open_.empty()) {
    Value& open = *open_.back().element;
    if (open.index() != 0 && !std::holds_alternative<Object>(open))
      throw Unexpected(text_, "after value");
    element = &open.promote_as<Object>();
    auto content = element->find(std::string_view());
    parent = content == element->end() ? nullptr : &content->second;
  }
  if (parent && parent->index() != 0 && !std::holds_alternative<Object>(*parent))
    throw Unexpected(text_, "after content");
  const std::string_view local = _s_local(text_);
  if (!_s_valid_local(local)) throw Unexpected(text_, "in tag name");
  // The root is pushed at size 0, so 1024 nested elements pass and the next one throws.
  if (open_.size() >= max_depth)
    throw Unexpected(text_, fmt::format("nested deeper than {} elements", max_depth));

  // Content is created only after the checks above, so a refused name leaves no empty entry
  // behind.
  if (!parent) parent = &(*element)[std::string_view()];
  Object& children = parent->promote_as<Object>();
  // Elements of one name share a list: <a><b/><b/></a> gives {"a": [{"": {"b": [{}, {}]}}]}. The
  // lower bound serves both as the lookup and as the insertion hint.
  auto member = children.lower_bound(local);
  if (member == children.end() || member->first != local)
    member = children.emplace_hint(member, std::piecewise_construct,
                                   std::forward_as_tuple(local), std::forward_as_tuple());
  Value& item = *member->second.emplace_back(Value());
  item.emplace<Object>();
  // The pointers hold while the element is open: it is the last item of its list, and a sibling
  // can be added only after it is popped.
  open_.push_back(Open{&*member, &item});
}

inline bool XML_Reader::tag_body(char c) {
  if (_s_letter(c)) {
    if (closing_ || expect_close_) throw Unexpected(c, "in tag");
    attribute_ = name_ = true;
    text_.assign(1, c);
    return false;
  }
  switch (c) {
    case '/':
      if (declaration_ || closing_ || expect_close_) throw Unexpected(c, "in tag");
      open_.pop_back();
      closing_ = expect_close_ = true;
      return false;
    case '?':
      if (!declaration_ || expect_close_) throw Unexpected(c, "in tag");
      expect_close_ = true;
      return false;
    case '>':
      expect_close_ = markup_ = tag_body_ = false;
      if (declaration_) {
        declaration_ = false;
      } else if (closing_) {
        closing_ = false;
        if (open_.empty()) return true;
      } else {
        terminator_ = '<';
      }
      return false;
    default:
      // Once '/' or '?' has been seen, even white space is refused before the '>'.
      if (!_s_space(c) || expect_close_) throw Unexpected(c, "in tag");
      return false;
  }
}

inline void XML_Reader::attribute_name_end(char c) {
  // Attribute names start with a letter, so they cannot collide with the empty key that holds an
  // element's content.
  Object& table = declaration_ ? declaration_attributes_ : innermost();
  const auto [member, inserted] =
      table.emplace(std::piecewise_construct, std::forward_as_tuple(text_), std::forward_as_tuple());
  if (!inserted) throw Unexpected(text_, "duplicate attribute");
  text_.clear();
  slot_ = &member->second;
  expect_equals_ = true;
  // The character that ended the name may itself be the '=', so it is handled here rather than
  // lost.
  attribute(c);
}

inline void XML_Reader::attribute(char c) {
  if (c == '=') {
    if (!expect_equals_) throw Unexpected(c, "in attribute");
    expect_equals_ = false;
    expect_quote_ = true;
  } else if (c == '"' || c == '\'') {
    if (!expect_quote_) throw Unexpected(c, "in attribute");
    terminator_ = c;
  } else if (!_s_space(c)) {
    throw Unexpected(c, "in attribute");
  }
}

inline bool XML_Reader::value(char c) {
  if (reference_flag_) {
    if (c == ';')
      resolve_reference();
    else if (reference_.size() < _s_max_reference)
      reference_ += c;
    else
      throw Unexpected("&" + reference_ + "...", "reference");
    return false;
  }
  // Only the opening quote ends an attribute value; the other kind is ordinary text, as the
  // apostrophe in "it's".
  if (c == terminator_) {
    value_end(c);
    return false;
  }
  if (c == '&')
    reference_flag_ = true;
  else if (!(terminator_ == '<' && text_.empty() && _s_space(c)))
    text_ += c;
  return false;
}

inline void XML_Reader::resolve_reference() {
  char c;
  if (reference_ == "lt")
    c = '<';
  else if (reference_ == "gt")
    c = '>';
  else if (reference_ == "amp")
    c = '&';
  else if (reference_ == "apos")
    c = '\'';
  else if (reference_ == "quot")
    c = '"';
  else
    throw Unexpected("&" + reference_ + ";", "reference");
  // Appending directly keeps a resolved '<' or quote from ending the value, and "&amp;lt;" becomes
  // "&lt;" without a second decoding.
  text_ += c;
  reference_.clear();
  reference_flag_ = false;
}

inline void XML_Reader::value_end(char c) {
  terminator_ = 0;
  const bool text = c == '<';
  // An attribute already has its slot and is stored even when empty. An empty or blank text gets
  // none and leaves no content entry.
  if (text && !text_.empty()) slot_ = &innermost()[std::string_view()];
  if (slot_) {
    const std::string_view read(text_);
    if (read == "INF")
      slot_->emplace<std::string>("Infinity");
    else if (read == "-INF")
      slot_->emplace<std::string>("-Infinity");
    else
      slot_->emplace<std::string>(read);
    slot_ = nullptr;
  }
  text_.clear();
  if (text) {
    // The '<' that ended the text also opens the next tag. After an attribute, tag_body_ is still
    // set and takes over again.
    markup_ = true;
  } else {
    expect_quote_ = attribute_ = false;
  }
}

}  // namespace JSON

#include "VelkIo/json/xml_writer.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>


namespace JSON {

namespace {

constexpr std::string_view _s_declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Output goes to the stream buffer directly: one sentry per call instead of one per piece.
// A short write marks the stream bad, as the stream's own insertions do, and nothing more
// is written to a stream that is not good.
void _s_put(std::ostream& out, const char* text, std::size_t size) {
  if (size == 0 || !out.good()) return;
  if (out.rdbuf()->sputn(text, static_cast<std::streamsize>(size)) !=
      static_cast<std::streamsize>(size))
    out.setstate(std::ios_base::badbit);
}
void _s_put(std::ostream& out, std::string_view text) { _s_put(out, text.data(), text.size()); }
void _s_put(std::ostream& out, char c) { _s_put(out, &c, 1); }

std::string _s_json_text(const Value& value) { return fmt::format("{}", value); }

// A value that has no scalar form at the place named by `context`.
[[noreturn]] void _s_invalid(const char* context, const Value& value) {
  throw std::invalid_argument(fmt::format("Invalid XML {}: {}", context, _s_json_text(value)));
}

// ---- XML names ---------------------------------------------------------------------------

bool _s_is_name_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool _s_is_name_char(char32_t c) {
  return _s_is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Decodes one UTF-8 sequence at `p`; false for a malformed, overlong or surrogate sequence.
bool _s_decode(const unsigned char*& p, const unsigned char* end, char32_t& c) {
  const unsigned char lead = *p;
  int extra;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    ++p;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, c = lead & 0x07;
  } else {
    return false;
  }
  if (end - p <= extra) return false;
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  p += extra + 1;
  return true;
}

// An XML 1.0 name: a name-start character followed by name characters, in UTF-8.
bool _s_is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  auto p = reinterpret_cast<const unsigned char*>(name.data());
  const auto end = p + name.size();
  bool first = true;
  while (p != end) {
    char32_t c;
    if (!_s_decode(p, end, c)) return false;
    if (!(first ? _s_is_name_start(c) : _s_is_name_char(c))) return false;
    first = false;
  }
  return true;
}

void _s_check_name(const std::string& name) {
  if (!_s_is_xml_name(name))
    throw std::invalid_argument("Invalid XML name: " + _s_json_text(Value(name)));
}

// ---- scalars -----------------------------------------------------------------------------

void _s_write_number(std::ostream& out, const Number& number) {
  char buffer[25];
  std::to_chars_result end;
  switch (number.index()) {
    case 0: {
      const double x = *std::get_if<0>(&number);
      // Only arithmetic puts a non-finite double into a Number; XML spells it as its
      // schema does, never as "inf" or "nan".
      if (std::isnan(x)) return _s_put(out, "NaN");
      if (std::isinf(x)) return _s_put(out, x < 0 ? "-INF" : "INF");
      end = std::to_chars(buffer, buffer + sizeof buffer, x);
      break;
    }
    case 1: end = std::to_chars(buffer, buffer + sizeof buffer, *std::get_if<1>(&number)); break;
    default: end = std::to_chars(buffer, buffer + sizeof buffer, *std::get_if<2>(&number)); break;
  }
  _s_put(out, buffer, static_cast<std::size_t>(end.ptr - buffer));
}

void _s_write_text(std::ostream& out, const std::string& text) {
  if (text == "Infinity") return _s_put(out, "INF");
  if (text == "-Infinity") return _s_put(out, "-INF");
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    std::string_view entity;
    switch (*p) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: continue;
    }
    _s_put(out, run, static_cast<std::size_t>(p - run));
    _s_put(out, entity);
    run = p + 1;
  }
  _s_put(out, run, static_cast<std::size_t>(end - run));
}

// Scalars are written directly; the visitor is left to report the other alternatives.
void _s_write_scalar(std::ostream& out, const Value& value, const char* context) {
  if (auto* text = std::get_if<std::string>(&value)) return _s_write_text(out, *text);
  if (auto* number = std::get_if<Number>(&value)) return _s_write_number(out, *number);
  if (auto* boolean = std::get_if<Boolean>(&value))
    return _s_put(out, *boolean ? std::string_view("true") : std::string_view("false"));
  std::visit(XML_Writer{&out, context}, static_cast<const Value::Base&>(value));
}

// ---- elements ----------------------------------------------------------------------------

// An element whose children are being written: the member of its children map whose list
// is being walked, and the position in that list.
struct Frame {
  const std::string* name;
  Object::const_iterator member, members_end;
  Array::const_iterator item, items_end;
};
using Stack = std::vector<Frame>;

// Points the frame at the list of its current member.
void _s_enter_member(Frame& frame) {
  auto* list = std::get_if<Array>(&frame.member->second);
  if (!list)
    throw std::invalid_argument("Invalid array of XML elements: " +
                                _s_json_text(frame.member->second));
  frame.item = list->begin();
  frame.items_end = list->end();
}

// Writes content after the attributes; children that remain to be written become a frame.
void _s_open_content(const std::string& name, const Value& content, std::ostream& out,
                     Stack& stack) {
  if (auto* children = std::get_if<Object>(&content)) {
    if (children->empty()) return _s_put(out, "/>");
    _s_put(out, '>');
    stack.push_back(Frame{&name, children->begin(), children->end(), {}, {}});
    _s_enter_member(stack.back());
    return;
  }
  _s_put(out, '>');
  _s_write_scalar(out, content, "content");
  _s_put(out, "</");
  _s_put(out, name);
  _s_put(out, '>');
}

// Writes the start tag with its attributes and whatever content needs no frame.
void _s_open_element(const std::string& name, const Object& element, std::ostream& out,
                     Stack& stack) {
  _s_check_name(name);
  _s_put(out, '<');
  _s_put(out, name);
  const Value* content = nullptr;
  for (const auto& [key, value] : element) {
    if (key.empty()) {
      content = &value;
      continue;
    }
    _s_check_name(key);
    _s_put(out, ' ');
    _s_put(out, key);
    _s_put(out, "=\"");
    _s_write_scalar(out, value, "attribute");
    _s_put(out, '"');
  }
  if (!content) return _s_put(out, "/>");
  _s_open_content(name, *content, out, stack);
}

const Object& _s_element_map(const Value& item) {
  auto* element = std::get_if<Object>(&item);
  if (!element) throw std::invalid_argument("Invalid XML element: " + _s_json_text(item));
  return *element;
}

// Writes the children of the frames on the stack, innermost first, through their end tags.
void _s_run(Stack& stack, std::ostream& out) {
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.item == frame.items_end) {
      if (++frame.member != frame.members_end) {
        _s_enter_member(frame);
        continue;
      }
      _s_put(out, "</");
      _s_put(out, *frame.name);
      _s_put(out, '>');
      stack.pop_back();
      continue;
    }
    const Value& item = *frame.item++;
    const std::string& name = frame.member->first;
    // `frame` may move when a child frame is pushed; it is not used below.
    _s_open_element(name, _s_element_map(item), out, stack);
  }
}

}  // namespace

void XML_Writer::write_XML_element(const std::string& name, const Value& element,
                                   std::ostream& out) {
  std::ostream::sentry guard(out);
  Stack stack;
  _s_open_element(name, _s_element_map(element), out, stack);
  _s_run(stack, out);
}

void XML_Writer::write_XML_content(const std::string& name, const Value& content,
                                   std::ostream& out) {
  std::ostream::sentry guard(out);
  Stack stack;
  _s_open_content(name, content, out, stack);
  _s_run(stack, out);
}

void write_to_XML(const Value& document, std::ostream& out) {
  auto* root = std::get_if<Object>(&document);
  if (!root || root->size() != 1)
    throw std::invalid_argument("Invalid XML root element: " + _s_json_text(document));
  const auto& [name, items] = *root->begin();
  auto* list = std::get_if<Array>(&items);
  if (!list || list->size() != 1) return;
  std::ostream::sentry guard(out);
  _s_put(out, _s_declaration);
  XML_Writer::write_XML_element(name, list->front(), out);
}

void XML_Writer::operator()(const std::monostate&) const { _s_invalid(context, Value()); }
void XML_Writer::operator()(const Boolean& value) const {
  _s_put(*out, value ? std::string_view("true") : std::string_view("false"));
}
void XML_Writer::operator()(const Number& value) const { _s_write_number(*out, value); }
void XML_Writer::operator()(const std::string& value) const { _s_write_text(*out, value); }
void XML_Writer::operator()(const List_Template<Value>& value) const {
  _s_invalid(context, Value(value));
}
void XML_Writer::operator()(const Map_Template<std::string, Value>& value) const {
  _s_invalid(context, Value(value));
}

}  // namespace JSON

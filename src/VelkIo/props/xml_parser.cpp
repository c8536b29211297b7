// The XML parser of the property XML reader. One pass over the text with an explicit stack
// of open elements. The parser works on a zero-terminated buffer in the manner of the XML
// readers the format grew up with: markup, names and white space end at a zero byte, while
// inside text and quoted values a multi-byte UTF-8 sequence is taken whole, by the length
// its lead byte announces, also when that steps over a zero byte (which then counts as
// part of the character). Where a fault is found the parse stops; its line and column are
// those of the last place the parse had marked (the start of every node and attribute,
// and the fault itself), counted only when a fault is reported.
#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/xml_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "VelkIo/props/number_text.hpp"

namespace Velk::props::xml {

namespace {

// Fault descriptions.
constexpr const char* k_parsing_element = "Error parsing Element.";
constexpr const char* k_element_name = "Failed to read Element name";
constexpr const char* k_element_value = "Error reading Element value.";
constexpr const char* k_attributes = "Error reading Attributes.";
constexpr const char* k_empty_tag = "Error: empty tag.";
constexpr const char* k_end_tag = "Error reading end tag.";
constexpr const char* k_document_empty = "Error document empty.";

// The length of the UTF-8 sequence a byte begins: 2 to 4 for the lead bytes 0xC2 to 0xF4,
// 1 for everything else (malformed bytes pass through one by one).
constexpr std::array<std::uint8_t, 256> k_sequence_length = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
  return t;
}();

inline unsigned char byte(const char* p) { return static_cast<unsigned char>(*p); }

// White space of the classic locale.
inline bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// Every byte from 127 up counts as a letter: names may hold any non-ASCII character.
inline bool is_name_start(unsigned char c) { return c >= 127 || is_ascii_alpha(c) || c == '_'; }
inline bool is_name_char(unsigned char c) {
  return c >= 127 || is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// The three-byte marks (a byte-order mark and two non-characters) that count as white
// space between markup. `p` points at a non-zero byte.
inline bool is_mark(const char* p) {
  return byte(p) == 0xef && ((byte(p + 1) == 0xbb && byte(p + 2) == 0xbf) ||
                             (byte(p + 1) == 0xbf && (byte(p + 2) == 0xbe || byte(p + 2) == 0xbf)));
}

// Skips white space and marks. Null for null or for a pointer at the terminating zero;
// a run of white space up to it leaves the pointer on the zero.
const char* skip_white(const char* p) {
  if (!p || !*p) return nullptr;
  for (;;) {
    if (is_mark(p))
      p += 3;
    else if (*p && is_white(*p))
      ++p;
    else
      return p;
  }
}

// The end of the name at p, or null when no name begins there.
const char* read_name(const char* p) {
  if (!*p || !is_name_start(byte(p))) return nullptr;
  while (*p && is_name_char(byte(p))) ++p;
  return p;
}

bool starts_with(const char* p, const char* tag) {
  while (*p && *tag && *p == *tag) ++p, ++tag;
  return *tag == 0;
}

bool starts_with_nocase(const char* p, const char* tag) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  while (*p && *tag && lower(*p) == lower(*tag)) ++p, ++tag;
  return *tag == 0;
}

// Appends the UTF-8 form of a character reference's value; values from 0x200000 up
// append nothing.
void append_code(std::string& out, std::uint64_t code) {
  char bytes[4];
  int n;
  if (code < 0x80)
    n = 1;
  else if (code < 0x800)
    n = 2;
  else if (code < 0x10000)
    n = 3;
  else if (code < 0x200000)
    n = 4;
  else
    return;
  static constexpr unsigned char first_mark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<char>((code | 0x80) & 0xBF);
    code >>= 6;
  }
  bytes[0] = static_cast<char>(code | first_mark[n]);
  out.append(bytes, static_cast<std::size_t>(n));
}

// The reference at p (an '&'), decoded into `out`. Returns the position after it, or null
// for a malformed character reference. A character reference runs to the next ';'; its
// digits are read back from there, and only the low 32 bits of each digit's weight count.
// An '&' that begins no known reference is dropped.
const char* decode_reference(const char* p, std::string& out) {
  if (p[1] == '#' && p[2]) {
    const bool hex = p[2] == 'x';
    if (hex && !p[3]) return nullptr;
    const char* semicolon = std::strchr(p + (hex ? 3 : 2), ';');
    if (!semicolon) return nullptr;
    std::uint64_t code = 0;
    std::uint32_t weight = 1;
    for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q) {
      unsigned digit;
      if (*q >= '0' && *q <= '9')
        digit = static_cast<unsigned>(*q - '0');
      else if (hex && *q >= 'a' && *q <= 'f')
        digit = static_cast<unsigned>(*q - 'a' + 10);
      else if (hex && *q >= 'A' && *q <= 'F')
        digit = static_cast<unsigned>(*q - 'A' + 10);
      else
        return nullptr;
      code += static_cast<std::uint32_t>(weight * digit);
      weight *= hex ? 16 : 10;
    }
    append_code(out, code);
    return semicolon + 1;
  }
  static constexpr std::pair<const char*, char> predefined[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : predefined) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(name, p, n) == 0) {
      out.push_back(c);
      return p + n;
    }
  }
  return p + 1;
}

}  // namespace

class Parser {
 public:
  Parser(Document& document, const char* text, bool has_zero_bytes)
      : doc_(document), base_(text), track_marks_(has_zero_bytes) {}

  void run();

 private:
  struct Open {
    std::uint32_t node;
    const char* name;
    std::size_t name_size;
  };

  // ---- nodes ---------------------------------------------------------------------------

  std::uint32_t add(Node::Kind kind, std::string_view value) {
    if (doc_.nodes_.size() >= Node::none) throw std::length_error("XML text holds too many nodes.");
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    const std::uint32_t parent = open_.empty() ? 0 : open_.back().node;
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.value = value;
    node.parent = parent;
    Node& p = doc_.nodes_[parent];
    if (p.last_child == Node::none)
      p.first_child = index;
    else
      doc_.nodes_[p.last_child].next_sibling = index;
    p.last_child = index;
    return index;
  }

  std::string_view keep(std::string&& decoded) {
    return doc_.decoded_.emplace_back(std::move(decoded));
  }

  // ---- marks and faults -----------------------------------------------------------------

  void mark(const char* p) {
    if (p > mark_) mark_ = p;
    if (track_marks_) marks_.push_back(p);
  }

  [[noreturn]] void fail(const char* description, const char* at);
  struct Place {
    int line, column;
  };
  Place place_of(const char* target, const char** stopped) const;

  // ---- reading ---------------------------------------------------------------------------

  const char* read_text(const char* p, char end, std::string_view& value);
  const char* read_attribute(const char* p, bool report, std::string_view* name,
                             std::string_view* value);
  const char* read_node(const char* p);
  const char* read_element(const char* p);
  const char* read_declaration(const char* p);
  const char* read_end_tag(const char* p);

  Document& doc_;
  const char* const base_;
  const bool track_marks_;
  const char* mark_ = base_;
  std::vector<const char*> marks_;  // every mark, kept only for texts with zero bytes
  std::vector<Open> open_;
  bool opened_ = false;  // read_node opened an element whose content follows
};

Parser::Place Parser::place_of(const char* target, const char** stopped) const {
  // The line and column of the first character boundary at or after `target`, counting
  // from the start of the text: lines end at "\r", "\n", "\r\n" or "\n\r"; a tab moves to
  // the next multiple of four; a multi-byte sequence and a character reference count
  // one column; the three marks count none. A zero byte on the way stops the count.
  int line = 0, column = 0;
  const char* p = base_;
  *stopped = nullptr;
  while (p < target) {
    switch (byte(p)) {
      case 0:
        *stopped = p;
        return {line, column};
      case '\r':
        ++line, column = 0, ++p;
        if (*p == '\n') ++p;
        break;
      case '\n':
        ++line, column = 0, ++p;
        if (*p == '\r') ++p;
        break;
      case '\t':
        ++p;
        column = (column / 4 + 1) * 4;
        break;
      case 0xef:
        if (p[1] && p[2]) {
          if (!is_mark(p)) ++column;
          p += 3;
        } else {
          ++p;
        }
        break;
      default:
        p += k_sequence_length[byte(p)];
        ++column;
        break;
    }
  }
  return {line, column};
}

void Parser::fail(const char* description, const char* at) {
  int line = 0, column = 0;  // no place
  if (at) {
    mark(at);
    const char* stopped;
    Place place = place_of(mark_, &stopped);
    if (stopped) {
      // The count cannot pass a zero byte: the place is the last mark before it.
      const char* last = base_;
      for (const char* m : marks_)
        if (m <= stopped && m > last) last = m;
      place = place_of(last, &stopped);
    }
    line = place.line + 1;
    column = place.column + 1;
  }
  throw Error(fmt::format("Error parsing xml.\n{} (line {}, column {})", description, line, column));
}

// Text up to `end` (a one-byte delimiter), references decoded. Returns the position after
// the delimiter, or null when the text or the delimiter runs into the end, or a reference
// is malformed.
const char* Parser::read_text(const char* p, char end, std::string_view& value) {
  const char* const start = p;
  for (;;) {
    const unsigned char c = byte(p);
    if (c == 0 || c == static_cast<unsigned char>(end)) {
      value = std::string_view(start, static_cast<std::size_t>(p - start));
      if (c == 0) return nullptr;
      ++p;
      return *p ? p : nullptr;
    }
    const unsigned n = k_sequence_length[c];
    if (n == 1) {
      if (c == '&') break;
      ++p;
    } else {
      if (!p[1] || (n > 2 && !p[2]) || (n > 3 && !p[3])) break;
      p += n;
    }
  }
  // A reference, or a sequence that meets a zero byte: decode from the start.
  std::string decoded(start, static_cast<std::size_t>(p - start));
  while (p && *p && *p != end) {
    const unsigned n = k_sequence_length[byte(p)];
    if (n == 1) {
      if (*p == '&') {
        p = decode_reference(p, decoded);
      } else {
        decoded.push_back(*p);
        ++p;
      }
    } else {
      // The bytes up to a zero byte; the rest of the sequence reads as zeros.
      char bytes[4] = {0, 0, 0, 0};
      for (unsigned i = 0; i < n && p[i]; ++i) bytes[i] = p[i];
      decoded.append(bytes, n);
      p += n;
    }
  }
  value = keep(std::move(decoded));
  if (p && *p) ++p;
  return p && *p ? p : nullptr;
}

// An attribute at p: name, '=', and a value in quotes or up to white space, '/' or '>'.
// Returns the position after it, or null. With `report`, faults fail the parse.
const char* Parser::read_attribute(const char* p, bool report, std::string_view* name,
                                   std::string_view* value) {
  p = skip_white(p);
  if (!p || !*p) return nullptr;
  mark(p);
  const char* const name_start = p;
  p = read_name(p);
  if (!p || !*p) {
    if (report) fail(k_attributes, name_start);
    return nullptr;
  }
  *name = std::string_view(name_start, static_cast<std::size_t>(p - name_start));
  p = skip_white(p);
  if (!p || !*p || *p != '=') {
    if (report) fail(k_attributes, p);
    return nullptr;
  }
  p = skip_white(p + 1);
  if (!p || !*p) {
    if (report) fail(k_attributes, p);
    return nullptr;
  }
  if (*p == '\'' || *p == '"') return read_text(p + 1, *p, *value);
  const char* const start = p;
  while (*p && !is_white(*p) && *p != '/' && *p != '>') {
    if (*p == '\'' || *p == '"') {
      if (report) fail(k_attributes, p);
      return nullptr;
    }
    ++p;
  }
  *value = std::string_view(start, static_cast<std::size_t>(p - start));
  return p;
}

// A declaration at p ("<?xml", any case). Its version, encoding and standalone values are
// read and dropped; it ends at a '>' that follows a value. Null when the text ends first.
const char* Parser::read_declaration(const char* p) {
  mark(p);
  add(Node::other, std::string_view());
  p += 5;
  while (p && *p) {
    if (*p == '>') return p + 1;
    p = skip_white(p);
    if (!p || !*p) break;
    if (starts_with_nocase(p, "version") || starts_with_nocase(p, "encoding") ||
        starts_with_nocase(p, "standalone")) {
      std::string_view name, value;
      p = read_attribute(p, false, &name, &value);
    } else {
      while (*p && *p != '>' && !is_white(*p)) ++p;
    }
  }
  return nullptr;
}

// An element at p ('<' and a byte a name may begin with). Reads the start tag; an empty element is
// complete, otherwise the element is opened (opened_) and its content follows.
const char* Parser::read_element(const char* p) {
  if (open_.size() >= max_depth)
    throw Error(fmt::format("Error parsing xml.\nElements nested deeper than {} levels.", max_depth));
  mark(p);
  // White space and marks may stand between '<' and a name that begins with a mark.
  const char* const name_start = skip_white(p + 1);
  p = read_name(name_start);
  if (!p || !*p) fail(k_element_name, name_start);
  const std::uint32_t index =
      add(Node::element, std::string_view(name_start, static_cast<std::size_t>(p - name_start)));
  const auto first_attribute = static_cast<std::uint32_t>(doc_.attributes_.size());
  doc_.nodes_[index].first_attribute = first_attribute;
  for (;;) {
    const char* const before = p;
    p = skip_white(p);
    if (!p || !*p) fail(k_attributes, before);
    if (*p == '/') {
      ++p;
      if (*p != '>') fail(k_empty_tag, p);
      return p + 1;
    }
    if (*p == '>') {
      open_.push_back({index, name_start, doc_.nodes_[index].value.size()});
      opened_ = true;
      return p + 1;
    }
    const char* const start = p;
    Attribute a;
    p = read_attribute(p, true, &a.name, &a.value);
    if (!p || !*p) fail(k_parsing_element, start);
    const auto begin = doc_.attributes_.begin() + first_attribute;
    if (std::any_of(begin, doc_.attributes_.end(), [&](const Attribute& b) { return b.name == a.name; }))
      fail(k_parsing_element, start);
    doc_.attributes_.push_back(a);
    ++doc_.nodes_[index].attribute_count;
  }
}

// A node at p, a '<': an element, a declaration, a comment, a CDATA section or other
// markup. Returns the position after it, or null where the text ends inside a CDATA
// section or a declaration (no fault by itself).
const char* Parser::read_node(const char* p) {
  if (starts_with_nocase(p, "<?xml")) return read_declaration(p);
  if (starts_with(p, "<!--")) {
    mark(p);
    p += 4;
    const char* const start = p;
    while (*p && !(p[0] == '-' && p[1] == '-' && p[2] == '>')) ++p;
    add(Node::other, std::string_view(start, static_cast<std::size_t>(p - start)));
    return *p ? p + 3 : p;
  }
  if (starts_with(p, "<![CDATA[")) {
    mark(p);
    p += 9;
    const char* const start = p;
    while (*p && !(p[0] == ']' && p[1] == ']' && p[2] == '>')) ++p;
    add(Node::text, std::string_view(start, static_cast<std::size_t>(p - start)));
    if (!*p) return nullptr;
    p += 3;
    return *p ? p : nullptr;
  }
  if (is_name_start(byte(p + 1))) return read_element(p);
  // Anything else runs to the next '>'.
  mark(p);
  ++p;
  const char* const start = p;
  while (*p && *p != '>') ++p;
  add(Node::other, std::string_view(start, static_cast<std::size_t>(p - start)));
  return *p ? p + 1 : p;
}

// At "</" inside the innermost open element: its end tag, which must name it.
const char* Parser::read_end_tag(const char* p) {
  const Open& e = open_.back();
  if (std::strncmp(p + 2, e.name, e.name_size) != 0) fail(k_end_tag, p);
  p = skip_white(p + 2 + e.name_size);
  if (!p || *p != '>') fail(k_end_tag, p);
  open_.pop_back();
  return p + 1;
}

void Parser::run() {
  doc_.nodes_.emplace_back().kind = Node::document;
  const char* p = base_;
  if (!*p) fail(k_document_empty, nullptr);
  p = skip_white(p);
  const char* with_white = p;  // inside an element: where the pending text would begin
  for (;;) {
    if (open_.empty()) {
      // Between top-level nodes: markup only; anything else ends the document.
      if (!p || !*p || *p != '<') break;
      p = read_node(p);
      if (opened_) {
        opened_ = false;
        with_white = p;
        p = skip_white(p);
      } else {
        p = skip_white(p);
      }
      continue;
    }
    // Inside an element.
    if (!p) fail(k_element_value, nullptr);
    if (!*p) fail(k_end_tag, p);
    if (*p != '<') {
      // Text, from where the white space before it began, up to the next '<'.
      mark(with_white);
      std::string_view value;
      const char* after = read_text(with_white, '<', value);
      if (std::any_of(value.begin(), value.end(), [](char c) { return !is_white(c); }))
        add(Node::text, value);
      p = after ? after - 1 : nullptr;
    } else if (p[1] == '/') {
      p = read_end_tag(p);
      if (open_.empty()) {
        p = skip_white(p);
        continue;
      }
    } else {
      p = read_node(p);
      opened_ = false;
    }
    with_white = p;
    p = skip_white(p);
  }
  if (doc_.nodes_[0].first_child == Node::none) fail(k_document_empty, nullptr);
}

namespace {

// Whether a multi-byte sequence that begins in the last three bytes would reach past the
// terminating zero.
bool needs_padding(const std::string& text) {
  const std::size_t n = text.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k)
    if (k_sequence_length[static_cast<unsigned char>(text[n - k])] > k) return true;
  return false;
}

}  // namespace

Document::Document(const std::string& text) {
  const char* buffer = text.c_str();
  if (needs_padding(text)) {
    padded_.reserve(text.size() + 4);
    padded_.assign(text);
    padded_.append(3, '\0');
    buffer = padded_.c_str();
  }
  nodes_.reserve(16);
  Parser(*this, buffer, std::memchr(text.data(), 0, text.size()) != nullptr).run();
}

const Node& Document::root_element() const {
  if (const Node* e = first_child_element(nodes_[0])) return *e;
  throw Error("The document holds no element.");
}

const Node* Document::first_child(const Node& parent) const { return at(parent.first_child); }

const Node* Document::first_child_element(const Node& parent) const {
  const Node* n = at(parent.first_child);
  while (n && n->kind != Node::element) n = at(n->next_sibling);
  return n;
}

const Node& Document::required_first_child_element(const Node& parent) const {
  if (const Node* child = first_child_element(parent)) return *child;
  throw Error(fmt::format("Element '{}' has no child element.", parent.value));
}

const Node* Document::next_sibling_element(const Node& node) const {
  const Node* n = at(node.next_sibling);
  while (n && n->kind != Node::element) n = at(n->next_sibling);
  return n;
}

const Node& Document::required_next_sibling_element(const Node& node) const {
  if (const Node* next = next_sibling_element(node)) return *next;
  throw Error(fmt::format("Element '{}' has no next sibling element.", node.value));
}

const std::string_view* Document::text(const Node& element) const {
  const Node* child = at(element.first_child);
  return child && child->kind == Node::text ? &child->value : nullptr;
}

std::string_view Document::required_text(const Node& element) const {
  if (const std::string_view* t = text(element)) return *t;
  throw Error("Text does not exists in the current element");
}

const std::string_view* Document::attribute(const Node& element, std::string_view name) const {
  const Attribute* a = attributes_.data() + element.first_attribute;
  for (const Attribute* end = a + element.attribute_count; a != end; ++a)
    if (a->name == name) return &a->value;
  return nullptr;
}

std::string Document::location(const Node* element) const {
  if (!element) return "<unknown-location>";
  std::vector<std::string_view> names;
  for (const Node* n = element; n && n->kind == Node::element; n = at(n->parent))
    names.push_back(n->value);
  std::string place;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!place.empty()) place += '.';
    place += *it;
  }
  return place;
}

namespace {

// Reads the attribute with `convert(p, end)`: false when absent, the conversion error when
// the text does not convert.
template <class Convert>
bool read_typed(const Document& document, const Node& element, std::string_view name,
                Convert convert) {
  const std::string_view* t = document.attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  if (!convert(p, p + t->size()))
    throw Error(fmt::format("Could not convert \"{}\" to target type", Velk::escape_controls(*t)));
  return true;
}

}  // namespace

bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    int& value) {
  return read_typed(document, element, name, [&](const char* p, const char* end) {
    return text::read_integer(p, end, value);
  });
}

bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    bool& value) {
  return read_typed(document, element, name, [&](const char* p, const char* end) {
    return text::read_element(p, end, value);
  });
}

bool read_attribute(const Document& document, const Node& element, std::string_view name,
                    std::uint64_t& value) {
  return read_typed(document, element, name, [&](const char* p, const char* end) {
    bool negative, overflow;
    std::uint64_t magnitude;
    if (!text::read_magnitude(p, end, negative, magnitude, overflow) || overflow ||
        (negative && magnitude > (std::uint64_t{1} << 63)))
      return false;
    value = negative ? 0 - magnitude : magnitude;
    return true;
  });
}

}  // namespace Velk::props::xml

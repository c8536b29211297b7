#include "VelkIo/props/xml_dom.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "VelkIo/props/number_text.hpp"

namespace Velk::props::xml {

namespace {

// ---- the nesting scan --------------------------------------------------------------------
//
// The scan walks the text the way TinyXML's parser does, node by node, and counts the
// elements that are open at once. It builds nothing and never recurses. Where TinyXML
// would stop with an error the scan stops too; it never steps over a '<' that TinyXML
// reads as the start of a node, so it never counts fewer open elements than TinyXML
// reaches. Every helper returns the position after what it read, or null where TinyXML
// gives up.

bool is_white(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
}
// TinyXML takes every byte from 127 up as a letter.
bool is_alpha(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 127 ? std::isalpha(u) != 0 : true;
}
bool is_alnum(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 127 ? std::isalnum(u) != 0 : true;
}

// White space, and the three-byte marks that TinyXML skips as white space in UTF-8.
const char* skip_white(const char* p) {
  for (;;) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] == 0xef && ((u[1] == 0xbb && u[2] == 0xbf) || (u[1] == 0xbf && u[2] == 0xbe) ||
                         (u[1] == 0xbf && u[2] == 0xbf))) {
      p += 3;
      continue;
    }
    if (*p && is_white(*p)) {
      ++p;
      continue;
    }
    return p;
  }
}

bool starts_with(const char* p, const char* tag) {
  while (*p && *tag && *p == *tag) ++p, ++tag;
  return *tag == 0;
}

bool starts_with_nocase(const char* p, const char* tag) {
  auto lower = [](char c) {
    const int v = c;
    return v < 128 ? std::tolower(v) : v;
  };
  while (*p && *tag && lower(*p) == lower(*tag)) ++p, ++tag;
  return *tag == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of what TinyXML reads at an '&' in text: a character reference runs to the
// first ';' after it, whatever lies between, as long as the characters back from the ';'
// to the last 'x' (or '#' for a decimal one) are digits; a predefined entity has its own
// length; any other '&' stands alone. 0 where TinyXML rejects the reference.
std::size_t entity_length(const char* p) {
  if (p[1] == '#' && p[2]) {
    const bool hex = p[2] == 'x';
    if (hex && !p[3]) return 0;
    const char* semicolon = std::strchr(p + (hex ? 3 : 2), ';');
    if (!semicolon) return 0;
    for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q)
      if (!(hex ? is_hex_digit(*q) : is_digit(*q))) return 0;
    return static_cast<std::size_t>(semicolon - p) + 1;
  }
  for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    const std::size_t n = std::strlen(entity);
    if (std::strncmp(entity, p, n) == 0) return n;
  }
  return 1;
}

// Text and quoted attribute values up to `end_char`, read as TinyXML reads them: a UTF-8
// sequence as a whole, by the length its lead byte announces (even across a zero byte),
// and references as a whole.
const char* read_text(const char* p, char end_char) {
  // The bytes at which plain stepping has to stop and look.
  static const std::array<bool, 256> special = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = TiXmlBase::utf8ByteTable[c] != 1;
    for (unsigned char c : {'\0', '&', '<', '\'', '"'}) table[c] = true;
    return table;
  }();
  for (;;) {
    while (!special[static_cast<unsigned char>(*p)]) ++p;
    const char c = *p;
    if (c == 0) return nullptr;
    if (c == end_char) return p;
    std::size_t length = TiXmlBase::utf8ByteTable[static_cast<unsigned char>(c)];
    if (c == '&' && length == 1) length = entity_length(p);
    if (length == 0) return nullptr;
    p += length;
  }
}

const char* read_name(const char* p) {
  if (!*p || !(is_alpha(*p) || *p == '_')) return nullptr;
  while (*p && (is_alnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':')) ++p;
  return p;
}

const char* read_attribute(const char* p) {
  p = skip_white(p);
  if (!*p) return nullptr;
  p = read_name(p);
  if (!p || !*p) return nullptr;
  p = skip_white(p);
  if (*p != '=') return nullptr;
  p = skip_white(p + 1);
  if (!*p) return nullptr;
  if (*p == '\'' || *p == '"') {
    p = read_text(p + 1, *p);
    if (!p) return nullptr;
    ++p;
    return *p ? p : nullptr;
  }
  while (*p && !is_white(*p) && *p != '/' && *p != '>') {
    if (*p == '\'' || *p == '"') return nullptr;
    ++p;
  }
  return p;
}

// From '<' of an element to after its start tag; `opened` tells whether content follows.
const char* read_start_tag(const char* p, bool& opened) {
  p = read_name(skip_white(p + 1));
  if (!p || !*p) return nullptr;
  for (;;) {
    p = skip_white(p);
    if (!*p) return nullptr;
    if (*p == '/') {
      if (p[1] != '>') return nullptr;
      opened = false;
      return p + 2;
    }
    if (*p == '>') {
      opened = true;
      return p + 1;
    }
    p = read_attribute(p);
    if (!p || !*p) return nullptr;
  }
}

const char* read_declaration(const char* p) {
  p += 5;
  while (*p) {
    if (*p == '>') return p + 1;
    p = skip_white(p);
    if (starts_with_nocase(p, "version") || starts_with_nocase(p, "encoding") ||
        starts_with_nocase(p, "standalone")) {
      p = read_attribute(p);
      if (!p) return nullptr;
    } else {
      while (*p && *p != '>' && !is_white(*p)) ++p;
    }
  }
  return nullptr;
}

// Comments and CDATA sections end at their end mark; everything else TinyXML does not
// know ends at the next '>'.
const char* skip_past(const char* p, const char* end_mark) {
  const char* found = std::strstr(p, end_mark);
  return found ? found + std::strlen(end_mark) : nullptr;
}

const char* read_unknown(const char* p) {
  const char* close = std::strchr(p + 1, '>');
  return close ? close + 1 : nullptr;
}

// TinyXML reads up to three bytes past a UTF-8 lead byte without looking for the end of
// the text; such a lead byte among the last three bytes would lead it past the buffer.
bool needs_padding(const std::string& text) {
  const std::size_t n = text.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const int length = TiXmlBase::utf8ByteTable[static_cast<unsigned char>(text[n - k])];
    if (static_cast<std::size_t>(length) > k) return true;
  }
  return false;
}

// The text TinyXML is given: the caller's, or a copy followed by three more zero bytes.
class Parse_Buffer {
 public:
  explicit Parse_Buffer(const std::string& text) : text_(&text) {
    if (needs_padding(text)) {
      padded_.reserve(text.size() + 4);
      padded_.assign(text);
      padded_.append(3, '\0');
      text_ = &padded_;
    }
  }
  const char* c_str() const { return text_->c_str(); }

 private:
  const std::string* text_;
  std::string padded_;
};

void condense_off_once() {
  static const bool done = [] {
    TiXmlBase::SetCondenseWhiteSpace(false);
    return true;
  }();
  (void)done;
}

[[noreturn]] void conversion_error(const std::string& text) {
  throw Error("Could not convert \"" + text + "\" to target type");
}

}  // namespace

std::size_t nesting_depth(const char* p, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  p = skip_white(p);
  while (p && *p) {
    if (*p != '<') {
      if (depth == 0) break;  // outside the elements TinyXML reads nodes only
      // Text, up to a '<' that must be followed by something.
      p = read_text(p, '<');
      if (!p || !p[1]) break;
      continue;
    }
    if (depth > 0 && p[1] == '/') {
      --depth;
      p = read_unknown(p);  // an end tag is the name, white space and '>'
    } else if (starts_with_nocase(p, "<?xml")) {
      p = read_declaration(p);
    } else if (starts_with(p, "<!--")) {
      p = skip_past(p + 4, "-->");
    } else if (starts_with(p, "<![CDATA[")) {
      p = skip_past(p + 9, "]]>");
      if (p && !*p) p = nullptr;
    } else if (starts_with(p, "<!")) {
      p = read_unknown(p);
    } else if (is_alpha(p[1]) || p[1] == '_') {
      bool opened = false;
      p = read_start_tag(p, opened);
      if (p && opened && ++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    } else {
      p = read_unknown(p);
    }
    if (p) p = skip_white(p);
  }
  return deepest;
}

std::unique_ptr<TiXmlDocument> parse(const std::string& text) {
  condense_off_once();
  const Parse_Buffer buffer(text);
  if (nesting_depth(buffer.c_str(), max_depth) > max_depth)
    throw Error(fmt::format("Error parsing xml.\nElements nested deeper than {} levels.",
                            max_depth));
  auto document = std::make_unique<TiXmlDocument>();
  document->Parse(buffer.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document->Error())
    throw Error(fmt::format("Error parsing xml.\n{} (line {}, column {})",
                            document->ErrorDesc(), document->ErrorRow(),
                            document->ErrorCol()));
  return document;
}

std::size_t parsed_depth(const std::string& text) {
  condense_off_once();
  const Parse_Buffer buffer(text);
  TiXmlDocument document;
  document.Parse(buffer.c_str(), nullptr, TIXML_ENCODING_UTF8);
  std::size_t deepest = 0;
  std::vector<std::pair<const TiXmlNode*, std::size_t>> pending;
  for (const TiXmlNode* n = document.FirstChild(); n; n = n->NextSibling()) pending.push_back({n, 1});
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->ToElement()) continue;
    deepest = std::max(deepest, depth);
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
      pending.push_back({c, depth + 1});
  }
  return deepest;
}

std::string print(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

const TiXmlElement& first_child_element(const TiXmlNode& parent) {
  if (const TiXmlElement* child = parent.FirstChildElement()) return *child;
  if (parent.ToDocument()) throw Error("The document holds no element.");
  throw Error(fmt::format("Element '{}' has no child element.", parent.ValueStr()));
}

const TiXmlElement& next_sibling_element(const TiXmlElement& element) {
  if (const TiXmlElement* next = element.NextSiblingElement()) return *next;
  throw Error(fmt::format("Element '{}' has no next sibling element.", element.ValueStr()));
}

const std::string* text(const TiXmlElement& element) {
  const TiXmlNode* child = element.FirstChild();
  if (const TiXmlText* t = child ? child->ToText() : nullptr) return &t->ValueStr();
  return nullptr;
}

const std::string& required_text(const TiXmlElement& element) {
  if (const std::string* t = text(element)) return *t;
  throw Error("Text does not exists in the current element");
}

void set_text(TiXmlElement& element, std::string value) {
  TiXmlNode* first = element.FirstChild();
  if (!first) {
    element.LinkEndChild(new TiXmlText(value));
  } else if (TiXmlText* t = first->ToText()) {
    t->SetValue(value);
  } else {
    element.InsertBeforeChild(first, TiXmlText(value));
  }
}

const std::string* attribute(const TiXmlElement& element, const char* name) {
  const TiXmlAttribute* a = element.FirstAttribute();
  for (; a; a = a->Next())
    if (std::strcmp(a->Name(), name) == 0) return &a->ValueStr();
  return nullptr;
}

bool read_attribute(const TiXmlElement& element, const char* name, int& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  if (!text::read_integer(p, p + t->size(), value)) conversion_error(*t);
  return true;
}

bool read_attribute(const TiXmlElement& element, const char* name, bool& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  if (!text::read_element(p, p + t->size(), value)) conversion_error(*t);
  return true;
}

bool read_attribute(const TiXmlElement& element, const char* name, std::uint64_t& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  bool negative, overflow;
  std::uint64_t magnitude;
  if (!text::read_magnitude(p, p + t->size(), negative, magnitude, overflow) || overflow ||
      (negative && magnitude > (std::uint64_t{1} << 63)))
    conversion_error(*t);
  value = negative ? 0 - magnitude : magnitude;
  return true;
}

std::string location(const TiXmlElement* element) {
  if (!element) return "<unknown-location>";
  std::vector<const std::string*> names;
  for (const TiXmlNode* n = element; n && n->ToElement(); n = n->Parent())
    names.push_back(&n->ValueStr());
  std::string place;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!place.empty()) place += '.';
    place += **it;
  }
  return place;
}

}  // namespace Velk::props::xml

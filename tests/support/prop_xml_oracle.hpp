// The property XML as the library wrote and read it through TinyXML before it had an XML
// layer of its own: the reference its writer and reader are compared with, byte for byte
// and error text for error text (the differential fuzz target and the tests). Header-only;
// programs that include it link TinyXML.
//
// TinyXML parses recursively, one level of the call stack per open element: give this
// reader only texts of bounded size (fuzz inputs, test texts). Elements nested deeper than
// Velk::props::xml::max_depth fail with the library's nesting error, judged on the tree
// TinyXML built before it finished or stopped at a fault.
#pragma once

#include <fmt/format.h>
#include <tinyxml.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/number_text.hpp"
#include "VelkIo/props/visitor.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"

namespace prop_xml_oracle {

namespace dom {

using Velk::props::xml::Error;

// TinyXML reads up to three bytes past a UTF-8 lead byte without looking for the end of
// the text; such a lead byte among the last three bytes would lead it past the buffer.
inline bool needs_padding(const std::string& text) {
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

inline void condense_off_once() {
  static const bool done = [] {
    TiXmlBase::SetCondenseWhiteSpace(false);
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void conversion_error(const std::string& text) {
  throw Error("Could not convert \"" + Velk::escape_controls(text) + "\" to target type");
}


// The depth of the element tree TinyXML builds for `text` (also of the part it built
// before a fault).
inline std::size_t parsed_depth(const std::string& text) {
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


inline std::unique_ptr<TiXmlDocument> parse(const std::string& text) {
  condense_off_once();
  const Parse_Buffer buffer(text);
  if (parsed_depth(text) > Velk::props::xml::max_depth)
    throw Error(fmt::format("Error parsing xml.\nElements nested deeper than {} levels.",
                            Velk::props::xml::max_depth));
  auto document = std::make_unique<TiXmlDocument>();
  document->Parse(buffer.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document->Error())
    throw Error(fmt::format("Error parsing xml.\n{} (line {}, column {})",
                            document->ErrorDesc(), document->ErrorRow(),
                            document->ErrorCol()));
  return document;
}

inline std::string print(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

inline const TiXmlElement& first_child_element(const TiXmlNode& parent) {
  if (const TiXmlElement* child = parent.FirstChildElement()) return *child;
  if (parent.ToDocument()) throw Error("The document holds no element.");
  throw Error(fmt::format("Element '{}' has no child element.", parent.ValueStr()));
}

inline const TiXmlElement& next_sibling_element(const TiXmlElement& element) {
  if (const TiXmlElement* next = element.NextSiblingElement()) return *next;
  throw Error(fmt::format("Element '{}' has no next sibling element.", element.ValueStr()));
}

inline const std::string* text(const TiXmlElement& element) {
  const TiXmlNode* child = element.FirstChild();
  if (const TiXmlText* t = child ? child->ToText() : nullptr) return &t->ValueStr();
  return nullptr;
}

inline const std::string& required_text(const TiXmlElement& element) {
  if (const std::string* t = text(element)) return *t;
  throw Error("Text does not exists in the current element");
}

inline void set_text(TiXmlElement& element, std::string value) {
  TiXmlNode* first = element.FirstChild();
  if (!first) {
    element.LinkEndChild(new TiXmlText(value));
  } else if (TiXmlText* t = first->ToText()) {
    t->SetValue(value);
  } else {
    element.InsertBeforeChild(first, TiXmlText(value));
  }
}

inline const std::string* attribute(const TiXmlElement& element, const char* name) {
  const TiXmlAttribute* a = element.FirstAttribute();
  for (; a; a = a->Next())
    if (std::strcmp(a->Name(), name) == 0) return &a->ValueStr();
  return nullptr;
}

inline bool read_attribute(const TiXmlElement& element, const char* name, int& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  if (!Velk::props::text::read_integer(p, p + t->size(), value)) conversion_error(*t);
  return true;
}

inline bool read_attribute(const TiXmlElement& element, const char* name, bool& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  if (!Velk::props::text::read_element(p, p + t->size(), value)) conversion_error(*t);
  return true;
}

inline bool read_attribute(const TiXmlElement& element, const char* name, std::uint64_t& value) {
  const std::string* t = attribute(element, name);
  if (!t) return false;
  const char* p = t->data();
  bool negative, overflow;
  std::uint64_t magnitude;
  if (!Velk::props::text::read_magnitude(p, p + t->size(), negative, magnitude, overflow) || overflow ||
      (negative && magnitude > (std::uint64_t{1} << 63)))
    conversion_error(*t);
  value = negative ? 0 - magnitude : magnitude;
  return true;
}

inline std::string location(const TiXmlElement* element) {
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


template <class T>
T required_attribute(const TiXmlElement& element, const char* name) {
  T value{};
  if (!read_attribute(element, name, value))
    throw Error(std::string("Attribute '") + name + "' does not exist");
  return value;
}

}  // namespace dom

namespace writer {

namespace xml = dom;
namespace text = Velk::props::text;

constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class T>
inline std::string scalar_text(const T& value) {
  char buffer[text::max_element_text];
  return std::string(buffer, text::write_element(buffer, value));
}

// The elements of an array in storage order, separated by single spaces.
template <class T>
inline std::string array_text(const OProparray<T>& array) {
  std::string out;
  const std::size_t n = array.size();
  out.reserve(n * (sizeof(T) <= 2 ? 4 : 12));
  char buffer[text::max_element_text];
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    if constexpr (std::is_same_v<T, bool>) {
      out += array[i] ? '1' : '0';
    } else {
      const char* end = text::write_element(buffer, array[i]);
      out.append(buffer, static_cast<std::size_t>(end - buffer));
    }
  }
  return out;
}

inline std::string size_text(const std::vector<std::size_t>& dims) {
  std::string out;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (k) out += ' ';
    out += std::to_string(dims[k]);
  }
  return out;
}

// A string as the element's text (UTF-8); its dimensions count wide characters.
inline void _s_do_string(TiXmlElement& element, const OPropstring& value,
                  std::vector<std::size_t>& dims) {
  xml::set_text(element, value.to_utf8());
  dims = OProparrayBase::val2size(value.size(), npos, npos, npos);
}

// Builds the element tree. The elements of the nodes being walked stay on `elements`,
// from the top node's down to the current one; a finished element moves into its
// parent's children.
class OPropXmlExport : public OPropVisitor {
 public:
  using OPropVisitor::visit;
  using OPropVisitor::visit_exit;

  int visit(const OProp& node) override;
  bool visit_exit(const OProp& node) override;
  bool visit_exit(const OPropstring& value) override;

  std::vector<std::unique_ptr<TiXmlElement>> elements;
};

inline int OPropXmlExport::visit(const OProp& node) {
  auto element = std::make_unique<TiXmlElement>(Velk::props::xml::default_element_name);
  if (stack.empty()) {
    element->SetAttribute("idx", "1");
  } else {
    const StackEntry& entry = stack.back();
    const std::size_t i = entry.index == npos ? 0 : entry.index;
    element->SetAttribute("idx", std::to_string(i + 1));
    element->SetValue(entry.name.empty() ? std::string("item") : entry.name);
  }

  int code = node.get_id();
  const bool is_array = code < 0;
  std::vector<std::size_t> dims{1, 1};
  // Set for arrays: the user bits as written.
  bool has_userbits = false;
  std::uint64_t userbits = 0;
  auto take_array = [&](const OProparrayBase& array, std::uint64_t extra_bits) {
    dims = array.get_size(true);
    has_userbits = true;
    userbits = array.userbits | extra_bits;
  };

  switch (code & 0x7fffffff) {
    case velk_dt_none:
      if (node.has_content()) throw std::runtime_error("Type unknown or incompatible with xml export.");
      dims = {0, 0};
      element->SetAttribute("isempty", "1");
      code = velk_dt_cell;
      break;
    case velk_dt_empty:
      if (is_array) throw std::runtime_error("Type unknown or incompatible with xml export.");
      node.get<velk_EMPTY>();
      xml::set_text(*element, std::string());
      break;
    case velk_dt_char:
      if (!is_array) {
        _s_do_string(*element, node.get<OPropstring>(), dims);
      } else {
        // String arrays travel as cells marked by bit 0 of their user bits. The mark is
        // added to the text only: the tree, which may be shared, stays as it is.
        take_array(node.get<OProparray<OPropstring>>(), 1);
        code = velk_dt_cell;
      }
      break;
    case velk_dt_cell:
      if (!is_array) {
        node.get<OProp>();
        element->SetAttribute("isnoarr", "1");
      } else {
        take_array(node.get<OProparray<OProp>>(), 0);
      }
      break;
    case velk_dt_struct:
      if (!is_array)
        node.get<OPropstruct>();
      else
        take_array(node.get<OProparray<OPropstruct>>(), 0);
      break;
    default: {
      const bool known = Velk::props::dispatch_element(
          code & 0x7fffffff,
          [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_same_v<T, OPropstring> || std::is_same_v<T, OPropstruct> ||
                          std::is_same_v<T, OProp>) {
              return false;  // handled above
            } else {
              if (!is_array) {
                xml::set_text(*element, scalar_text(node.get<T>()));
                return true;
              }
              const auto& array = node.get<OProparray<T>>();
              xml::set_text(*element, array_text(array));
              take_array(array, 0);
              // A single element would otherwise read back as a scalar.
              if (OProparrayBase::size(dims) == 1) element->SetAttribute("isarr", "1");
              return true;
            }
          },
          [] { return false; });
      if (!known) throw std::runtime_error("Type unknown or incompatible with xml export.");
      break;
    }
  }

  if (has_userbits) element->SetAttribute("userbits", std::to_string(userbits));
  element->SetAttribute("type", velk_dt_get_name(code));
  element->SetAttribute("size", size_text(dims));
  elements.push_back(std::move(element));
  return 1;
}

inline bool OPropXmlExport::visit_exit(const OProp&) {
  if (elements.size() > 1) {
    std::unique_ptr<TiXmlElement> child = std::move(elements.back());
    elements.pop_back();
    elements.back()->LinkEndChild(child.release());
  }
  return true;
}

inline bool OPropXmlExport::visit_exit(const OPropstring& value) {
  auto item = std::make_unique<TiXmlElement>("item");
  std::vector<std::size_t> dims;
  _s_do_string(*item, value, dims);
  item->SetAttribute("idx", std::to_string(string_index));
  item->SetAttribute("type", velk_dt_get_name(velk_dt_char));
  item->SetAttribute("size", size_text(dims));
  elements.back()->LinkEndChild(item.release());
  return true;
}

}  // namespace writer

// The text velk_export_xml wrote.
inline std::string export_xml(const OProp& tree, int flags) {
  using namespace writer;
  OPropXmlExport exporter;
  exporter.run(tree);
  if (exporter.elements.size() != 1) throw std::runtime_error("Internal error.");
  std::unique_ptr<TiXmlElement> top = std::move(exporter.elements.front());

  const int form = flags & 0xffff & ~velk_xml_unwrapped;
  const bool unwrapped = (flags & velk_xml_unwrapped) != 0;
  if (form == velk_xml_text) return xml::required_text(*top);

  TiXmlDocument document;
  if (form == velk_xml_root) {
    top->SetValue("root");
    if (!unwrapped) top->SetAttribute("oprop_version", "1");
    document.LinkEndChild(top.release());
  } else if (form == velk_xml_document && !unwrapped) {
    document.LinkEndChild(new TiXmlDeclaration("1.0", "", "yes"));
    auto* lvdata = new TiXmlElement("LVData");
    document.LinkEndChild(lvdata);
    auto* version = new TiXmlElement("Version");
    xml::set_text(*version, "8.2.1");
    lvdata->LinkEndChild(version);
    lvdata->LinkEndChild(top.release());
  } else if (form == velk_xml_document) {
    document.LinkEndChild(top.release());
  }
  return xml::print(document);
}

namespace reader {

namespace xml = dom;
namespace text = Velk::props::text;
using Velk::props::Member_Index;

inline const char* const k_invalid_struct_array = "Invalid struct array.";
constexpr std::size_t k_memberless_structs = std::size_t{1} << 16;

// Reads one value element into a property. `current` names the element whose reading
// began last, the place of an error.
class OPropXmlParser {
 public:
  // `text_size`: the length of the text read, which bounds what a "size" may ask for.
  explicit OPropXmlParser(std::size_t text_size) : text_size_(text_size) {}

  // `depth`: the level of `target` in the tree being built (the top value is level 1).
  void import_xml(const TiXmlElement& element, OProp& target, std::size_t depth);

  const TiXmlElement* current = nullptr;

 private:
  void import_complex(const TiXmlElement& element, OProp& target, std::size_t depth);
  static std::vector<std::size_t> getsize(const TiXmlElement& element);

  // The array readers take the element's dimensions as getsize() gave them.
  using Dims = std::vector<std::size_t>;
  static void read_string(const TiXmlElement& element, OPropstring& target);
  void read_struct(const TiXmlElement& element, OPropstruct& target, std::size_t depth);
  static void read_string_array(const TiXmlElement& element, const Dims& dims, OProp& target);
  void read_cell_array(const TiXmlElement& element, const Dims& dims, OProp& target,
                       std::size_t depth);
  void read_struct_array(const TiXmlElement& element, const Dims& dims, OProp& target,
                         std::size_t depth);
  template <class T>
  static void read_value_array(const TiXmlElement& element, const Dims& dims, OProp& target);
  template <class T>
  static void read_scalar(const TiXmlElement& element, OProp& target);

  std::size_t text_size_;
};

// Reads the items of a list separated by spaces (array elements, dimensions): `read(p,
// end)` reads one item at `p`. Reading stops at an item that cannot be read, at the end
// of the text, or after an item that no space follows.
template <class Read>
inline void read_items(const std::string& list, Read read) {
  const char* p = list.data();
  const char* const end = p + list.size();
  while (read(p, end)) {
    if (p == end || *p != ' ') break;
    while (p != end && *p == ' ') ++p;
  }
}

inline std::vector<std::size_t> OPropXmlParser::getsize(const TiXmlElement& element) {
  const std::string* size = xml::attribute(element, "size");
  if (!size || size->empty()) return {1, 1};
  std::vector<std::size_t> dims;
  read_items(*size, [&](const char*& p, const char* end) {
    unsigned long d;
    if (!text::read_integer(p, end, d)) return false;
    dims.push_back(d);
    return true;
  });
  return dims;
}

inline void OPropXmlParser::read_string(const TiXmlElement& element, OPropstring& target) {
  // The value of the first child node of whatever kind.
  const TiXmlNode* child = element.FirstChild();
  target.from_utf8(child ? child->ValueStr() : std::string());
}

template <class T>
inline void OPropXmlParser::read_scalar(const TiXmlElement& element, OProp& target) {
  const std::string& t = xml::required_text(element);
  T& value = target.set<T>();
  text::read_scalar(t, value);
}

template <class T>
inline void OPropXmlParser::read_value_array(const TiXmlElement& element, const Dims& dims,
                                      OProp& target) {
  OProparray<T>& array = target.set_arr<T>(0);
  if (const std::string* t = xml::text(element)) {
    read_items(*t, [&](const char*& p, const char* end) {
      T v{};
      if (!text::read_element(p, end, v)) return false;
      array.push_back(v);
      return true;
    });
  }
  array.set_size(dims, OProparrayBase::reshape_checked);
}

inline void OPropXmlParser::read_struct(const TiXmlElement& element, OPropstruct& target,
                                 std::size_t depth) {
  Member_Index members(target);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    std::size_t levels;
    OProp& member = members.get(child->ValueStr(), levels);
    import_xml(*child, member, depth + levels);
  }
}

inline void OPropXmlParser::read_string_array(const TiXmlElement& element, const Dims& dims,
                                       OProp& target) {
  OProparray<OPropstring>& array = target.set_arr<OPropstring>(0);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement())
    read_string(*child, array.emplace_back());
  array.set_size(dims, OProparrayBase::reshape_checked);
}

inline void OPropXmlParser::read_cell_array(const TiXmlElement& element, const Dims& dims,
                                     OProp& target, std::size_t depth) {
  OProparray<OProp>& array = target.set_arr<OProp>(0);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement())
    import_xml(*child, array.emplace_back(), depth + 1);
  array.set_size(dims, OProparrayBase::reshape_checked);
}

inline void OPropXmlParser::read_struct_array(const TiXmlElement& element, const Dims& dims,
                                       OProp& target, std::size_t depth) {
  OProparray<OPropstruct>& array = target.set_arr<OPropstruct>(0);
  const std::size_t n = OProparrayBase::size(dims);
  if (n != 0) {
    std::size_t c = 0;
    for (const TiXmlElement* child = element.FirstChildElement(); child;
         child = child->NextSiblingElement())
      ++c;
    // Structures without members are backed by no text at all: no more of them are made
    // than the text has bytes, or than a small fixed number for short texts.
    if (c % n != 0 || (c == 0 && n > std::max(text_size_, k_memberless_structs)))
      throw std::runtime_error(k_invalid_struct_array);
    const std::size_t m = c / n;
    // No reallocation while the structures are filled: the index of the first one
    // refers into the array.
    array.reserve(array.size() + n);
    std::optional<Member_Index> first_members;
    const TiXmlElement* child = element.FirstChildElement();
    for (std::size_t k = 1; k <= n; ++k) {
      Member_Index members(array.emplace_back());
      for (std::size_t j = 0; j < m; ++j, child = child->NextSiblingElement()) {
        const int idx = xml::required_attribute<int>(*child, "idx");
        if (idx < 1 || static_cast<std::size_t>(idx) != k)
          throw std::runtime_error(k_invalid_struct_array);
        const std::string& name = child->ValueStr();
        if (k >= 2 && !first_members->contains(name))
          throw std::runtime_error(k_invalid_struct_array);
        std::size_t levels;
        OProp& member = members.get(name, levels);
        import_xml(*child, member, depth + levels);
      }
      // Every structure ends with the members of the first (a repeated name makes one
      // member of two), or the writer could not write the array back readably.
      if (k >= 2 && array.back().size() != array[array.size() - k].size())
        throw std::runtime_error(k_invalid_struct_array);
      if (k == 1) first_members.emplace(std::move(members));
    }
  }
  array.set_size(dims, OProparrayBase::reshape_checked);
}

inline void OPropXmlParser::import_complex(const TiXmlElement& element, OProp& target,
                                    std::size_t depth) {
  const TiXmlElement* re = element.FirstChildElement();
  const TiXmlElement* im = re ? re->NextSiblingElement() : nullptr;
  if (!im) throw std::runtime_error("Malformed 'complex' element.");
  OProp real, imag;
  import_xml(*re, real, depth + 1);
  import_xml(*im, imag, depth + 1);
  if (!real.has_content() && !imag.has_content())
    throw std::runtime_error("Invalid type in 'complex' element.");
  const int code = real.get_id();
  if (!real.has_content() || !imag.has_content() || code != imag.get_id())
    throw std::runtime_error("Real and imaginary part have different types in 'complex' element.");

  auto combine = [&](auto tag) {
    using F = typename decltype(tag)::type;
    if (code > 0) {
      target = OProp(std::complex<F>(real.get<F>(), imag.get<F>()));
      return;
    }
    const auto& r = real.get<OProparray<F>>();
    const auto& i = imag.get<OProparray<F>>();
    if (r.size() != i.size()) throw std::runtime_error("Malformed 'complex' element.");
    OProparray<std::complex<F>> result;
    result.reserve(r.size());
    for (std::size_t k = 0; k < r.size(); ++k) result.emplace_back(r[k], i[k]);
    result.set_size(r.get_size(true), OProparrayBase::reshape_checked);
    target = OProp(std::move(result));
  };
  switch (code & 0x7fffffff) {
    case velk_dt_single: combine(Velk::props::type_tag<float>{}); break;
    case velk_dt_double: combine(Velk::props::type_tag<double>{}); break;
    default: throw std::runtime_error("Invalid type in 'complex' element.");
  }
}

inline void OPropXmlParser::import_xml(const TiXmlElement& element, OProp& target, std::size_t depth) {
  current = &element;
  if (depth > Velk::props::max_tree_depth)
    throw std::runtime_error(
        fmt::format("Property tree nested deeper than {} levels.", Velk::props::max_tree_depth));

  const std::string* type_attribute = xml::attribute(element, "type");
  const std::string type = type_attribute ? *type_attribute : std::string();
  const std::vector<std::size_t> dims = getsize(element);
  if (type == "complex") {
    import_complex(element, target, depth);
    return;
  }
  std::uint64_t userbits = 0;
  xml::read_attribute(element, "userbits", userbits);
  const int code = velk_dt_from_name(type.c_str());
  if (code == 0) throw std::runtime_error(
      fmt::format("Unknown type '{}' in xml string.", Velk::escape_controls(type)));
  // "size" 1 1 is a scalar unless "isarr" says otherwise.
  const bool is_array =
      !(dims.size() == 2 && dims[0] == 1 && dims[1] == 1) || xml::attribute(element, "isarr");

  switch (code) {
    case velk_dt_char:
      read_string(element, target.set<OPropstring>());
      return;
    case velk_dt_cell: {
      if (xml::attribute(element, "isnoarr")) {
        OProp& held = target.set<OProp>();
        import_xml(xml::first_child_element(element), held, depth + 1);
        return;
      }
      bool isempty = false;
      xml::read_attribute(element, "isempty", isempty);
      if (isempty) {
        const OProp nothing;
        target = nothing;  // also drops the observer
        return;
      }
      int ischar = 0;
      xml::read_attribute(element, "ischar", ischar);
      if (ischar != 0) userbits = 1;
      if (userbits & 1)
        read_string_array(element, dims, target);
      else
        read_cell_array(element, dims, target, depth);
      break;
    }
    case velk_dt_struct:
      if (is_array)
        read_struct_array(element, dims, target, depth);
      else
        read_struct(element, target.set<OPropstruct>(), depth);
      break;
    default: {
      const bool read = Velk::props::dispatch_element(
          code,
          [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_same_v<T, OPropstring> || std::is_same_v<T, OPropstruct> ||
                          std::is_same_v<T, OProp>) {
              return false;
            } else {
              if (is_array)
                read_value_array<T>(element, dims, target);
              else
                read_scalar<T>(element, target);
              return true;
            }
          },
          [] { return false; });
      // A type without a reader ("empty" among them) leaves a scalar as it was.
      if (!read && !is_array) return;
      break;
    }
  }
  if (is_array || code == velk_dt_cell) target.get_arr(true)->userbits = userbits;
}

}  // namespace reader

// The tree (or the error) velk_import_xml gave.
inline OProp import_xml(const std::string& text, int flags) {
  using namespace reader;
  const std::unique_ptr<TiXmlDocument> document = xml::parse(text);
  const int expected = flags & 0xffff;
  const TiXmlElement& top = xml::first_child_element(*document);

  int recognised = 0;
  const TiXmlElement* value = &top;
  int version = 0;
  const std::string* tb_version = nullptr;
  if (xml::read_attribute(top, "oprop_version", version) && version > 0) {
    if (version > 1) throw std::runtime_error("Xml input of newer version than library.");
    recognised = velk_xml_root;
  } else if ((tb_version = xml::attribute(top, "xml_tb_version")) && !tb_version->empty()) {
    recognised = velk_xml_root;
  } else if (top.ValueStr() == "LVData") {
    const TiXmlElement& first = xml::first_child_element(top);
    if (first.ValueStr() == "Version") {
      xml::required_text(first);
      value = &xml::next_sibling_element(first);
      recognised = velk_xml_document;
    } else {
      value = &first;
    }
  }
  if (recognised == 0 && expected == 0) throw std::runtime_error("Could not determine xml format.");
  if (recognised != 0 && expected != 0 && expected != recognised)
    throw std::runtime_error("Specified format does not match the xml string.");

  OProp result;
  OPropXmlParser parser(text.size());
  try {
    parser.import_xml(*value, result, 1);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("{}\nLocation:\n{}", e.what(), xml::location(parser.current)));
  }
  return result;
}

}  // namespace prop_xml_oracle

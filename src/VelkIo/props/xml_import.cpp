// The property XML reader: the text is parsed into a flat node list (xml_parser.hpp), then
// OPropXmlParser walks the value elements with an explicit stack of the containers being
// filled, so neither the parse nor the walk recurses.
#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/number_text.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"

namespace {

namespace xml = Velk::props::xml;
namespace text = Velk::props::text;
using Velk::props::Member_Index;
using xml::Node;

const char* const k_invalid_struct_array = "Invalid struct array.";
constexpr std::size_t k_memberless_structs = std::size_t{1} << 16;

using Dims = std::vector<std::size_t>;

// Reads the items of a list separated by spaces (array elements, dimensions): `read(p,
// end)` reads one item at `p`. Reading stops at an item that cannot be read, at the end
// of the text, or after an item that no space follows.
template <class Read>
void read_items(std::string_view list, Read read) {
  const char* p = list.data();
  const char* const end = p + list.size();
  while (read(p, end)) {
    if (p == end || *p != ' ') break;
    while (p != end && *p == ' ') ++p;
  }
}

// Reads value elements into a property tree. `current` names the element whose reading
// began last, the place of an error.
class OPropXmlParser {
 public:
  // `text_size`: the length of the text read, which bounds what a "size" may ask for.
  OPropXmlParser(const xml::Document& document, std::size_t text_size)
      : doc_(document), text_size_(text_size) {}

  // Reads the value element `element` into `target`, the top value (level 1).
  void import_xml(const Node& element, OProp& target);

  const Node* current = nullptr;

 private:
  // A container whose parts are being read: the element, its target and where the walk
  // stands among its child elements.
  struct Frame {
    enum Kind { structure, cells, structures, complex };
    Frame(Kind k, const Node* e, OProp* t, std::size_t d, const Node* c)
        : kind(k), element(e), target(t), depth(d), child(c) {}
    Kind kind;
    const Node* element;
    OProp* target;
    std::size_t depth;                   // the level of `target`
    const Node* child;                   // the next child element
    Dims dims;                           // cells, structures
    std::uint64_t userbits = 0;          // cells, structures
    std::optional<Member_Index> members; // structure: its members; structures: those of
                                         // the structure being filled
    std::optional<Member_Index> first;   // structures: those of the first structure
    std::size_t k = 0, j = 0, m = 0, n = 0;  // structures: structure k (from 1), member j of m
    OProparray<OProp>* cell_array = nullptr;          // cells: the array being filled
    OProparray<OPropstruct>* struct_array = nullptr;  // structures: the array being filled
    OProp real, imag;                    // complex
  };

  // Begins reading `element` into `target`: values without parts are read at once,
  // containers push a frame.
  void begin(const Node* element, OProp* target, std::size_t depth);
  // Reads the next part of the innermost container, or finishes it.
  void step(Frame& frame);
  void finish_complex(Frame& frame);

  Dims getsize(const Node& element) const;
  std::string_view attribute_or_empty(const Node& element, std::string_view name) const {
    const std::string_view* a = doc_.attribute(element, name);
    return a ? *a : std::string_view();
  }
  void read_string(const Node& element, OPropstring& target) const;
  template <class T>
  void read_value_array(const Node& element, const Dims& dims, OProp& target) const;
  template <class T>
  void read_scalar(const Node& element, OProp& target) const;

  const xml::Document& doc_;
  std::size_t text_size_;
  std::deque<Frame> frames_;  // stable addresses: parts are read into frames below
};

Dims OPropXmlParser::getsize(const Node& element) const {
  const std::string_view size = attribute_or_empty(element, "size");
  if (size.empty()) return {1, 1};
  Dims dims;
  read_items(size, [&](const char*& p, const char* end) {
    unsigned long d;
    if (!text::read_integer(p, end, d)) return false;
    dims.push_back(d);
    return true;
  });
  return dims;
}

void OPropXmlParser::read_string(const Node& element, OPropstring& target) const {
  // The value of the first child node of whatever kind.
  const Node* child = doc_.first_child(element);
  target.from_utf8(child ? std::string(child->value) : std::string());
}

template <class T>
void OPropXmlParser::read_scalar(const Node& element, OProp& target) const {
  const std::string_view t = doc_.required_text(element);
  T& value = target.set<T>();
  text::read_scalar(t, value);
}

template <class T>
void OPropXmlParser::read_value_array(const Node& element, const Dims& dims,
                                      OProp& target) const {
  OProparray<T>& array = target.set_arr<T>(0);
  if (const std::string_view* t = doc_.text(element)) {
    read_items(*t, [&](const char*& p, const char* end) {
      T v{};
      if (!text::read_element(p, end, v)) return false;
      array.push_back(v);
      return true;
    });
  }
  array.set_size(dims, OProparrayBase::reshape_checked);
}

void OPropXmlParser::begin(const Node* element, OProp* target, std::size_t depth) {
  // A cell holding one value continues with that value here.
  for (;;) {
    current = element;
    if (depth > Velk::props::max_tree_depth)
      throw std::runtime_error(
          fmt::format("Property tree nested deeper than {} levels.", Velk::props::max_tree_depth));

    const std::string type(attribute_or_empty(*element, "type"));
    Dims dims = getsize(*element);
    if (type == "complex") {
      const Node* re = doc_.first_child_element(*element);
      const Node* im = re ? doc_.next_sibling_element(*re) : nullptr;
      if (!im) throw std::runtime_error("Malformed 'complex' element.");
      frames_.emplace_back(Frame::complex, element, target, depth, re);
      return;
    }
    std::uint64_t userbits = 0;
    xml::read_attribute(doc_, *element, "userbits", userbits);
    const int code = velk_dt_from_name(type.c_str());
    if (code == 0)
      throw std::runtime_error(
          fmt::format("Unknown type '{}' in xml string.", Velk::escape_controls(type)));
    // "size" 1 1 is a scalar unless "isarr" says otherwise.
    const bool is_array = !(dims.size() == 2 && dims[0] == 1 && dims[1] == 1) ||
                          doc_.attribute(*element, "isarr");

    switch (code) {
      case velk_dt_char:
        read_string(*element, target->set<OPropstring>());
        return;
      case velk_dt_cell: {
        if (doc_.attribute(*element, "isnoarr")) {
          OProp& held = target->set<OProp>();
          element = &doc_.required_first_child_element(*element);
          target = &held;
          ++depth;
          continue;
        }
        bool isempty = false;
        xml::read_attribute(doc_, *element, "isempty", isempty);
        if (isempty) {
          const OProp nothing;
          *target = nothing;  // also drops the observer
          return;
        }
        int ischar = 0;
        xml::read_attribute(doc_, *element, "ischar", ischar);
        if (ischar != 0) userbits = 1;
        if (userbits & 1) {
          OProparray<OPropstring>& array = target->set_arr<OPropstring>(0);
          for (const Node* child = doc_.first_child_element(*element); child;
               child = doc_.next_sibling_element(*child))
            read_string(*child, array.emplace_back());
          array.set_size(dims, OProparrayBase::reshape_checked);
          target->get_arr(true)->userbits = userbits;
          return;
        }
        OProparray<OProp>& array = target->set_arr<OProp>(0);
        Frame& f = frames_.emplace_back(Frame::cells, element, target, depth, doc_.first_child_element(*element));
        f.cell_array = &array;
        f.dims = std::move(dims);
        f.userbits = userbits;
        return;
      }
      case velk_dt_struct: {
        if (!is_array) {
          Frame& f = frames_.emplace_back(Frame::structure, element, target, depth,
                                                doc_.first_child_element(*element));
          f.members.emplace(target->set<OPropstruct>());
          return;
        }
        OProparray<OPropstruct>& array = target->set_arr<OPropstruct>(0);
        const std::size_t n = OProparrayBase::size(dims);
        if (n == 0) {
          array.set_size(dims, OProparrayBase::reshape_checked);
          target->get_arr(true)->userbits = userbits;
          return;
        }
        std::size_t c = 0;
        for (const Node* child = doc_.first_child_element(*element); child;
             child = doc_.next_sibling_element(*child))
          ++c;
        // Structures without members are backed by no text at all: no more of them are
        // made than the text has bytes, or than a small fixed number for short texts.
        if (c % n != 0 || (c == 0 && n > std::max(text_size_, k_memberless_structs)))
          throw std::runtime_error(k_invalid_struct_array);
        // No reallocation while the structures are filled: the index of the first one
        // refers into the array.
        array.reserve(array.size() + n);
        Frame& f = frames_.emplace_back(Frame::structures, element, target, depth,
                                              doc_.first_child_element(*element));
        f.struct_array = &array;
        f.dims = std::move(dims);
        f.userbits = userbits;
        f.n = n;
        f.m = c / n;
        f.k = 0;
        f.j = f.m;  // the first step begins structure 1
        return;
      }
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
                  read_value_array<T>(*element, dims, *target);
                else
                  read_scalar<T>(*element, *target);
                return true;
              }
            },
            [] { return false; });
        // A type without a reader ("empty" among them) leaves a scalar as it was.
        if (!read && !is_array) return;
        if (is_array) target->get_arr(true)->userbits = userbits;
        return;
      }
    }
  }
}

void OPropXmlParser::step(Frame& f) {
  switch (f.kind) {
    case Frame::structure:
      if (const Node* child = f.child) {
        f.child = doc_.next_sibling_element(*child);
        std::size_t levels;
        OProp& member = f.members->get(std::string(child->value), levels);
        begin(child, &member, f.depth + levels);
        return;
      }
      break;
    case Frame::cells:
      if (const Node* child = f.child) {
        f.child = doc_.next_sibling_element(*child);
        OProp& cell = f.cell_array->emplace_back();
        begin(child, &cell, f.depth + 1);
        return;
      } else {
        f.cell_array->set_size(f.dims, OProparrayBase::reshape_checked);
        f.cell_array->userbits = f.userbits;
      }
      break;
    case Frame::structures: {
      OProparray<OPropstruct>& array = *f.struct_array;
      // Past the members of structure k: the next structure begins.
      while (f.j == f.m) {
        if (f.k == 1) f.first.emplace(std::move(*f.members));
        // Every structure ends with the members of the first (a repeated name makes one
        // member of two), or the writer could not write the array back readably.
        if (f.k >= 2 && array.back().size() != array[array.size() - f.k].size())
          throw std::runtime_error(k_invalid_struct_array);
        if (f.k == f.n) {
          array.set_size(f.dims, OProparrayBase::reshape_checked);
          array.userbits = f.userbits;
          frames_.pop_back();
          return;
        }
        ++f.k;
        f.j = 0;
        f.members.emplace(array.emplace_back());
      }
      const Node* child = f.child;
      f.child = doc_.next_sibling_element(*child);
      ++f.j;
      int idx = 0;
      if (!xml::read_attribute(doc_, *child, "idx", idx))
        throw xml::Error("Attribute 'idx' does not exist");
      if (idx < 1 || static_cast<std::size_t>(idx) != f.k)
        throw std::runtime_error(k_invalid_struct_array);
      const std::string name(child->value);
      if (f.k >= 2 && !f.first->contains(name)) throw std::runtime_error(k_invalid_struct_array);
      std::size_t levels;
      OProp& member = f.members->get(name, levels);
      begin(child, &member, f.depth + levels);
      return;
    }
    case Frame::complex:
      // child: the real part, then the imaginary part.
      if (f.j < 2) {
        const Node* part = f.child;
        if (f.j == 0) f.child = doc_.next_sibling_element(*part);
        OProp& into = f.j == 0 ? f.real : f.imag;
        ++f.j;
        begin(part, &into, f.depth + 1);
        return;
      }
      finish_complex(f);
      break;
  }
  frames_.pop_back();
}

void OPropXmlParser::finish_complex(Frame& f) {
  const OProp& real = f.real;
  const OProp& imag = f.imag;
  if (!real.has_content() && !imag.has_content())
    throw std::runtime_error("Invalid type in 'complex' element.");
  const int code = real.get_id();
  if (!real.has_content() || !imag.has_content() || code != imag.get_id())
    throw std::runtime_error("Real and imaginary part have different types in 'complex' element.");

  auto combine = [&](auto tag) {
    using F = typename decltype(tag)::type;
    if (code > 0) {
      *f.target = OProp(std::complex<F>(real.get<F>(), imag.get<F>()));
      return;
    }
    const auto& r = real.get<OProparray<F>>();
    const auto& i = imag.get<OProparray<F>>();
    if (r.size() != i.size()) throw std::runtime_error("Malformed 'complex' element.");
    OProparray<std::complex<F>> result;
    result.reserve(r.size());
    for (std::size_t k = 0; k < r.size(); ++k) result.emplace_back(r[k], i[k]);
    result.set_size(r.get_size(true), OProparrayBase::reshape_checked);
    *f.target = OProp(std::move(result));
  };
  switch (code & 0x7fffffff) {
    case velk_dt_single: combine(Velk::props::type_tag<float>{}); break;
    case velk_dt_double: combine(Velk::props::type_tag<double>{}); break;
    default: throw std::runtime_error("Invalid type in 'complex' element.");
  }
}

void OPropXmlParser::import_xml(const Node& element, OProp& target) {
  begin(&element, &target, 1);
  while (!frames_.empty()) step(frames_.back());
}

}  // namespace

OProp velk_import_xml(const std::string& text, int flags) {
  const xml::Document document(text);
  const int expected = flags & 0xffff;
  const Node& top = document.root_element();

  int recognised = 0;
  const Node* value = &top;
  int version = 0;
  const std::string_view* tb_version = nullptr;
  if (xml::read_attribute(document, top, "oprop_version", version) && version > 0) {
    if (version > 1) throw std::runtime_error("Xml input of newer version than library.");
    recognised = velk_xml_root;
  } else if ((tb_version = document.attribute(top, "xml_tb_version")) && !tb_version->empty()) {
    recognised = velk_xml_root;
  } else if (top.value == "LVData") {
    const Node& first = document.required_first_child_element(top);
    if (first.value == "Version") {
      document.required_text(first);
      value = &document.required_next_sibling_element(first);
      recognised = velk_xml_document;
    } else {
      value = &first;
    }
  }
  if (recognised == 0 && expected == 0) throw std::runtime_error("Could not determine xml format.");
  if (recognised != 0 && expected != 0 && expected != recognised)
    throw std::runtime_error("Specified format does not match the xml string.");

  OProp result;
  OPropXmlParser parser(document, text.size());
  try {
    parser.import_xml(*value, result);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("{}\nLocation:\n{}", e.what(), document.location(parser.current)));
  }
  return result;
}

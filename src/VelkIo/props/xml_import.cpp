// The property XML reader: TinyXML parses the text, OPropXmlParser walks the elements.
#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/number_text.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_dom.hpp"

namespace {

namespace xml = Velk::props::xml;
namespace text = Velk::props::text;
using Velk::props::Member_Index;

const char* const k_invalid_struct_array = "Invalid struct array.";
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
void read_items(const std::string& list, Read read) {
  const char* p = list.data();
  const char* const end = p + list.size();
  while (read(p, end)) {
    if (p == end || *p != ' ') break;
    while (p != end && *p == ' ') ++p;
  }
}

std::vector<std::size_t> OPropXmlParser::getsize(const TiXmlElement& element) {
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

void OPropXmlParser::read_string(const TiXmlElement& element, OPropstring& target) {
  // The value of the first child node of whatever kind.
  const TiXmlNode* child = element.FirstChild();
  target.from_utf8(child ? child->ValueStr() : std::string());
}

template <class T>
void OPropXmlParser::read_scalar(const TiXmlElement& element, OProp& target) {
  const std::string& t = xml::required_text(element);
  T& value = target.set<T>();
  const char* p = t.data();
  const char* const end = p + t.size();
  T v{};
  if constexpr (std::is_floating_point_v<T>) {
    value = text::read_real(p, end, v) ? v : T();
  } else if constexpr (std::is_same_v<T, bool>) {
    // As stream extraction into a bool: 0 false, 1 true, other numbers true, text without
    // a number false, blank text leaves the value alone.
    if (text::skip_space(p, end) == end) return;
    bool negative, overflow;
    std::uint64_t magnitude;
    if (!text::read_magnitude(p, end, negative, magnitude, overflow))
      value = false;
    else
      value = overflow || magnitude != 0;
  } else if constexpr (sizeof(T) == 1 || !std::is_arithmetic_v<T>) {
    // 8-bit integers and complex values stay as they are when nothing can be read.
    if (text::read_element(p, end, v)) value = v;
  } else {
    value = text::read_integer(p, end, v) ? v : T();
  }
}

template <class T>
void OPropXmlParser::read_value_array(const TiXmlElement& element, const Dims& dims,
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

void OPropXmlParser::read_struct(const TiXmlElement& element, OPropstruct& target,
                                 std::size_t depth) {
  Member_Index members(target);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    std::size_t levels;
    OProp& member = members.get(child->ValueStr(), levels);
    import_xml(*child, member, depth + levels);
  }
}

void OPropXmlParser::read_string_array(const TiXmlElement& element, const Dims& dims,
                                       OProp& target) {
  OProparray<OPropstring>& array = target.set_arr<OPropstring>(0);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement())
    read_string(*child, array.emplace_back());
  array.set_size(dims, OProparrayBase::reshape_checked);
}

void OPropXmlParser::read_cell_array(const TiXmlElement& element, const Dims& dims,
                                     OProp& target, std::size_t depth) {
  OProparray<OProp>& array = target.set_arr<OProp>(0);
  for (const TiXmlElement* child = element.FirstChildElement(); child;
       child = child->NextSiblingElement())
    import_xml(*child, array.emplace_back(), depth + 1);
  array.set_size(dims, OProparrayBase::reshape_checked);
}

void OPropXmlParser::read_struct_array(const TiXmlElement& element, const Dims& dims,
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
      if (k == 1) first_members.emplace(std::move(members));
    }
  }
  array.set_size(dims, OProparrayBase::reshape_checked);
}

void OPropXmlParser::import_complex(const TiXmlElement& element, OProp& target,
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

void OPropXmlParser::import_xml(const TiXmlElement& element, OProp& target, std::size_t depth) {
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
  if (code == 0) throw std::runtime_error(fmt::format("Unknown type '{}' in xml string.", type));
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

}  // namespace

OProp velk_import_xml(const std::string& text, int flags) {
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

// The property XML writer: a tree walk that builds one TinyXML element per node, then
// TinyXML's printer.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/number_text.hpp"
#include "VelkIo/props/visitor.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_dom.hpp"

namespace {

namespace xml = Velk::props::xml;
namespace text = Velk::props::text;

constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class T>
std::string scalar_text(const T& value) {
  char buffer[text::max_element_text];
  return std::string(buffer, text::write_element(buffer, value));
}

// The elements of an array in storage order, separated by single spaces.
template <class T>
std::string array_text(const OProparray<T>& array) {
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

std::string size_text(const std::vector<std::size_t>& dims) {
  std::string out;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (k) out += ' ';
    out += std::to_string(dims[k]);
  }
  return out;
}

// A string as the element's text (UTF-8); its dimensions count wide characters.
void _s_do_string(TiXmlElement& element, const OPropstring& value,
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

int OPropXmlExport::visit(const OProp& node) {
  auto element = std::make_unique<TiXmlElement>(xml::default_element_name);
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

bool OPropXmlExport::visit_exit(const OProp&) {
  if (elements.size() > 1) {
    std::unique_ptr<TiXmlElement> child = std::move(elements.back());
    elements.pop_back();
    elements.back()->LinkEndChild(child.release());
  }
  return true;
}

bool OPropXmlExport::visit_exit(const OPropstring& value) {
  auto item = std::make_unique<TiXmlElement>("item");
  std::vector<std::size_t> dims;
  _s_do_string(*item, value, dims);
  item->SetAttribute("idx", std::to_string(string_index));
  item->SetAttribute("type", velk_dt_get_name(velk_dt_char));
  item->SetAttribute("size", size_text(dims));
  elements.back()->LinkEndChild(item.release());
  return true;
}

}  // namespace

std::string velk_export_xml(const OProp& tree, int flags) {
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

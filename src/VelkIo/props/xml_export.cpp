// The property XML writer: one walk over the tree, with an explicit stack of open
// containers, that writes the text straight into the result. Each node's checks (its
// kind, its held type, its array dimensions) are made when the walk reaches it, in the
// order of the tree, so the first fault of a tree is the one reported, whatever form is
// asked for.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VelkIo/props/datatype_codes.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/number_text.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"

namespace {

using namespace std::string_view_literals;
namespace xml = Velk::props::xml;
namespace text = Velk::props::text;

using Velk::props::npos;
using Velk::props::k_cell_array;
using Velk::props::k_struct_array;
using Velk::props::k_string_array;

[[noreturn]] void unknown_type() {
  throw std::runtime_error("Type unknown or incompatible with xml export.");
}

// Collects the text in a block on the stack and appends it to the result a block at a
// time: most pieces are a few bytes long.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Sink& operator+=(char c) {
    if (w_ == end_) flush();
    *w_++ = c;
    return *this;
  }
  Sink& operator+=(std::string_view v) {
    append(v.data(), v.data() + v.size());
    return *this;
  }
  void append(const char* first, const char* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n > static_cast<std::size_t>(end_ - w_)) {
      flush();
      if (n > sizeof block_) {
        out_.append(first, last);
        return;
      }
    }
    std::memcpy(w_, first, n);
    w_ += n;
  }
  void append(std::size_t n, char c) {
    while (n > 0) {
      if (w_ == end_) flush();
      const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - w_));
      std::memset(w_, c, k);
      w_ += k;
      n -= k;
    }
  }
  // Room for n bytes (at most the block's size) at the returned position; commit() the end
  // of what was written there.
  char* room(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - w_)) flush();
    return w_;
  }
  void commit(char* end) { w_ = end; }
  void reserve(std::size_t n) { out_.reserve(out_.size() + (w_ - block_) + n); }
  void flush() {
    out_.append(block_, w_);
    w_ = block_;
  }

 private:
  std::string& out_;
  char block_[8192];
  char* w_ = block_;
  char* const end_ = block_ + sizeof block_;
};

// Appends `value` with the five markup characters as entity references and every byte
// below 0x20 as a hexadecimal character reference; all other bytes are copied.
void append_escaped(Sink& out, std::string_view value) {
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
    return t;
  }();
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !special[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    switch (*p) {
      case '&': out += "&amp;"sv; break;
      case '<': out += "&lt;"sv; break;
      case '>': out += "&gt;"sv; break;
      case '"': out += "&quot;"sv; break;
      case '\'': out += "&apos;"sv; break;
      default: {
        static constexpr char hex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(*p);
        const char reference[] = {'&', '#', 'x', hex[c >> 4], hex[c & 15], ';'};
        out.append(reference, reference + sizeof reference);
      }
    }
    ++p;
  }
}

void append_unsigned(Sink& out, std::uint64_t value) {
  char* w = out.room(text::max_element_text);
  out.commit(text::write_element(w, value));
}

// The longest text one element of T can have.
template <class T>
constexpr std::size_t element_text_size() {
  if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_floating_point_v<T>) return 24;
  else if constexpr (std::is_arithmetic_v<T>) return 20;
  else return 51;  // complex
}

// The elements of an array in storage order, separated by single spaces.
template <class T>
void append_elements(Sink& out, const OProparray<T>& array) {
  const std::size_t n = array.size();
  out.reserve(n * (element_text_size<T>() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    char* w = out.room(text::max_element_text + 1);
    if (i) *w++ = ' ';
    if constexpr (std::is_same_v<T, bool>)
      *w++ = array[i] ? '1' : '0';
    else
      w = text::write_element(w, array[i]);
    out.commit(w);
  }
}

// The name of a data-type code, looked up once per code.
std::string_view tag_type_name(int code) {
  static constexpr int codes[] = {velk_dt_uint8,  velk_dt_int8,   velk_dt_uint16,      velk_dt_int16,
                                  velk_dt_uint32, velk_dt_int32,  velk_dt_uint64,      velk_dt_int64,
                                  velk_dt_single, velk_dt_double, velk_dt_cplx_single, velk_dt_cplx_double,
                                  velk_dt_logical, velk_dt_char,  velk_dt_struct,      velk_dt_cell,
                                  velk_dt_empty};
  static const auto names = [] {
    std::array<std::string_view, std::size(codes)> n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = velk_dt_get_name(codes[i]);
    return n;
  }();
  for (std::size_t i = 0; i < std::size(codes); ++i)
    if (codes[i] == code) return names[i];
  return velk_dt_get_name(code);
}

// What the start tag of a node says, and what follows it.
struct Tag {
  const char* marker = nullptr;  // "isempty", "isnoarr", "isarr" or none
  bool has_userbits = false;
  std::uint64_t userbits = 0;
  int code = 0;                          // the code whose name is the "type"
  std::size_t size[2] = {1, 1};          // "size" of what is not an array
  std::vector<std::size_t> dims;         // "size" of an array
  bool has_text = false;                 // scalars, value arrays, strings, empty values
  bool is_array = false;
};

// The walk. Containers open a frame; their parts are written as the walk reaches them.
class Writer {
 public:
  // `emit`: write the text (forms 1 and 2) or only check every node (other forms).
  Writer(Sink& out, bool emit) : out_(out), emit_(emit) {}

  // Writes the tree with its top element named `top_name` at `depth`, with the attribute
  // oprop_version="1" when `versioned`. Returns whether the top node has a text; with
  // `raw_text`, that text is written unescaped instead of the element (form 3).
  bool run(const OProp& tree, std::string_view top_name, std::size_t depth, bool versioned,
           bool raw_text);

 private:
  struct Frame {
    const OProp* node;
    std::string_view name;
    int kind;              // the container's code
    std::size_t part = 0;  // next cell, string or member
    std::size_t item = 0;  // struct arrays: the structure being written
    bool has_children = false;
  };

  Tag describe(const OProp& node);
  void write_text(const OProp& node, const Tag& tag, bool escape);
  void start(const OProp& node, std::string_view name, std::size_t idx, bool versioned);
  void write_string_item(const OPropstring& value, std::size_t idx);
  void check_depth() const;
  void open_child();
  void close(const Frame& frame);
  void indent(std::size_t depth) { out_.append(4 * depth, ' '); }

  Sink& out_;
  const bool emit_;
  std::size_t base_depth_ = 0;
  std::vector<Frame> frames_;
  std::string utf8_;  // a string's UTF-8 text, reused
};

Tag Writer::describe(const OProp& node) {
  Tag tag;
  int code = node.get_id();
  const bool is_array = code < 0;
  auto take_array = [&](const OProparrayBase& array, std::uint64_t extra_bits) {
    tag.dims = array.get_size(true);
    tag.is_array = true;
    tag.has_userbits = true;
    tag.userbits = array.userbits | extra_bits;
  };
  switch (code & 0x7fffffff) {
    case velk_dt_none:
      if (node.has_content()) unknown_type();
      tag.size[0] = tag.size[1] = 0;
      tag.marker = "isempty";
      code = velk_dt_cell;
      break;
    case velk_dt_empty:
      if (is_array) unknown_type();
      node.get<velk_EMPTY>();
      tag.has_text = true;
      break;
    case velk_dt_char:
      if (!is_array) {
        // 1 by n, or 0 by 0 for the empty string.
        const std::size_t n = node.get<OPropstring>().size();
        tag.size[0] = n ? 1 : 0;
        tag.size[1] = n;
        tag.has_text = true;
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
        tag.marker = "isnoarr";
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
          [&](auto type) {
            using T = typename decltype(type)::type;
            if constexpr (std::is_same_v<T, OPropstring> || std::is_same_v<T, OPropstruct> ||
                          std::is_same_v<T, OProp>) {
              return false;  // handled above
            } else {
              if (!is_array) {
                node.get<T>();
              } else {
                take_array(node.get<OProparray<T>>(), 0);
                // A single element would otherwise read back as a scalar.
                if (OProparrayBase::size(tag.dims) == 1) tag.marker = "isarr";
              }
              return true;
            }
          },
          [] { return false; });
      if (!known) unknown_type();
      tag.has_text = true;
      break;
    }
  }
  tag.code = code;
  return tag;
}

// The text of a scalar, value array, string or empty value (already checked by
// describe()).
void Writer::write_text(const OProp& node, const Tag& tag, bool escape) {
  const int code = node.get_id();
  switch (code & 0x7fffffff) {
    case velk_dt_empty: return;
    case velk_dt_char:
      utf8_ = node.get<OPropstring>().to_utf8();
      if (escape)
        append_escaped(out_, utf8_);
      else
        out_ += std::string_view(utf8_);
      return;
    default:
      // Number texts hold nothing that needs escaping.
      Velk::props::dispatch_element(
          code & 0x7fffffff,
          [&](auto type) {
            using T = typename decltype(type)::type;
            if constexpr (!std::is_same_v<T, OPropstring> && !std::is_same_v<T, OPropstruct> &&
                          !std::is_same_v<T, OProp>) {
              if (code < 0) {
                append_elements(out_, node.get<OProparray<T>>());
              } else {
                out_.commit(text::write_element(out_.room(text::max_element_text), node.get<T>()));
              }
            }
          },
          [] {});
  }
}

// An element name as the printer writes it: up to a zero byte.
std::string_view printed(std::string_view name) {
  return name.substr(0, std::min(name.size(), std::strlen(name.data())));
}

// Text nested deeper than the reader accepts would only grow with the square of the depth
// (every line is indented by its depth): an element below max_depth open elements is refused.
void Writer::check_depth() const {
  if (emit_ && base_depth_ + frames_.size() >= xml::max_depth)
    throw std::runtime_error(fmt::format(
        "Property tree too deep for xml: elements nested deeper than {} levels.", xml::max_depth));
}

void Writer::start(const OProp& node, std::string_view name, std::size_t idx, bool versioned) {
  check_depth();
  const Tag tag = describe(node);
  const int kind = node.get_id();
  const bool container = !tag.has_text && node.has_content();
  if (emit_) {
    indent(base_depth_ + frames_.size());
    out_ += '<';
    out_ += name;
    out_ += " idx=\""sv;
    append_unsigned(out_, idx);
    out_ += '"';
    if (tag.marker) {
      out_ += ' ';
      out_ += std::string_view(tag.marker);
      out_ += "=\"1\""sv;
    }
    if (tag.has_userbits) {
      out_ += " userbits=\""sv;
      append_unsigned(out_, tag.userbits);
      out_ += '"';
    }
    out_ += " type=\""sv;
    out_ += tag_type_name(tag.code);
    out_ += "\" size=\""sv;
    if (tag.is_array) {
      for (std::size_t k = 0; k < tag.dims.size(); ++k) {
        if (k) out_ += ' ';
        append_unsigned(out_, tag.dims[k]);
      }
    } else {
      append_unsigned(out_, tag.size[0]);
      out_ += ' ';
      append_unsigned(out_, tag.size[1]);
    }
    out_ += '"';
    if (versioned) out_ += " oprop_version=\"1\""sv;
    if (tag.has_text) {
      out_ += '>';
      write_text(node, tag, true);
      out_ += "</"sv;
      out_ += name;
      out_ += ">\n"sv;
    } else if (!container) {
      out_ += " />\n"sv;
    }
  }
  if (container) frames_.push_back({&node, name, kind});
}

void Writer::open_child() {
  Frame& frame = frames_.back();
  if (emit_ && !frame.has_children) out_ += ">\n"sv;
  frame.has_children = true;
}

void Writer::close(const Frame& frame) {
  if (!emit_) return;
  if (!frame.has_children) {
    out_ += " />\n"sv;
    return;
  }
  indent(base_depth_ + frames_.size());
  out_ += "</"sv;
  out_ += frame.name;
  out_ += ">\n"sv;
}

void Writer::write_string_item(const OPropstring& value, std::size_t idx) {
  if (!emit_) return;
  check_depth();
  open_child();
  indent(base_depth_ + frames_.size());
  out_ += "<item idx=\""sv;
  append_unsigned(out_, idx);
  out_ += "\" type=\"char\" size=\""sv;
  append_unsigned(out_, value.empty() ? 0 : 1);
  out_ += ' ';
  append_unsigned(out_, value.size());
  out_ += "\">"sv;
  utf8_ = value.to_utf8();
  append_escaped(out_, utf8_);
  out_ += "</item>\n"sv;
}

bool Writer::run(const OProp& tree, std::string_view top_name, std::size_t depth,
                 bool versioned, bool raw_text) {
  base_depth_ = depth;
  if (raw_text) {
    const Tag tag = describe(tree);
    if (tag.has_text) {
      write_text(tree, tag, false);
      return true;
    }
  }
  start(tree, printed(top_name), 1, versioned);
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    const OProp* child = nullptr;
    std::string_view name = "item";
    std::size_t idx = 1;
    switch (frame.kind) {
      case velk_dt_cell:
        if (frame.part++ == 0) child = &frame.node->get<OProp>();
        break;
      case velk_dt_struct: {
        const auto& members = frame.node->get<OPropstruct>();
        if (frame.part < members.size()) {
          const auto& [member, value] = members[frame.part++];
          child = &value;
          if (!member.empty()) name = printed(member);
        }
        break;
      }
      case k_cell_array: {
        const auto& cells = frame.node->get<OProparray<OProp>>();
        if (frame.part < cells.size()) {
          idx = frame.part + 1;
          child = &cells[frame.part++];
        }
        break;
      }
      case k_struct_array: {
        const auto& structs = frame.node->get<OProparray<OPropstruct>>();
        while (frame.item < structs.size() && frame.part == structs[frame.item].size()) {
          ++frame.item;
          frame.part = 0;
        }
        if (frame.item < structs.size()) {
          const auto& [member, value] = structs[frame.item][frame.part++];
          child = &value;
          idx = frame.item + 1;
          if (!member.empty()) name = printed(member);
        }
        break;
      }
      case k_string_array: {
        const auto& strings = frame.node->get<OProparray<OPropstring>>();
        if (frame.part < strings.size()) {
          write_string_item(strings[frame.part], frame.part);
          ++frame.part;
          continue;
        }
        break;
      }
    }
    if (child) {
      open_child();
      start(*child, name, idx, false);
    } else {
      const Frame done = frame;
      frames_.pop_back();
      close(done);
    }
  }
  return false;
}

}  // namespace

std::string velk_export_xml(const OProp& tree, int flags) {
  const int form = flags & 0xffff & ~velk_xml_unwrapped;
  const bool unwrapped = (flags & velk_xml_unwrapped) != 0;
  std::string out;
  Sink sink(out);
  switch (form) {
    case velk_xml_root:
      Writer(sink, true).run(tree, "root", 0, !unwrapped, false);
      break;
    case velk_xml_document:
      if (unwrapped) {
        Writer(sink, true).run(tree, xml::default_element_name, 0, false, false);
        break;
      }
      sink += "<?xml version=\"1.0\" standalone=\"yes\" ?>\n<LVData>\n    <Version>8.2.1</Version>\n"sv;
      Writer(sink, true).run(tree, xml::default_element_name, 1, false, false);
      sink += "</LVData>\n"sv;
      break;
    case velk_xml_text:
      if (!Writer(sink, false).run(tree, xml::default_element_name, 0, false, true))
        throw xml::Error("Text does not exists in the current element");
      break;
    default:
      // Nothing is written, but every node is checked as for the other forms.
      Writer(sink, false).run(tree, xml::default_element_name, 0, false, false);
      break;
  }
  sink.flush();
  return out;
}

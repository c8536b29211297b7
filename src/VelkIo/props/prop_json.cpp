#include "VelkIo/props/prop_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <deque>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/json/writer.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/number_text.hpp"

namespace JSON {

No_Property_Error::No_Property_Error(const std::string& name)
    : std::invalid_argument(fmt::format("No property '{}'", Velk::escape_controls(name))) {}

namespace {

using Velk::props::type_tag;

using Velk::props::npos;

// The kind of a data-type code in the messages of the bridge.
const char* describe(int code) {
  const char* scalar;
  switch (code & 0x7fffffff) {
    case velk_dt_uint8: scalar = "8 bit unsigned integer"; break;
    case velk_dt_int8: scalar = "8 bit signed integer"; break;
    case velk_dt_uint16: scalar = "16 bit unsigned integer"; break;
    case velk_dt_int16: scalar = "16 bit signed integer"; break;
    case velk_dt_uint32: scalar = "32 bit unsigned integer"; break;
    case velk_dt_int32: scalar = "32 bit signed integer"; break;
    case velk_dt_single: scalar = "32 bit real"; break;
    case velk_dt_double: scalar = "64 bit real"; break;
    case velk_dt_uint64: scalar = "64 bit unsigned integer"; break;
    case velk_dt_int64: scalar = "64 bit signed integer"; break;
    case velk_dt_struct: scalar = "structure"; break;
    case velk_dt_logical: scalar = "boolean"; break;
    case velk_dt_char: scalar = "string"; break;
    case velk_dt_empty: scalar = "empty"; break;
    case velk_dt_cplx_single: scalar = "32 bit complex"; break;
    case velk_dt_cplx_double: scalar = "64 bit complex"; break;
    case velk_dt_cell: scalar = nullptr; break;
    default: return "unsupported";
  }
  if (code >= 0) return scalar ? scalar : "unsupported";
  switch (code & 0x7fffffff) {
    case velk_dt_uint8: return "8 bit unsigned integer array";
    case velk_dt_int8: return "8 bit signed integer array";
    case velk_dt_uint16: return "16 bit unsigned integer array";
    case velk_dt_int16: return "16 bit signed integer array";
    case velk_dt_uint32: return "32 bit unsigned integer array";
    case velk_dt_int32: return "32 bit signed integer array";
    case velk_dt_single: return "32 bit real array";
    case velk_dt_double: return "64 bit real array";
    case velk_dt_uint64: return "64 bit unsigned integer array";
    case velk_dt_int64: return "64 bit signed integer array";
    case velk_dt_cell: return "array";
    case velk_dt_struct: return "structure array";
    case velk_dt_logical: return "boolean array";
    case velk_dt_char: return "string array";
    case velk_dt_cplx_single: return "32 bit complex array";
    case velk_dt_cplx_double: return "64 bit complex array";
    default: return "unsupported";
  }
}

// A property whose type cannot take part in a conversion.
class Type_Error : public std::invalid_argument {
 public:
  explicit Type_Error(const OProp& prop)
      : std::invalid_argument(fmt::format("Property has {} type",
                                          prop.has_content() ? describe(prop.get_id())
                                                             : "unsupported")) {}
};

// The element types that take part in the bridge: every array element type of the
// property layer. `f(type_tag<E>)` is called with the element type of `code`.
template <class F, class G>
decltype(auto) with_element(int code, F&& f, G&& otherwise) {
  return Velk::props::dispatch_element(code & 0x7fffffff, std::forward<F>(f),
                                       std::forward<G>(otherwise));
}

// ---- property -> JSON -------------------------------------------------------------------

// The list lengths of an array's JSON form, outermost first.
std::vector<std::size_t> get_sizes(const OProparrayBase& array) {
  const std::size_t n = array.size();
  if (n == 0) return {};
  if (n == 1) return {1};
  const std::vector<std::size_t> dims = array.get_size(true);
  std::vector<std::size_t> sizes;
  for (auto it = dims.rbegin(); it != dims.rend(); ++it)
    if (*it > 1) sizes.push_back(*it);
  return sizes;
}

// A property whose JSON form is still to be written into `slot`. Structures, cells and struct
// arrays leave one of these for each member or cell instead of converting it in place, so
// that a tree of any depth converts with a call stack of constant depth.
struct Pending {
  const OProp* prop;
  Value* slot;
};
struct Work {
  std::vector<Pending> pending;
  std::deque<Value> discarded;  // the forms of members that a later namesake replaces
  std::vector<Value*> slots;    // scratch of open_structure
  void push(const OProp& prop, Value& slot) { pending.push_back({&prop, &slot}); }
};

// The map of a structure, its members left to `work` in member order. Where several members
// share a name the last of them is the one kept; the others are converted all the same, so
// that what they hold is checked as the rest of the tree is.
void open_structure(const OPropstruct& s, Value& slot, Work& work) {
  auto& map = slot.emplace<Object>();
  work.slots.resize(s.size());
  for (std::size_t i = s.size(); i-- > 0;) {
    auto [member, inserted] = map.try_emplace(s[i].first);
    work.slots[i] = inserted ? &member->second : &work.discarded.emplace_back();
  }
  for (std::size_t i = 0; i < s.size(); ++i) work.push(s[i].second, *work.slots[i]);
}

// Appends the JSON form of one array element to `list`.
template <class E>
void append_element(Array& list, const E& element, Work& work) {
  if constexpr (std::is_same_v<E, bool>)
    list.emplace_back(Boolean(element));
  else if constexpr (std::is_same_v<E, OPropstring>)
    list.emplace_back(element.to_utf8());
  else if constexpr (std::is_same_v<E, OPropstruct>)
    open_structure(element, list.emplace_back(), work);
  else if constexpr (std::is_same_v<E, OProp>)
    work.push(element, list.emplace_back());
  else
    list.emplace_back(element);
}

// The nested lists of `count` sizes in `slot`, reading elements through the shared
// iterator. The nesting follows the array's dimensions above 1, so it is shallow.
template <class It>
void get_values(It& it, const std::size_t* sizes, std::size_t count, Value& slot, Work& work) {
  Array& list = slot.emplace<Array>();
  if (count == 0) return;
  if (count > 1) {
    for (std::size_t i = 0; i < sizes[0]; ++i)
      get_values(it, sizes + 1, count - 1, list.emplace_back(), work);
    return;
  }
  for (std::size_t i = 0; i < sizes[0]; ++i, ++it) {
    using E = typename std::iterator_traits<It>::value_type;
    if constexpr (std::is_same_v<E, bool>)
      append_element(list, static_cast<bool>(*it), work);
    else
      append_element(list, *it, work);
  }
}

// Writes the JSON form of one property into `slot`, leaving what it holds to `work`.
void convert(const OProp& value, Value& slot, Work& work) {
  if (!value.has_content()) return;
  const int code = value.get_id();
  if (code == velk_dt_none || code == velk_dt_empty) {
    if (code == velk_dt_empty) value.get<velk_EMPTY>();
    return;
  }
  with_element(
      code,
      [&](auto tag) {
        using E = typename decltype(tag)::type;
        if (code < 0) {
          const OProparray<E>& array = value.get<OProparray<E>>();
          const std::vector<std::size_t> sizes = get_sizes(array);
          auto it = array.cbegin();
          get_values(it, sizes.data(), sizes.size(), slot, work);
        } else if constexpr (std::is_same_v<E, OProp>) {
          throw Type_Error(value);  // a scalar cell has no JSON form
        } else if constexpr (std::is_same_v<E, OPropstruct>) {
          open_structure(value.get<E>(), slot, work);
        } else if constexpr (std::is_same_v<E, OPropstring>) {
          slot = value.get<E>().to_utf8();
        } else {
          slot = value.get<E>();
        }
      },
      [&] { throw Type_Error(value); });
}

}  // namespace

Value get_value(const OProp& value) {
  // Each property leaves what it holds in order; reversed, the next to convert is last, so
  // the tree is converted depth first in member and element order, as a recursion would.
  Value result;
  Work work;
  work.push(value, result);
  while (!work.pending.empty()) {
    const Pending next = work.pending.back();
    work.pending.pop_back();
    const std::size_t before = work.pending.size();
    convert(*next.prop, *next.slot, work);
    std::reverse(work.pending.begin() + static_cast<std::ptrdiff_t>(before), work.pending.end());
  }
  return result;
}

// ---- JSON -> new property ---------------------------------------------------------------

namespace {

void create(const Value& json, OProp& prop, std::size_t depth) {
  if (depth > Velk::props::max_tree_depth)
    throw std::runtime_error(fmt::format("Property tree nested deeper than {} levels.",
                                         Velk::props::max_tree_depth));
  switch (json.index()) {
    case 0:
      return;
    case 1:
      prop.set<bool>() = std::get<Boolean>(json).value;
      return;
    case 2: {
      const Number& number = std::get<Number>(json);
      switch (number.index()) {
        case 1:
          prop.set<long>() = *std::get_if<1>(&number);
          return;
        case 2: {
          const unsigned long long u = *std::get_if<2>(&number);
          if (u <= static_cast<unsigned long long>(std::numeric_limits<long>::max()))
            prop.set<long>() = static_cast<long>(u);
          else
            prop.set<unsigned long>() = u;
          return;
        }
        default: {
          const double d = *std::get_if<0>(&number);
          if (detail::integral_fits<long>(d))
            prop.set<long>() = static_cast<long>(d);
          else if (detail::integral_fits<unsigned long>(d))
            prop.set<unsigned long>() = static_cast<unsigned long>(d);
          else
            prop.set<double>() = d;
          return;
        }
      }
    }
    case 3:
      prop.set<OPropstring>().from_utf8(std::get<std::string>(json));
      return;
    case 4: {
      const Array& list = std::get<Array>(json);
      OProparray<OProp>& cells = prop.set_arr<OProp>(0);
      cells.set_size(1, list.size(), npos, npos, OProparrayBase::resize_reset);
      std::size_t i = 0;
      for (const Value& item : list) create(item, cells[i++], depth + 1);
      return;
    }
    default: {
      const Object& map = std::get<Object>(json);
      if (auto z = Value_Cast<std::complex<double>, 0>::to_if(map)) {
        prop.set<std::complex<double>>() = *z;
        return;
      }
      OPropstruct& s = prop.set<OPropstruct>();
      Velk::props::Member_Index members(s);
      for (const auto& [key, item] : map) {
        std::size_t levels;
        OProp& member = members.get(key, levels);
        create(item, member, depth + levels);
      }
      return;
    }
  }
}

}  // namespace

void create_value(const Value& json, OProp& prop) { create(json, prop, 1); }

// ---- JSON -> existing property ----------------------------------------------------------

namespace {

// Writes `value` over `stored` unless they are equal; true when it wrote.
template <class T>
bool store(T& stored, const T& value) {
  if (stored == value) return false;
  stored = value;
  return true;
}

// A number in a floating type by the single or double rule, or a failure as std::bad_cast.
template <class F>
F number_as(const Value& json) {
  auto v = Value_Cast<F, 0>::to_if(json);
  if (!v) throw std::bad_cast();
  return *v;
}

bool is_skipped_key(const std::string& key) {
  return key.size() > 4 && key.compare(0, 2, "__") == 0 &&
         key.compare(key.size() - 2, 2, "__") == 0;
}

// One element of a string, number, logical or complex array from a JSON value.
template <class E>
void set_element(const Value& json, E& element) {
  if constexpr (std::is_same_v<E, OPropstring>) {
    auto* text = std::get_if<std::string>(&json);
    if (!text) throw std::bad_cast();
    OPropstring converted;
    converted.from_utf8(*text);
    store<std::wstring>(element, converted);
  } else {
    // Numbers and complex values: std::bad_variant_access when they do not convert.
    store(element, json.get<E>());
  }
}

// The nested lists of an array's JSON form, walked leaf by leaf in storage order. The
// shape is checked where the walk meets it: a list of the wrong length, or an item that
// should be a list and is not, throws std::bad_cast.
class List_Walk {
 public:
  List_Walk(const Array& list, std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {
    if (!sizes_.empty())
      enter(list);
    else if (!list.empty())
      throw std::bad_cast();
  }

  // The next element's value, or null after the last one.
  const Value* next() {
    while (!open_.empty()) {
      auto& [it, end] = open_.back();
      if (it == end) {
        open_.pop_back();
        continue;
      }
      const Value& item = *it++;
      if (open_.size() == sizes_.size()) return &item;
      auto* inner = std::get_if<Array>(&item);
      if (!inner) throw std::bad_cast();
      enter(*inner);
    }
    return nullptr;
  }

 private:
  void enter(const Array& list) {
    if (list.size() != sizes_[open_.size()]) throw std::bad_cast();
    open_.emplace_back(list.begin(), list.end());
  }

  std::vector<std::size_t> sizes_;
  std::vector<std::pair<Array::const_iterator, Array::const_iterator>> open_;
};

bool set_scalar(const Value& json, OProp& prop, int code) {
  switch (json.index()) {
    case 1:
      if (code != velk_dt_logical) break;
      return store(prop.set<bool>(), std::get<Boolean>(json).value);
    case 2:
      return with_element(
          code,
          [&](auto tag) -> bool {
            using E = typename decltype(tag)::type;
            if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
              return store(prop.set<E>(), number_as<E>(json));
            } else if constexpr (std::is_same_v<E, std::complex<float>> ||
                                 std::is_same_v<E, std::complex<double>>) {
              using F = typename E::value_type;
              return store(prop.set<E>(), E(number_as<F>(json), 0));
            } else if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
              auto v = Value_Cast<E, 0>::to_if(json);
              if (!v) throw std::bad_cast();
              return store(prop.set<E>(), *v);
            } else {
              throw Type_Error(prop);
            }
          },
          [&]() -> bool { throw Type_Error(prop); });
    case 3: {
      const std::string& text = std::get<std::string>(json);
      if (code == velk_dt_char) {
        OPropstring converted;
        converted.from_utf8(text);
        return store<std::wstring>(prop.set<OPropstring>(), converted);
      }
      if (code == velk_dt_single || code == velk_dt_double) {
        const auto v = detail::non_finite(text);
        if (!v) break;
        if (code == velk_dt_single) return store(prop.set<float>(), static_cast<float>(*v));
        return store(prop.set<double>(), *v);
      }
      break;
    }
    case 5:
      if (code == velk_dt_cplx_single)
        return store(prop.set<std::complex<float>>(), json.get<std::complex<float>>());
      if (code == velk_dt_cplx_double)
        return store(prop.set<std::complex<double>>(), json.get<std::complex<double>>());
      break;
    default:
      break;
  }
  throw Type_Error(prop);
}

// Writes a JSON value into an existing tree. A structure, cell array or struct array is
// opened as a frame whose members or elements are written one after the other, in the
// order a recursive walk takes, so the depth of the tree never reaches the call stack.
class Setter {
 public:
  bool run(const Value& json, OProp& prop) {
    try {
      const bool changed = value(json, prop);
      while (!frames_.empty()) step();
      return changed;
    } catch (const std::invalid_argument& e) {
      // Each structure around the failure names the member it was writing, innermost
      // first; a failure of the structure's own (a missing member) is named from outside.
      std::string message = e.what();
      bool wrapped = false;
      for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (!it->key) continue;
        message = fmt::format("Invalid argument for parameter '{}': {}.",
                              Velk::escape_controls(*it->key), message);
        wrapped = true;
      }
      if (!wrapped) throw;
      throw std::invalid_argument(message);
    }
  }

 private:
  struct Frame {
    // A structure written from a map: `key` is the member being written, null between
    // members.
    const Object* map = nullptr;
    Object::const_iterator member;
    OPropstruct* structure = nullptr;
    std::unordered_map<std::string_view, OProp*> index;
    const std::string* key = nullptr;
    // The elements of a cell array or struct array written from nested lists.
    OProp* array = nullptr;
    OProp* cell = nullptr;
    OPropstruct* element = nullptr;
    std::optional<List_Walk> lists;
  };

  // Writes one property; containers open a frame. True when a scalar changed (and for an
  // accepted null).
  bool value(const Value& json, OProp& prop) {
    prop.own();
    const int code = prop.get_id();
    if (json.index() == 0) {
      if (code == velk_dt_none || code == velk_dt_empty) return true;
      throw Type_Error(prop);
    }
    try {
      if (json.index() == 4) {
        if (code >= 0) throw Type_Error(prop);
        with_element(
            code,
            [&](auto tag) {
              using E = typename decltype(tag)::type;
              OProparray<E>& array = prop.set_arr<E>(0);
              List_Walk lists(std::get<Array>(json), get_sizes(array));
              if constexpr (std::is_same_v<E, OProp> || std::is_same_v<E, OPropstruct>) {
                Frame& frame = frames_.emplace_back();
                frame.array = &prop;
                if constexpr (std::is_same_v<E, OProp>)
                  frame.cell = array.data();
                else
                  frame.element = array.data();
                frame.lists.emplace(std::move(lists));
              } else {
                auto it = array.begin();
                while (const Value* item = lists.next()) {
                  if constexpr (std::is_same_v<E, bool>) {
                    auto* b = std::get_if<Boolean>(item);
                    if (!b) throw std::bad_cast();
                    if (*it != b->value) *it = b->value;
                  } else {
                    set_element(*item, *it);
                  }
                  ++it;
                }
              }
            },
            [&] { throw Type_Error(prop); });
        return false;
      }
      if (code < 0) throw Type_Error(prop);
      if (code == velk_dt_struct && json.index() == 5) {
        open_structure(std::get<Object>(json), prop.set<OPropstruct>());
        return false;
      }
      return set_scalar(json, prop, code);
    } catch (const std::bad_cast&) {
      throw Type_Error(prop);
    }
  }

  void open_structure(const Object& map, OPropstruct& s) {
    Frame& frame = frames_.emplace_back();
    frame.map = &map;
    frame.member = map.begin();
    frame.structure = &s;
    // Member names are matched exactly; the first member of a name is the one written.
    if (map.size() > 8)
      for (auto& [name, member] : s) frame.index.try_emplace(name, &member);
  }

  // Writes the next member or element of the innermost frame, or closes it. `frame` is not
  // used after value() or open_structure(), which may open a frame of their own.
  void step() {
    Frame& frame = frames_.back();
    frame.key = nullptr;
    if (frame.map) {
      while (frame.member != frame.map->end() && is_skipped_key(frame.member->first))
        ++frame.member;
      if (frame.member == frame.map->end()) {
        frames_.pop_back();
        return;
      }
      const auto& [key, item] = *frame.member++;
      OProp* member = nullptr;
      if (!frame.index.empty()) {
        auto it = frame.index.find(key);
        if (it != frame.index.end()) member = it->second;
      } else if (auto it = frame.structure->find(key); it != frame.structure->end()) {
        member = &it->second;
      }
      if (!member) throw No_Property_Error(key);
      frame.key = &key;
      value(item, *member);
      return;
    }
    const Value* item;
    try {
      item = frame.lists->next();
      if (item && frame.element && !std::holds_alternative<Object>(*item)) throw std::bad_cast();
    } catch (const std::bad_cast&) {
      throw Type_Error(*frame.array);
    }
    if (!item) {
      frames_.pop_back();
    } else if (frame.cell) {
      value(*item, *frame.cell++);
    } else {
      open_structure(std::get<Object>(*item), *frame.element++);
    }
  }

  std::vector<Frame> frames_;
};

}  // namespace

bool set_value(const Value& json, OProp& prop) { return Setter().run(json, prop); }

// ---- merge ------------------------------------------------------------------------------

namespace {

// Merges two values that are not both maps: lists are appended, anything else is a
// conflict.
void merge_leaf(const Value& from, Value& into, bool append_lists, bool replace) {
  if (from.index() == 0) return;
  if (into.index() == 0) {
    if (replace) into = from;
    return;
  }
  if (auto* source = std::get_if<Array>(&from)) {
    if (auto* target = std::get_if<Array>(&into); target && append_lists) {
      Array copy(*source);  // `from` may be `into` itself
      target->splice(target->end(), copy);
      return;
    }
  }
  if (!replace)
    throw std::invalid_argument(fmt::format("Cannot merge '{}' into '{}'.", from, into));
  into = from;
}

}  // namespace

void merge(const Value& from, Value& into, bool add_members, bool append_lists, bool replace) {
  // Maps merge key by key; the maps being merged wait on a stack, so the depth of the
  // values does not reach the call stack. Keys are visited in order, depth first.
  struct Frame {
    const Object* source;
    Object::const_iterator next;
    Object* target;
  };
  const auto* source = std::get_if<Object>(&from);
  auto* target = std::get_if<Object>(&into);
  if (!source || !target) return merge_leaf(from, into, append_lists, replace);
  std::vector<Frame> stack{{source, source->begin(), target}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.source->end()) {
      stack.pop_back();
      continue;
    }
    const auto& [key, item] = *frame.next++;
    auto it = frame.target->find(key);
    if (it == frame.target->end()) {
      if (add_members) frame.target->emplace_hint(it, key, item);
      continue;
    }
    const auto* inner_source = std::get_if<Object>(&item);
    auto* inner_target = std::get_if<Object>(&it->second);
    if (inner_source && inner_target)
      stack.push_back({inner_source, inner_source->begin(), inner_target});  // `frame` ends here
    else
      merge_leaf(item, it->second, append_lists, replace);
  }
}

// ---- lookup by slash path ---------------------------------------------------------------

namespace {

// The element number at the start of a segment, as stream extraction into an unsigned
// 64-bit integer reads it.
bool element_number(std::string_view segment, std::size_t& number) {
  const char* p = segment.data();
  unsigned long n;
  if (!Velk::props::text::read_integer(p, p + segment.size(), n)) return false;
  number = n;
  return true;
}

// The held value of a property: read-only for a const property, detached for writing
// otherwise.
template <class T, class P>
auto& held(P& prop) {
  if constexpr (std::is_const_v<P>)
    return prop.template get<T>();
  else
    return prop.template set<T>();
}

// The first member of `s` named `name`, or null.
template <class S, class P = std::conditional_t<std::is_const_v<S>, const OProp, OProp>>
P* find_member(S& s, std::string_view name) {
  for (auto& entry : s)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

// The lookup, one segment after the other: each step moves `at` to the member or element
// its segment names, until the path is used up or a value array holds the rest.
template <class P>
std::pair<P*, std::string> find_in(P& root, std::string_view path) {
  P* at = &root;
  for (;;) {
    if (path.empty()) return {at, {}};
    if (!at->has_content()) return {nullptr, {}};
    const int code = at->get_id();
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::size_t number;
    switch (code) {
      case velk_dt_struct:
        at = find_member(held<OPropstruct>(*at), segment);
        break;
      case velk_dt_struct | velk_dt_array_flag: {
        if (slash == std::string_view::npos) return {at, std::string(path)};
        auto& structs = held<OProparray<OPropstruct>>(*at);
        if (!element_number(segment, number) || number >= structs.size()) return {nullptr, {}};
        // The element is a structure: its member is named by the next segment.
        const std::size_t next = rest.find('/');
        at = find_member(structs[number], rest.substr(0, next));
        if (at && next == std::string_view::npos) return {at, {}};
        path = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        if (!at) return {nullptr, {}};
        continue;
      }
      case velk_dt_cell | velk_dt_array_flag: {
        auto& cells = held<OProparray<OProp>>(*at);
        if (!element_number(segment, number) || number >= cells.size()) return {nullptr, {}};
        at = &cells[number];
        break;
      }
      default:
        if (code < 0 && with_element(code, [](auto) { return true; }, [] { return false; }))
          return {at, std::string(path)};
        return {nullptr, {}};
    }
    if (!at) return {nullptr, {}};
    // A segment without '/' after it ends the lookup at what it found.
    if (slash == std::string_view::npos) return {at, {}};
    path = rest;
  }
}

}  // namespace

std::pair<OProp*, std::string> find_property(OProp& root, const std::string& path) {
  return find_in(root, path);
}

std::pair<const OProp*, std::string> find_property(const OProp& root, const std::string& path) {
  return find_in(root, path);
}

}  // namespace JSON

// ---- JSON text of property trees ----------------------------------------------------------

std::string velk_export_json(const OProp& value) {
  // Written straight into the result, so that running out of memory throws instead of
  // leaving the text cut short as a string stream would.
  return JSON::dump(JSON::get_value(value), true);
}

OProp velk_import_json(const std::string& text) {
  std::istringstream in(text);
  JSON::Value json;
  in >> json;
  OProp result;
  JSON::create_value(json, result);
  return result;
}

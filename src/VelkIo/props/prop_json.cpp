#include "VelkIo/props/prop_json.hpp"

#include <fmt/format.h>

#include <complex>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "VelkIo/json/reader.hpp"
#include "VelkIo/json/writer.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/number_text.hpp"

namespace JSON {

No_Property_Error::No_Property_Error(const std::string& name)
    : std::invalid_argument(fmt::format("No property '{}'", name)) {}

namespace {

using Velk::props::type_tag;

constexpr std::size_t npos = static_cast<std::size_t>(-1);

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

Value get_parameters(const OPropstruct& s);

template <class E>
Value element_value(const E& element) {
  if constexpr (std::is_same_v<E, OPropstring>)
    return Value(element.to_utf8());
  else if constexpr (std::is_same_v<E, OPropstruct>)
    return get_parameters(element);
  else if constexpr (std::is_same_v<E, OProp>)
    return get_value(element);
  else
    return Value(element);
}

// The nested lists of `count` sizes, reading elements through the shared iterator.
template <class It>
Value get_values(It& it, const std::size_t* sizes, std::size_t count) {
  Array list;
  if (count == 0) return Value(std::move(list));
  if (count > 1) {
    for (std::size_t i = 0; i < sizes[0]; ++i) list.emplace_back(get_values(it, sizes + 1, count - 1));
  } else {
    for (std::size_t i = 0; i < sizes[0]; ++i, ++it) {
      if constexpr (std::is_same_v<typename std::iterator_traits<It>::value_type, bool>)
        list.emplace_back(Boolean(static_cast<bool>(*it)));
      else
        list.emplace_back(element_value(*it));
    }
  }
  return Value(std::move(list));
}

Value get_parameters(const OPropstruct& s) {
  Object map;
  for (const auto& [name, member] : s) map[std::string_view(name)] = get_value(member);
  return Value(std::move(map));
}

}  // namespace

Value get_value(const OProp& value) {
  if (!value.has_content()) return Value();
  const int code = value.get_id();
  if (code == velk_dt_none || code == velk_dt_empty) {
    if (code == velk_dt_empty) value.get<velk_EMPTY>();
    return Value();
  }
  return with_element(
      code,
      [&](auto tag) -> Value {
        using E = typename decltype(tag)::type;
        if (code < 0) {
          const OProparray<E>& array = value.get<OProparray<E>>();
          const std::vector<std::size_t> sizes = get_sizes(array);
          auto it = array.cbegin();
          return get_values(it, sizes.data(), sizes.size());
        }
        if constexpr (std::is_same_v<E, OProp>) {
          throw Type_Error(value);  // a scalar cell has no JSON form
        } else {
          return element_value(value.get<E>());
        }
      },
      [&]() -> Value { throw Type_Error(value); });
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

void set_members(const Object& map, OPropstruct& s) {
  // Member names are matched exactly; the first member of a name is the one written.
  std::unordered_map<std::string_view, OProp*> index;
  if (map.size() > 8) {
    for (auto& [name, member] : s) index.try_emplace(name, &member);
  }
  for (const auto& [key, item] : map) {
    if (is_skipped_key(key)) continue;
    OProp* member = nullptr;
    if (!index.empty()) {
      auto it = index.find(key);
      if (it != index.end()) member = it->second;
    } else if (auto it = s.find(key); it != s.end()) {
      member = &it->second;
    }
    if (!member) throw No_Property_Error(key);
    try {
      set_value(item, *member);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(
          fmt::format("Invalid argument for parameter '{}': {}.", key, e.what()));
    }
  }
}

// One element of an array from a JSON value.
template <class E>
void set_element(const Value& json, E& element) {
  if constexpr (std::is_same_v<E, OPropstring>) {
    auto* text = std::get_if<std::string>(&json);
    if (!text) throw std::bad_cast();
    OPropstring converted;
    converted.from_utf8(*text);
    store<std::wstring>(element, converted);
  } else if constexpr (std::is_same_v<E, OPropstruct>) {
    auto* map = std::get_if<Object>(&json);
    if (!map) throw std::bad_cast();
    set_members(*map, element);
  } else if constexpr (std::is_same_v<E, OProp>) {
    set_value(json, element);
  } else {
    // Numbers and complex values: std::bad_variant_access when they do not convert.
    store(element, json.get<E>());
  }
}

// The elements of nested lists of the given sizes, in storage order through `it`.
template <class It>
void set_values(const Array& list, It& it, const std::size_t* sizes, std::size_t count) {
  if (count == 0) {
    if (!list.empty()) throw std::bad_cast();
    return;
  }
  if (list.size() != sizes[0]) throw std::bad_cast();
  if (count > 1) {
    for (const Value& item : list) {
      auto* inner = std::get_if<Array>(&item);
      if (!inner) throw std::bad_cast();
      set_values(*inner, it, sizes + 1, count - 1);
    }
    return;
  }
  for (const Value& item : list) {
    using E = typename std::iterator_traits<It>::value_type;
    if constexpr (std::is_same_v<E, bool>) {
      auto* b = std::get_if<Boolean>(&item);
      if (!b) throw std::bad_cast();
      if (*it != b->value) *it = b->value;
    } else {
      set_element(item, *it);
    }
    ++it;
  }
}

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
      if (code == velk_dt_struct) {
        set_members(std::get<Object>(json), prop.set<OPropstruct>());
        return false;
      }
      break;
    default:
      break;
  }
  throw Type_Error(prop);
}

}  // namespace

bool set_value(const Value& json, OProp& prop) {
  prop.own();
  const int code = prop.get_id();
  if (json.index() == 0) {
    if (code == velk_dt_none || code == velk_dt_empty) return true;
    throw Type_Error(prop);
  }
  try {
    if (json.index() == 4) {
      if (code >= 0) throw Type_Error(prop);
      return with_element(
          code,
          [&](auto tag) -> bool {
            using E = typename decltype(tag)::type;
            OProparray<E>& array = prop.set_arr<E>(0);
            const std::vector<std::size_t> sizes = get_sizes(array);
            auto it = array.begin();
            set_values(std::get<Array>(json), it, sizes.data(), sizes.size());
            return false;
          },
          [&]() -> bool { throw Type_Error(prop); });
    }
    if (code < 0) throw Type_Error(prop);
    return set_scalar(json, prop, code);
  } catch (const std::bad_cast&) {
    throw Type_Error(prop);
  }
}

// ---- merge ------------------------------------------------------------------------------

void merge(const Value& from, Value& into, bool add_members, bool append_lists, bool replace) {
  if (from.index() == 0) return;
  if (into.index() == 0) {
    if (replace) into = from;
    return;
  }
  if (auto* source = std::get_if<Object>(&from)) {
    if (auto* target = std::get_if<Object>(&into)) {
      for (const auto& [key, item] : *source) {
        auto it = target->find(key);
        if (it != target->end())
          merge(item, it->second, add_members, append_lists, replace);
        else if (add_members)
          target->emplace_hint(it, key, item);
      }
      return;
    }
  } else if (auto* source_list = std::get_if<Array>(&from)) {
    auto* target_list = std::get_if<Array>(&into);
    if (target_list && append_lists) {
      target_list->insert(target_list->end(), source_list->begin(), source_list->end());
      return;
    }
  }
  if (!replace)
    throw std::invalid_argument(fmt::format("Cannot merge '{}' into '{}'.", from, into));
  into = from;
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

template <class P>
std::pair<P*, std::string> find_in(P& root, std::string_view path);

template <class S, class P = std::conditional_t<std::is_const_v<S>, const OProp, OProp>>
std::pair<P*, std::string> find_sub_property(S& s, std::string_view path) {
  const std::size_t slash = path.find('/');
  const std::string_view name = path.substr(0, slash);
  P* member = nullptr;
  for (auto& entry : s) {
    if (entry.first == name) {
      member = &entry.second;
      break;
    }
  }
  if (!member) return {nullptr, {}};
  if (slash == std::string_view::npos) return {member, {}};
  return find_in(*member, path.substr(slash + 1));
}

template <class P>
std::pair<P*, std::string> find_in(P& root, std::string_view path) {
  if (path.empty()) return {&root, {}};
  if (!root.has_content()) return {nullptr, {}};
  const int code = root.get_id();
  const std::size_t slash = path.find('/');
  std::size_t number;
  switch (code) {
    case velk_dt_struct:
      return find_sub_property(held<OPropstruct>(root), path);
    case velk_dt_struct | velk_dt_array_flag: {
      if (slash == std::string_view::npos) return {&root, std::string(path)};
      auto& structs = held<OProparray<OPropstruct>>(root);
      if (!element_number(path.substr(0, slash), number) || number >= structs.size())
        return {nullptr, {}};
      return find_sub_property(structs[number], path.substr(slash + 1));
    }
    case velk_dt_cell | velk_dt_array_flag: {
      auto& cells = held<OProparray<OProp>>(root);
      if (!element_number(path.substr(0, slash), number) || number >= cells.size())
        return {nullptr, {}};
      if (slash == std::string_view::npos) return {&cells[number], {}};
      return find_in(cells[number], path.substr(slash + 1));
    }
    default:
      if (code < 0 && with_element(code, [](auto) { return true; }, [] { return false; }))
        return {&root, std::string(path)};
      return {nullptr, {}};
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
  const JSON::Value json = JSON::get_value(value);
  std::ostringstream out;
  out.unsetf(std::ios_base::skipws);  // the indented layout
  out << json;
  return out.str();
}

OProp velk_import_json(const std::string& text) {
  std::istringstream in(text);
  JSON::Value json;
  in >> json;
  OProp result;
  JSON::create_value(json, result);
  return result;
}

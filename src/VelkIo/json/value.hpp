// JSON::Value: the one value type that the whole system passes around (remote-call
// messages, metadata documents, the property-tree and Python bridges, stack tags).
//
// Alternatives, in this fixed index order: null, Boolean, Number, string, list, map.
// A value owns its whole tree. Copy, destruction and equality walk the tree with an
// explicit stack, so the nesting depth of a value is bounded by memory, not by the
// call stack. Moves are cheap and never throw.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "VelkIo/json/number.hpp"

namespace JSON {

// A bool of its own type, so that a bool never becomes a Number nor a Number a bool.
struct Boolean {
  bool value = false;
  constexpr Boolean() noexcept = default;
  constexpr Boolean(bool b) noexcept : value(b) {}
  constexpr operator bool() const noexcept { return value; }
  constexpr bool operator==(const Boolean&) const noexcept = default;
};
static_assert(sizeof(Boolean) == 1);

// The JSON list: a doubly linked list, so that the position of an element stays valid
// while other elements are inserted or removed (proxies keep such positions).
template <class T>
class List_Template : public std::list<T> {
 public:
  using Base = std::list<T>;
  using Base::Base;
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::size_type;

  class Out_of_Range : public std::out_of_range {
   public:
    explicit Out_of_Range(std::size_t position)
        : std::out_of_range(fmt::format("Invalid position {}.", position)) {}
  };

  // The element at `position`, walking from the nearer end.
  T& at(std::size_t position) {
    auto it = find(position);
    if (it == this->end()) throw Out_of_Range(position);
    return *it;
  }
  const T& at(std::size_t position) const {
    auto it = find(position);
    if (it == this->end()) throw Out_of_Range(position);
    return *it;
  }
  // The position of element `position`, or end() when there is none.
  iterator find(std::size_t position) { return walk(*this, position); }
  const_iterator find(std::size_t position) const { return walk(*this, position); }

 private:
  template <class Self>
  static auto walk(Self& self, std::size_t position) {
    const std::size_t n = self.size();
    if (position >= n) return self.end();
    if (position <= n / 2) return std::next(self.begin(), static_cast<std::ptrdiff_t>(position));
    return std::prev(self.end(), static_cast<std::ptrdiff_t>(n - position));
  }
};

// The JSON map: members ordered by the bytewise order of their keys, looked up by
// std::string_view or character array without building a key string.
template <class K, class V>
class Map_Template : public std::map<K, V, std::less<>> {
 public:
  using Base = std::map<K, V, std::less<>>;
  using Base::Base;
  using Base::erase;
  using Base::operator[];
  using typename Base::size_type;

  class Out_of_Range : public std::out_of_range {
   public:
    explicit Out_of_Range(std::string_view key)
        : std::out_of_range(fmt::format("Invalid key {}.", key)) {}
  };

  // The member under `key`, inserted as a default value when missing.
  V& operator[](std::string_view key) {
    auto it = this->lower_bound(key);
    if (it == this->end() || std::string_view(it->first) != key)
      it = this->emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple());
    return it->second;
  }
  V& operator[](const char* key) { return (*this)[std::string_view(key)]; }

  // The read-only lookup: a missing key raises Out_of_Range ("Invalid key {}.").
  const V& operator[](std::string_view key) const {
    auto it = this->find(key);
    if (it == this->end()) throw Out_of_Range(key);
    return it->second;
  }
  const V& operator[](const char* key) const { return (*this)[std::string_view(key)]; }

  size_type erase(std::string_view key) {
    auto it = this->find(key);
    if (it == this->end()) return 0;
    Base::erase(it);
    return 1;
  }
  size_type erase(const char* key) { return erase(std::string_view(key)); }
};

class Value;
using Array = List_Template<Value>;
using Object = Map_Template<std::string, Value>;

// Conversion traits; the instances of this library are in casts.hpp, further instances
// live with the types they convert. The int parameter is 0 in every instance.
//   Value_Cast<T>:  to_if(value) -> std::optional<T>, to(value) -> T (throws), from(T)
//   Key_Cast<K>:    from(key) -> std::string member name, to_if(value) -> std::optional<K>
//   String_Cast<E>: the two-way text table of an enumeration E, see String_Table below
template <class T, int N = 0>
struct Value_Cast {};
template <class K, int N = 0>
struct Key_Cast {};
template <class E, int N = 0>
struct String_Cast {};

// The two-way table between the enumerators of E and their texts. An enumeration with a
// text form specialises String_Cast<E, 0> with a static map() that returns its table, a
// function-local static built on first use:
//
//   template <> struct JSON::String_Cast<Color, 0> : JSON::Enum_Strings<Color> {
//     static const Table& map();
//   };
//   const JSON::String_Table<Color>& JSON::String_Cast<Color, 0>::map() {
//     static const Table table{{Color::red, "red"}, {Color::green, "green"}};
//     return table;
//   }
template <class E>
class String_Table {
 public:
  std::map<E, std::string> text_of;
  std::map<std::string, E, std::less<>> value_of;

  String_Table(std::initializer_list<std::pair<E, std::string_view>> rows) {
    for (const auto& [value, text] : rows) {
      if (value_of.find(text) != value_of.end())
        throw std::invalid_argument(fmt::format(
            "Duplicate string key '{}' for enumeration value '{}'.", text, integer(value)));
      if (text_of.find(value) != text_of.end())
        throw std::invalid_argument(fmt::format(
            "Duplicate enumeration key '{}' for string value '{}'.", integer(value), text));
      text_of.emplace(value, text);
      value_of.emplace(text, value);
    }
  }

 private:
  static auto integer(E value) {
    using U = std::underlying_type_t<E>;
    if constexpr (std::is_signed_v<U>)
      return static_cast<long long>(value);
    else
      return static_cast<unsigned long long>(value);
  }
};

// Base of the String_Cast specialisations: lookups in both directions over map().
template <class E, int N = 0>
struct Enum_Strings {
  using Table = String_Table<E>;
  // The enumerator whose text is exactly `text`, or nothing.
  static std::optional<E> to_if(std::string_view text) {
    const auto& values = String_Cast<E, N>::map().value_of;
    auto it = values.find(text);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // The text of `value`; std::out_of_range ("map::at") for an enumerator without text.
  static const std::string& from(E value) { return String_Cast<E, N>::map().text_of.at(value); }
};

template <class E>
concept has_string_cast = std::is_enum_v<E> && requires {
  { String_Cast<E, 0>::map().text_of };
};

// JSON::Bad_Access: a path or typed access that failed. what() is "bad variant access",
// a blank and the formatted text.
class Bad_Access : public std::bad_variant_access {
 public:
  template <class... Args>
  explicit Bad_Access(fmt::format_string<Args...> format, Args&&... args)
      : text_("bad variant access " + fmt::format(format, std::forward<Args>(args)...)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class Value;

namespace detail {

template <class T>
struct is_complex : std::false_type {};
template <class T>
struct is_complex<std::complex<T>> : std::bool_constant<std::is_same_v<T, float> ||
                                                        std::is_same_v<T, double>> {};

template <class T>
concept value_cast_from = requires(const T& x) { Value_Cast<T, 0>::from(x); };

// The native types a Value is built from directly (before the Value_Cast instances).
template <class T>
inline constexpr bool builtin_native =
    std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t> ||
    std::is_same_v<T, Boolean> || std::is_same_v<T, bool> || std::is_same_v<T, Number> ||
    integer<T> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_convertible_v<const T&, std::string_view> ||
    std::is_same_v<T, Array> || std::is_same_v<T, Object> || is_complex<T>::value ||
    has_string_cast<T>;

template <class T>
struct is_native : std::bool_constant<builtin_native<T> || value_cast_from<T>> {};
template <class T, class A>
struct is_native<std::vector<T, A>>
    : std::bool_constant<is_native<T>::value || value_cast_from<std::vector<T, A>>> {};
template <class T, class C, class A>
struct is_native<std::map<std::string, T, C, A>>
    : std::bool_constant<is_native<T>::value || value_cast_from<std::map<std::string, T, C, A>>> {
};
template <class T>
inline constexpr bool native = is_native<T>::value;

// Vectors and string-keyed maps of native items become lists and maps item by item.
template <class T>
inline constexpr bool native_vector = false;
template <class T, class A>
inline constexpr bool native_vector<std::vector<T, A>> = is_native<T>::value;
template <class T>
inline constexpr bool native_map = false;
template <class T, class C, class A>
inline constexpr bool native_map<std::map<std::string, T, C, A>> = is_native<T>::value;

}  // namespace detail

class Value : public std::variant<std::monostate, Boolean, Number, std::string, Array, Object> {
 public:
  using Base = std::variant<std::monostate, Boolean, Number, std::string, Array, Object>;
  using List = Array;
  using Map = Object;

  Value() noexcept = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (has_children()) destroy_tree();
  }

  // Builds a value from a native value:
  //   null: std::monostate, nullptr; bool: Boolean; integers: a Number of the signed or
  //   unsigned kind; float and double: a finite value becomes a Number, an infinity the
  //   string "Infinity" or "-Infinity", a NaN the string "NaN"; text: a string;
  //   std::complex: the map {"": real part, "i": imaginary part}; std::vector: a list;
  //   std::map with string keys: a map; an enumeration with a String_Cast table: its
  //   text; any other type through the `from` of its Value_Cast.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> &&
             detail::native<std::remove_cvref_t<T>>)
  Value(T&& native) {
    assign_native(std::forward<T>(native));
  }

  // A null value becomes an empty T (the list or the map type); then the T it holds is
  // returned. Any other alternative raises std::bad_variant_access and stays unchanged.
  template <class T>
    requires(std::is_same_v<T, Array> || std::is_same_v<T, Object>)
  T& promote_as() {
    if (index() == 0) return emplace<T>();
    return std::get<T>(*this);
  }

  // Appends to a list (a null value first becomes an empty list); returns the position.
  Array::iterator emplace_back(Value&& item) {
    auto& list = promote_as<Array>();
    list.emplace_back(std::move(item));
    return std::prev(list.end());
  }
  void push_back(const Value& item) { emplace_back(Value(item)); }
  // Removes the first element of a list (a null value first becomes an empty list).
  // On an empty list it does nothing.
  void pop_front() {
    auto& list = promote_as<Array>();
    if (!list.empty()) list.pop_front();
  }

  // Stores the value built from `native` unless the stored value already equals it.
  // Returns true when the stored value was replaced.
  template <class T>
  bool set(T&& native) {
    Value candidate(std::forward<T>(native));
    if (*this == candidate) return false;
    *this = std::move(candidate);
    return true;
  }

  // get<T>(): for T = Value or an alternative, a const reference to it (a default
  // std::bad_variant_access when another alternative is held); for any other T the value
  // converted through Value_Cast<T> (or the String_Cast table of an enumeration), with a
  // default std::bad_variant_access when it does not convert.
  template <class T>
  decltype(auto) get() const;

  // get<T>(keys...): walks member names and list positions from this value, then reads
  // the value reached as get<T>() does. A step that fails raises JSON::Bad_Access
  // "JSON path '{}' not found." naming the keys after the one that failed.
  template <class T, class Key, class... Keys>
  decltype(auto) get(const Key& key, const Keys&... keys) const;

  // The member of a map; Object::Out_of_Range for a missing key, std::bad_variant_access
  // when this is no map.
  const Value& operator[](std::string_view key) const { return std::get<Object>(*this)[key]; }

  // Same alternative and equal contents; Numbers by their own comparison.
  bool operator==(const Value& other) const;

 private:
  bool has_children() const noexcept {
    if (auto* list = std::get_if<Array>(this)) return !list->empty();
    if (auto* map = std::get_if<Object>(this)) return !map->empty();
    return false;
  }
  void destroy_tree() noexcept;
  void copy_tree(const Value& other);
  const Value* step(std::string_view key) const noexcept;
  const Value* step(long long position) const noexcept;
  [[noreturn]] static void path_not_found(std::string rest);

  // A finite double becomes a Number; the infinities and NaN become their strings.
  static void set_double(Base& self, double x) {
    if (std::fabs(x) <= std::numeric_limits<double>::max())
      self.emplace<Number>(x);
    else if (std::isnan(x))
      self.emplace<std::string>("NaN");
    else
      self.emplace<std::string>(std::signbit(x) ? "-Infinity" : "Infinity");
  }
  template <class T>
  void assign_native(T&& native);
  template <class Key, class... Keys>
  static void append_path(std::string& out, const Key& key, const Keys&... keys);
};

static_assert(std::is_nothrow_move_constructible_v<Value>);
static_assert(std::is_nothrow_move_assignable_v<Value>);

// True when T, without references and cv-qualifiers, is Value or one of its alternatives;
// get<T>() then returns a reference instead of a converted copy.
template <class T>
inline constexpr bool value_or_alternative =
    std::is_same_v<std::remove_cvref_t<T>, Value> ||
    std::is_same_v<std::remove_cvref_t<T>, std::monostate> ||
    std::is_same_v<std::remove_cvref_t<T>, Boolean> ||
    std::is_same_v<std::remove_cvref_t<T>, Number> ||
    std::is_same_v<std::remove_cvref_t<T>, std::string> ||
    std::is_same_v<std::remove_cvref_t<T>, Array> ||
    std::is_same_v<std::remove_cvref_t<T>, Object>;

// ---- JSON text (writer.hpp, reader.hpp) --------------------------------------------------

// Writes the JSON text of `value`: compact while the stream's skipws flag is set (the
// default), indented when it is cleared (std::noskipws). Stream errors set the stream's
// state as any insertion does; a value without alternative raises std::bad_variant_access.
std::ostream& operator<<(std::ostream& out, const Value& value);
// The JSON text of `value`, indented when `pretty` is true.
std::string dump(const Value& value, bool pretty = false);

// ---- template definitions ---------------------------------------------------------------

template <class T>
void Value::assign_native(T&& native) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::monostate> || std::is_same_v<U, std::nullptr_t>) {
  } else if constexpr (std::is_same_v<U, Boolean> || std::is_same_v<U, bool>) {
    emplace<Boolean>(static_cast<bool>(native));
  } else if constexpr (std::is_same_v<U, Number> || detail::integer<U>) {
    emplace<Number>(native);
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    set_double(*this, static_cast<double>(native));
  } else if constexpr (std::is_same_v<U, std::string>) {
    emplace<std::string>(std::forward<T>(native));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    emplace<std::string>(std::string_view(native));
  } else if constexpr (std::is_same_v<U, Array> || std::is_same_v<U, Object>) {
    emplace<U>(std::forward<T>(native));
  } else if constexpr (detail::is_complex<U>::value) {
    auto& map = emplace<Object>();
    set_double(map[std::string_view()], static_cast<double>(native.real()));
    set_double(map["i"], static_cast<double>(native.imag()));
  } else if constexpr (has_string_cast<U>) {
    emplace<std::string>(String_Cast<U, 0>::map().text_of.at(native));
  } else if constexpr (detail::native_vector<U>) {
    auto& list = emplace<Array>();
    for (auto&& item : native) {
      if constexpr (std::is_rvalue_reference_v<T&&>)
        list.emplace_back(std::move(item));
      else
        list.emplace_back(item);
    }
  } else if constexpr (detail::native_map<U>) {
    auto& map = emplace<Object>();
    for (auto&& [key, item] : native) {
      if constexpr (std::is_rvalue_reference_v<T&&>)
        map.emplace_hint(map.end(), key, std::move(item));
      else
        map.emplace_hint(map.end(), key, item);
    }
  } else {
    *this = Value(Value_Cast<U, 0>::from(native));
  }
}

template <class T>
decltype(auto) Value::get() const {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return static_cast<const Value&>(*this);
  } else if constexpr (value_or_alternative<U>) {
    auto* held = std::get_if<U>(this);
    if (!held) throw std::bad_variant_access();
    return static_cast<const U&>(*held);
  } else if constexpr (has_string_cast<U>) {
    auto* text = std::get_if<std::string>(this);
    if (!text) throw std::bad_variant_access();
    auto result = String_Cast<U, 0>::to_if(*text);
    if (!result) throw std::bad_variant_access();
    return U(*result);
  } else if constexpr (requires(const Value& v) { Value_Cast<U, 0>::to_if(v); }) {
    std::optional<U> result = Value_Cast<U, 0>::to_if(*this);
    if (!result) throw std::bad_variant_access();
    return U(std::move(*result));
  } else {
    return U(Value_Cast<U, 0>::to(*this));
  }
}

template <class T, class Key, class... Keys>
decltype(auto) Value::get(const Key& key, const Keys&... keys) const {
  const Value* next;
  if constexpr (std::is_convertible_v<const Key&, std::string_view>)
    next = step(std::string_view(key));
  else
    next = step(static_cast<long long>(key));
  if (!next) {
    std::string rest;
    if constexpr (sizeof...(Keys) > 0) append_path(rest, keys...);
    path_not_found(std::move(rest));
  }
  if constexpr (sizeof...(Keys) == 0)
    return next->template get<T>();
  else
    return next->template get<T>(keys...);
}

template <class Key, class... Keys>
void Value::append_path(std::string& out, const Key& key, const Keys&... keys) {
  out += '/';
  if constexpr (std::is_convertible_v<const Key&, std::string_view>)
    out += std::string_view(key);
  else
    out += std::to_string(static_cast<long long>(key));
  if constexpr (sizeof...(Keys) > 0) append_path(out, keys...);
}

}  // namespace JSON

// A value formats as its compact JSON text, then takes the options of a string (fill,
// alignment, width, precision): fmt::format("{}", value) quotes a value in messages.
template <>
struct fmt::formatter<JSON::Value> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const JSON::Value& value, Context& ctx) const {
    const std::string text = JSON::dump(value, false);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};

#include "VelkIo/json/casts.hpp"

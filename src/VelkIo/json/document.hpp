// Typed JSON documents: a JSON::Proxy that only accepts values of one kind.
//
// `JSON::Document<T, Policies...>` is typed by the alternative (or number type) T it must
// hold and by schema policies: the item type and the maximum item count of a list, a
// default value, and the enumeration whose texts a string may take. Its set() refuses a
// value of the wrong kind with std::bad_variant_access before anything is written.
//
//   T: Boolean, Number, std::string, Array, Object, double or long long.
//   double accepts a Number a double holds exactly and the strings "NaN", "Infinity" and
//   "-Infinity"; long long accepts a Number that is an integer in its range.
//   Enum<E>: any string (the table is for readers); Enum_Range<E, lo, hi> and
//   Enum_Values<E, v...>: a text of E's table whose enumerator is in lo..hi or among v.
//   Default<V>: the document always has a value; while the member is missing it reads as
//   V (an enumerator reads as its text).
//   Item<X>, Max_Items<N>: describe a list for the views over it; set() accepts any list.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "VelkIo/json/proxy.hpp"
#include "VelkIo/json/value.hpp"

namespace JSON {

// Root of every schema policy.
struct Keyword {};

template <class... X>
struct Item;
template <>
struct Item<> : Keyword {};
// The items of the list are viewed as X.
template <class X>
struct Item<X> : Item<> {};

template <std::size_t N>
struct Max_Items : Keyword {};

template <auto... V>
struct Default;
template <>
struct Default<> : Keyword {
  Value default_value;
};
template <auto V>
struct Default<V> : Default<> {
  Default() { default_value = Value(V); }
};

template <class E>
struct Enum : String_Cast<E, 0>, Keyword {};

template <class E, E lo, E hi>
struct Enum_Range : Enum<E> {
  static bool allows(E e) {
    using U = std::underlying_type_t<E>;
    return static_cast<U>(lo) <= static_cast<U>(e) && static_cast<U>(e) <= static_cast<U>(hi);
  }
};

template <class E, E... v>
struct Enum_Values : Enum<E> {
  static bool allows(E e) { return ((e == v) || ...); }
};

template <class T, class... P>
struct Schema : P... {};

namespace detail {

// An integer's magnitude fits the 53-bit significand of a double exactly.
constexpr bool exact_in_double(unsigned long long magnitude) {
  if (magnitude == 0) return true;
  magnitude >>= std::countr_zero(magnitude);
  return std::bit_width(magnitude) <= 53;
}

// Tests a value for the numeric documents: `on_number` gets the number held (as double,
// long long or unsigned long long), `on_text` a string; every other alternative is refused.
// Through std::visit, so that a value left without alternative throws.
template <class OnNumber, class OnText>
bool test_numeric(const Value::Base& value, OnNumber on_number, OnText on_text) {
  return std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, Number>)
          return std::visit(on_number, static_cast<const Number::Base&>(alternative));
        else if constexpr (std::is_same_v<A, std::string>)
          return on_text(alternative);
        else
          return false;
      },
      value);
}

inline bool accepts_double(const Value::Base& value) {
  return test_numeric(
      value,
      [](auto n) {
        using N = decltype(n);
        if constexpr (std::is_same_v<N, double>)
          return true;
        else if constexpr (std::is_same_v<N, long long>)
          return exact_in_double(n < 0 ? 0ull - static_cast<unsigned long long>(n)
                                       : static_cast<unsigned long long>(n));
        else
          return exact_in_double(n);
      },
      [](const std::string& text) {
        return text == "NaN" || text == "Infinity" || text == "-Infinity";
      });
}

inline bool accepts_long_long(const Value::Base& value) {
  return test_numeric(
      value,
      [](auto n) {
        using N = decltype(n);
        if constexpr (std::is_same_v<N, double>)
          // -2^63 up to the largest double below 2^63.
          return std::isfinite(n) && std::trunc(n) == n && n >= -0x1p63 && n < 0x1p63;
        else if constexpr (std::is_same_v<N, long long>)
          return true;
        else
          return n < (1ull << 63);
      },
      [](const std::string&) { return false; });
}

template <class T>
bool holds(const Value::Base& value) {
  // Through std::visit, so that a value left without alternative is refused the same way.
  return std::visit([](const auto& alternative) {
    return std::is_same_v<std::decay_t<decltype(alternative)>, T>;
  }, value);
}

template <class E, class Policy>
bool allowed_text(const Value::Base& value) {
  const auto& text = std::get<std::string>(value);
  auto e = String_Cast<E, 0>::to_if(std::string_view(text));
  return e && Policy::allows(*e);
}

template <class P>
struct restricts_text : std::false_type {};
template <class E, E lo, E hi>
struct restricts_text<Enum_Range<E, lo, hi>> : std::true_type {
  using enumeration = E;
};
template <class E, E... v>
struct restricts_text<Enum_Values<E, v...>> : std::true_type {
  using enumeration = E;
};

}  // namespace detail

template <class T, class... P>
class Document : public Proxy, public Schema<T, P...> {
 public:
  static constexpr bool has_default = std::is_base_of_v<Default<>, Schema<T, P...>>;

  using Proxy::Proxy;
  // The member `key` of the parent. The third argument is accepted for the defaulted
  // string documents that pass one; it is not used.
  Document(Proxy& parent, const char* key, const Value*) : Proxy(parent, key) {}

  using Proxy::operator=;

  // True when set() would take `value`. Throws std::bad_variant_access for a value left
  // without alternative.
  static bool accepts(const Value& value) {
    const Value::Base& v = value;
    bool ok;
    if constexpr (std::is_same_v<T, double>)
      ok = detail::accepts_double(v);
    else if constexpr (std::is_same_v<T, long long>)
      ok = detail::accepts_long_long(v);
    else
      ok = detail::holds<T>(v);
    if constexpr (std::is_same_v<T, std::string>) {
      ok = ok && (check_text<P>(v) && ...);
    }
    return ok;
  }

  void set(const Value& value, bool quiet = false) override {
    if (!accepts(value)) throw std::bad_variant_access();
    Proxy::set(value, quiet);
  }

  explicit operator bool() const override { return has_value(); }

  bool has_value() const override {
    if constexpr (has_default)
      return true;
    else
      return Proxy::has_value();
  }

  const Value* value() const override {
    if constexpr (has_default) {
      const Value* bound = Proxy::value();
      return bound ? bound : &this->default_value;
    } else {
      return Proxy::value();
    }
  }

 private:
  template <class Policy>
  static bool check_text(const Value::Base& v) {
    if constexpr (detail::restricts_text<Policy>::value)
      return detail::allowed_text<typename detail::restricts_text<Policy>::enumeration, Policy>(v);
    else
      return true;
  }
};

}  // namespace JSON

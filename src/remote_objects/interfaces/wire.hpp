// The one JSON form of every argument and result type of the remote interfaces.
//
// Both halves of the object layer convert through these codecs, for calls and callbacks
// alike: the client writes arguments and reads results, the server reads arguments and
// writes results. The JSON text does not keep the kind of a Number (2.0 is sent as 2 and
// arrives as an integer, 5 arrives unsigned), so every reader accepts each Number kind
// whose value fits:
//
//   type                      written as                    read from
//   std::string               string                        string
//   bool                      Boolean                       Boolean
//   int, signed enumerations  signed Number                 integral Number in int range
//   unsigned enumerations     unsigned Number               integral Number, 0..2^32-1
//   unsigned long             unsigned Number               integral Number, 0..2^64-1
//   double                    Number; non-finite as "NaN",  Number exact in a double, or
//                             "Infinity", "-Infinity"       exactly one of those strings
//   JSON::Value               itself                        anything
//   JSON::Array               itself                        a list
//   std::vector<T>            list of T                     list, every element a T
//   std::pair<A, B>           [A, B]                        list of exactly two
//   Devices (multimap)        list of [key, value], in map  list only (a JSON object is
//                             order                         refused); equal keys keep
//                                                           list order
//   map of texts (tasks)      object of texts               an object of texts, or a list
//                                                           of [key, text] pairs whose
//                                                           keys are all different
//   OProp                     property XML text ("root"     a string, any form the
//                             element with oprop_version)   property XML reader detects
//   Query, Error              their JSON objects (records.hpp)
//   T* (host addresses)       the address, unsigned Number  as unsigned long, unchecked
//
// "Integral Number" means a signed or unsigned integer, or a finite double without
// fraction (so -0.0 reads as 0). Every refusal throws std::bad_variant_access with the
// text "bad variant access"; a reader never reads past the end of a list and never
// hands on a partly read value. A property XML text that the reader cannot read throws
// the property reader's own error (a std::exception, never std::bad_variant_access).
// Remote objects and callbacks travel as ids (write_id / read_id); turning ids into
// objects belongs to each half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_objects/interfaces/records.hpp"

namespace Remote::wire {

// Throws the refusal of every reader: std::bad_variant_access, "bad variant access".
[[noreturn]] void refuse();

template <class T, class Enable = void>
struct Codec;

// The JSON form of `x`.
template <class T>
JSON::Value write(T const& x) {
  return Codec<T>::write(x);
}

// `value` read as T: a reference into `value` for std::string, JSON::Value and JSON::Array
// (nothing is copied), a T for every other type.
template <class T>
decltype(auto) read(JSON::Value const& value) {
  return Codec<T>::read(value);
}

// `value` read as T, moving strings, values and lists out of it.
template <class T>
T take(JSON::Value&& value) {
  if constexpr (std::is_same_v<T, JSON::Value>) {
    return std::move(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, JSON::Array>) {
    return std::move(Codec<T>::read(value));
  } else {
    return Codec<T>::read(value);
  }
}

// Object ids, slot ids and host addresses: unsigned Numbers.
inline JSON::Value write_id(unsigned long id) { return JSON::Value(id); }
unsigned long read_id(JSON::Value const& value);

// The N elements of a parameter list, after checking that `params` is a list of exactly
// N elements (anything else is refused). The pointers stay valid while `params` lives.
template <std::size_t N>
std::array<JSON::Value const*, N> elements(JSON::Value const& params) {
  auto* list = std::get_if<JSON::Array>(&params);
  if (!list || list->size() != N) refuse();
  std::array<JSON::Value const*, N> out{};
  std::size_t i = 0;
  for (auto const& element : *list) out[i++] = &element;
  return out;
}

// ---- scalars ----------------------------------------------------------------------------

// Alternatives of a JSON value, read as a reference to the alternative held (const when
// the value is).
template <class A>
struct Alternative_Codec {
  static JSON::Value write(A const& x) { return JSON::Value(x); }
  template <class V>
    requires std::is_same_v<std::remove_const_t<V>, JSON::Value>
  static auto& read(V& value) {
    auto* held = std::get_if<A>(&value);
    if (!held) refuse();
    return *held;
  }
};

template <>
struct Codec<std::string> : Alternative_Codec<std::string> {};

template <>
struct Codec<bool> {
  static JSON::Value write(bool x) { return JSON::Value(x); }
  static bool read(JSON::Value const& value) {
    auto* held = std::get_if<JSON::Boolean>(&value);
    if (!held) refuse();
    return held->value;
  }
};

template <class I>
  requires JSON::detail::integer<I>
struct Codec<I> {
  static JSON::Value write(I x) { return JSON::Value(x); }
  static I read(JSON::Value const& value) {
    auto result = JSON::detail::integer_of<I>(value);
    if (!result) refuse();
    return *result;
  }
};

// Enumerations travel as the integer of their underlying type, checked against that
// type's range only.
template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  using Underlying = std::underlying_type_t<E>;
  static JSON::Value write(E x) { return JSON::Value(static_cast<Underlying>(x)); }
  static E read(JSON::Value const& value) { return static_cast<E>(Codec<Underlying>::read(value)); }
};

template <>
struct Codec<double> {
  static JSON::Value write(double x) { return JSON::Value(x); }
  static double read(JSON::Value const& value) {
    auto result = JSON::Value_Cast<double, 0>::to_if(value);
    if (!result) refuse();
    return *result;
  }
};

template <>
struct Codec<JSON::Value> {
  static JSON::Value write(JSON::Value const& x) { return x; }
  static JSON::Value const& read(JSON::Value const& value) { return value; }
};

template <>
struct Codec<JSON::Array> : Alternative_Codec<JSON::Array> {};

// Addresses inside the host process. They mean something only there; the reader turns
// any unsigned 64-bit number into a pointer without looking at it.
template <class T>
struct Codec<T*> {
  static JSON::Value write(T* x) {
    return write_id(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(x)));
  }
  static T* read(JSON::Value const& value) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(read_id(value)));
  }
};

// ---- composites -------------------------------------------------------------------------

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static JSON::Value write(std::pair<A, B> const& x) {
    JSON::Array list;
    list.push_back(Codec<A>::write(x.first));
    list.push_back(Codec<B>::write(x.second));
    return JSON::Value(std::move(list));
  }
  static std::pair<A, B> read(JSON::Value const& value) {
    auto [first, second] = elements<2>(value);
    return {Codec<A>::read(*first), Codec<B>::read(*second)};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static JSON::Value write(std::vector<T> const& x) {
    JSON::Array list;
    for (auto const& item : x) list.push_back(Codec<T>::write(item));
    return JSON::Value(std::move(list));
  }
  static std::vector<T> read(JSON::Value const& value) {
    auto* list = std::get_if<JSON::Array>(&value);
    if (!list) refuse();
    std::vector<T> out;
    out.reserve(list->size());
    for (auto const& item : *list) out.push_back(Codec<T>::read(item));
    return out;
  }
};

template <>
struct Codec<std::multimap<std::string, std::string>> {
  static JSON::Value write(std::multimap<std::string, std::string> const& x);
  static std::multimap<std::string, std::string> read(JSON::Value const& value);
};

template <>
struct Codec<std::map<std::string, std::string>> {
  static JSON::Value write(std::map<std::string, std::string> const& x);
  static std::map<std::string, std::string> read(JSON::Value const& value);
};

template <>
struct Codec<OProp> {
  static JSON::Value write(OProp const& x);
  static OProp read(JSON::Value const& value);
};

template <>
struct Codec<Query> {
  static JSON::Value write(Query const& x) { return to_json(x); }
  static Query read(JSON::Value const& value) { return query_from_json(value); }
};

template <>
struct Codec<Error> {
  static JSON::Value write(Error const& x) { return to_json(x); }
  static Error read(JSON::Value const& value) { return error_from_json(value); }
};

}  // namespace Remote::wire

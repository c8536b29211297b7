// What the generated wrappers call to convert arguments and results (see typemaps.i).
// Argument helpers return false with a Python exception set; result helpers return a new
// reference, or null with a Python exception set.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/value.hpp"
#include "python/json_bridge.hpp"
#include "python/numpy_arrays.hpp"
#include "python/properties.hpp"
#include "python/slots.hpp"
#include "remote_objects/interfaces/wire.hpp"

namespace Python {

// Whether a wrapper may wait for the host, decided as the wrappers are built from the
// wrapper's name ($symname) and its native declaration ($decl, "Remote::Device::status()
// const"): the methods of the remote interfaces, which a client proxy makes remote calls
// (a wrapper cannot tell a proxy from a local object), and File::write, which reads the
// stack it is given. Constructors, releases, the records, the other methods of local
// files and the module functions (connecting waits in slices of its own) wait for none.
constexpr bool may_wait_for_host(std::string_view wrapper, std::string_view declaration) {
  if (wrapper.starts_with("new_") || wrapper.starts_with("delete_")) return false;
  const std::string_view name = declaration.substr(0, declaration.find('('));
  if (name == "Remote::File::write") return true;
  const auto last = name.rfind("::");
  if (last == std::string_view::npos) return false;
  const std::string_view owner = name.substr(0, last);
  for (const std::string_view local : {"Remote", "Python", "Remote::Query", "Remote::Error", "Remote::File"})
    if (owner == local) return false;
  return true;
}

// RuntimeError with the exception's text.
inline void set_runtime_error(std::exception const& e) { PyErr_SetString(PyExc_RuntimeError, e.what()); }

// RuntimeError for a wrapped instance that holds no object; `where` is the argument text.
inline void set_empty_object_error(const char* where) {
  PyErr_Format(PyExc_RuntimeError, "%s: the object is empty", where);
}

// Runs `convert`, which fills an argument; false with RuntimeError set when it throws.
template <class F>
bool converted_argument(F&& convert) {
  try {
    convert();
    return true;
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return false;
  }
}

// Runs `make`, which returns a new reference; null with RuntimeError set when it throws.
template <class F>
PyObject* converted_result(F&& make) {
  try {
    return make();
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return nullptr;
  }
}

// Anything json_value converts.
inline bool json_argument(PyObject* input, JSON::Value& out) {
  return converted_argument([&] { out = json_value(input); });
}

// What converts to a JSON string: a str (and a non-finite float, which becomes "NaN" and
// the like); any other kind fails with "bad variant access".
inline bool string_argument(PyObject* input, std::string& out) {
  return converted_argument([&] { out = Remote::wire::take<std::string>(json_value(input)); });
}

// Any sequence with a length, item by item as json_value converts them.
inline bool array_argument(PyObject* input, JSON::Array& out) {
  return converted_argument([&] { out = json_array(input); });
}

// What json_value turns into the JSON form of T (Remote::wire): a sequence of str for a
// vector of strings, [int, str] for a key, and so on; any other kind fails with "bad
// variant access".
template <class T>
bool wire_argument(PyObject* input, T& out) {
  return converted_argument([&] { out = Remote::wire::take<T>(json_value(input)); });
}

// P is std::shared_ptr<Velk::Function<Sig>>; a callable becomes its registered slot.
template <class P>
bool callback_argument(PyObject* input, P& out) {
  return converted_argument([&] { out = create<P>(input); });
}

// Anything ompy_py2prop converts, into an empty property.
inline bool property_argument(PyObject* input, OProp& out) {
  return converted_argument([&] { ompy_py2prop(input, out); });
}

// A stack element type: anything NumPy reads as a data type of the ten stack types.
inline bool type_argument(PyObject* input, Remote::Type& out) {
  return converted_argument([&] { out = remote_type(input); });
}

inline PyObject* json_result(JSON::Value const& value) {
  return converted_result([&] { return python_value(value); });
}

inline PyObject* array_result(JSON::Array const& list) {
  return converted_result([&] { return python_array(list); });
}

// The JSON form of `x`, converted: lists for vectors and pairs, str for strings, non-finite
// doubles as "NaN", "Infinity" and "-Infinity".
template <class T>
PyObject* wire_result(T const& x) {
  return converted_result([&] { return python_value(Remote::wire::write(x)); });
}

inline PyObject* property_result(OProp const& value) {
  return converted_result([&] { return ompy_prop2py(value); });
}

// The NumPy scalar type of the element type.
inline PyObject* type_result(Remote::Type type) {
  return converted_result([&] { return numpy_type(type); });
}

// The whole text (NUL characters kept), which must be valid UTF-8.
inline PyObject* string_result(std::string const& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

}  // namespace Python

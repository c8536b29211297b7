// What the generated wrappers call to convert arguments and results (see typemaps.i).
// Argument helpers return false with a Python exception set; result helpers return a new
// reference, or null with a Python exception set.
#pragma once

#include <Python.h>

#include <exception>
#include <string>

#include "VelkIo/json/value.hpp"
#include "python/json_bridge.hpp"
#include "python/slots.hpp"

namespace Python {

// RuntimeError with the exception's text.
inline void set_runtime_error(std::exception const& e) { PyErr_SetString(PyExc_RuntimeError, e.what()); }

// Anything json_value converts.
inline bool json_argument(PyObject* input, JSON::Value& out) {
  try {
    out = json_value(input);
    return true;
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return false;
  }
}

// What converts to a JSON string: a str (and a non-finite float, which becomes "NaN" and
// the like); any other kind fails with "bad variant access".
inline bool string_argument(PyObject* input, std::string& out) {
  try {
    out = json_value(input).get<std::string>();
    return true;
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return false;
  }
}

// P is std::shared_ptr<Velk::Function<Sig>>; a callable becomes its registered slot.
template <class P>
bool callback_argument(PyObject* input, P& out) {
  try {
    out = create<P>(input);
    return true;
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return false;
  }
}

inline PyObject* json_result(JSON::Value const& value) {
  try {
    return python_value(value);
  } catch (const std::exception& e) {
    set_runtime_error(e);
    return nullptr;
  }
}

// The whole text (NUL characters kept), which must be valid UTF-8.
inline PyObject* string_result(std::string const& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

}  // namespace Python

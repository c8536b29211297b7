// Conversions between Python objects and JSON values: every argument and result that
// crosses between a script and the remote interfaces passes through here, and so do the
// arguments and results of Python callbacks. All functions run with the interpreter lock
// held.
//
// Python to JSON, first match wins: None; True and False (Booleans); int (a signed
// Number; beyond 64 bits "Value conversion overflow."); float; complex (the map
// {"": real, "i": imaginary}); NumPy scalars and 0-d arrays by their type; str; sequences
// with a length (lists); wrapped remote objects (their object id); dict (maps); anything
// else "Unsupported value type.". Non-finite doubles become "NaN", "Infinity",
// "-Infinity". Nesting is bounded by the interpreter's recursion limit (RecursionError),
// so a container that holds itself is refused.
//
// JSON to Python: null None, Boolean bool, Number int or float, string str (strict UTF-8,
// NUL characters kept), list list, a map in the complex form complex, other maps dict.
#pragma once

#include <Python.h>

#include <memory>

#include "VelkIo/json/value.hpp"

namespace Remote {
class IsConvertible;

// The remote object a wrapper instance holds, sharing its ownership; empty for anything
// that wraps no Remote::IsConvertible. Leaves no Python error pending. Defined with the
// wrapper layer, which knows the wrapped types.
std::shared_ptr<IsConvertible> to_object(PyObject* object);
}  // namespace Remote

namespace Python {

// New references; null with the Python error set when a string is not valid UTF-8, the
// nesting is too deep or the interpreter fails to make an object. A value left without
// alternative throws std::bad_variant_access.
PyObject* python_value(JSON::Value const& value);
PyObject* python_array(JSON::Array const& list);
PyObject* python_object(JSON::Object const& map);

// Borrow their argument. Failures throw (texts above); a null argument throws the
// pending Python error (fetch_error).
JSON::Value json_value(PyObject* object);
// Any sequence with a length; one without fails with the interpreter's error.
JSON::Array json_array(PyObject* sequence);
// A dict (or a dict subclass) with str keys.
JSON::Object json_object(PyObject* object);

}  // namespace Python

/*
 * Converts Python objects to JSON values and back, each direction by a set of functions that
 * recurse through one another for nested containers. Toward JSON, json_value picks a branch by the
 * object's type and hands sequences and dicts to json_array and json_object, which call it again
 * for their members; failures leave as C++ exceptions. Toward Python, python_value does the same
 * with python_array and python_object, but conversion failures return null with the Python error
 * pending. The container functions count their depth through Nesting, and everything here needs
 * the interpreter lock held.
 */
#include "python/json_bridge.hpp"

#include "python/numpy_api.hpp"

#include <complex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "python/handles.hpp"
#include "remote_transport/object.hpp"

namespace Python {

namespace {

// Both texts are appended directly to "maximum recursion depth exceeded", hence the leading space.
constexpr const char* _s_to_json = " while converting a Python object to JSON";
constexpr const char* _s_to_python = " while converting JSON to a Python object";

// The conversions to JSON report by exception.
[[noreturn]] void _s_too_deep() { throw Nesting::too_deep(_s_to_json); }

[[noreturn]] void _s_unsupported_array_type() {
  throw std::invalid_argument("Unsupported array type.");
}

bool _s_supported_scalar(int type) {
  switch (type) {
    case NPY_BOOL: case NPY_BYTE: case NPY_UBYTE: case NPY_SHORT: case NPY_USHORT:
    case NPY_INT: case NPY_UINT: case NPY_LONG: case NPY_ULONG: case NPY_FLOAT:
    case NPY_DOUBLE: case NPY_CFLOAT: case NPY_CDOUBLE:
      return true;
    default:
      return false;
  }
}

// A NumPy scalar or 0-d array. Its type is checked before any bytes are copied, so the
// buffer below only ever receives one of the listed types (the largest is 16 bytes).
[[gnu::noinline]] JSON::Value _s_numpy_scalar(PyObject* object) {
  Object scalar;
  int type;
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // For a 0-d array the type number comes from the array's own descriptor, so an unsupported one
    // is refused before a scalar is made.
    type = PyArray_DESCR(array)->type_num;
    if (!_s_supported_scalar(type)) _s_unsupported_array_type();
    // The array's element as a native-order scalar of the same type.
    scalar = Object(PyArray_ToScalar(PyArray_DATA(array), array));
    if (!scalar) throw fetch_error();
  } else {
    // This call returns a new reference, so the type number is read before the descriptor is given
    // up.
    PyArray_Descr* descr = PyArray_DescrFromScalar(object);
    if (!descr) throw fetch_error();
    type = descr->type_num;
    Py_DECREF(descr);
    if (!_s_supported_scalar(type)) _s_unsupported_array_type();
    // Assigning a raw pointer adds a reference, which the borrowed argument needs; the array
    // branch wraps its new scalar with the constructor, which adds none.
    scalar = object;
  }
  union {
    npy_bool b;
    npy_byte i8;
    npy_ubyte u8;
    npy_short i16;
    npy_ushort u16;
    npy_int i32;
    npy_uint u32;
    npy_long i64;
    npy_ulong u64;
    npy_float f32;
    npy_double f64;
    npy_float c64[2];  // real, imaginary
    npy_double c128[2];
  } buffer;
  PyArray_ScalarAsCtype(scalar, &buffer);
  switch (type) {
    // A NumPy bool becomes the number 0 or 1, not a JSON boolean as Python's True and False do.
    case NPY_BOOL: return JSON::Value(static_cast<unsigned long long>(buffer.b != 0));
    case NPY_BYTE: return JSON::Value(static_cast<long long>(buffer.i8));
    case NPY_UBYTE: return JSON::Value(static_cast<unsigned long long>(buffer.u8));
    case NPY_SHORT: return JSON::Value(static_cast<long long>(buffer.i16));
    case NPY_USHORT: return JSON::Value(static_cast<unsigned long long>(buffer.u16));
    case NPY_INT: return JSON::Value(static_cast<long long>(buffer.i32));
    case NPY_UINT: return JSON::Value(static_cast<unsigned long long>(buffer.u32));
    case NPY_LONG: return JSON::Value(static_cast<long long>(buffer.i64));
    case NPY_ULONG: return JSON::Value(static_cast<unsigned long long>(buffer.u64));
    case NPY_FLOAT: return JSON::Value(static_cast<double>(buffer.f32));
    case NPY_DOUBLE: return JSON::Value(static_cast<double>(buffer.f64));
    case NPY_CFLOAT:
      return JSON::Value(std::complex<double>(buffer.c64[0], buffer.c64[1]));
    default:  // NPY_CDOUBLE
      return JSON::Value(std::complex<double>(buffer.c128[0], buffer.c128[1]));
  }
}

// Staying out of line keeps these locals out of json_value's stack frame, which repeats at every
// nesting level.
[[gnu::noinline]] JSON::Value _s_remote_object(std::shared_ptr<Remote::IsConvertible> const& object) {
  // Only a proxy of the host connection has an id the host knows.
  auto* proxy = dynamic_cast<Remote::Abstract_Adapter*>(object.get());
  if (!proxy) throw std::runtime_error("Invalid object.");
  return JSON::Value(static_cast<unsigned long long>(proxy->id));
}

}  // namespace

// ---- Python to JSON -------------------------------------------------------------------------

JSON::Value json_value(PyObject* object) {
  // Null is taken as the result of a failed Python call, whose pending error is turned into the
  // exception.
  if (!object) throw fetch_error();
  if (object == Py_None) return JSON::Value();
  // The two bool tests must precede the int test: bool is a subclass of int, so True would
  // otherwise become the number 1.
  if (object == Py_True) return JSON::Value(true);
  if (object == Py_False) return JSON::Value(false);
  if (PyLong_Check(object)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    // An int outside -2^63 to 2^63-1 sets only the flag and leaves no Python error pending, so the
    // exception is made here.
    if (overflow) throw std::invalid_argument("Value conversion overflow.");
    // -1 is both a valid result and the error mark; only a pending error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw fetch_error();
    return JSON::Value(v);
  }
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) throw fetch_error();
    return JSON::Value(v);
  }
  if (PyComplex_Check(object))
    return JSON::Value(
        std::complex<double>(PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object)));
  // A 0-d array has no length, so it must be caught before the sequence branch. Arrays with
  // dimensions go on to that branch and convert row by row: shape (2, 3) gives a list of two lists
  // of three numbers.
  if (PyArray_IsScalar(object, Generic) ||
      (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0))
    return _s_numpy_scalar(object);
  // A str is also a sequence whose items are again strs, so testing for sequences first would
  // recurse until the nesting limit.
  if (PyUnicode_Check(object)) return JSON::Value(Borrowed_Object(object).as<std::string>());
  // PySequence_Check is false for dicts, which therefore reach json_object below.
  if (PySequence_Check(object)) {
    if (PySequence_Size(object) >= 0) return JSON::Value(json_array(object));
    // No length: not a list after all.
    PyErr_Clear();
  }
  if (auto remote = Remote::to_object(object)) return _s_remote_object(remote);
  return JSON::Value(json_object(object));
}

JSON::Array json_array(PyObject* sequence) {
  // The length is read once: items appended during the conversion are left out, and a list that
  // shrinks makes the item fetch fail and throw.
  const Py_ssize_t n = PySequence_Size(sequence);
  if (n < 0) throw fetch_error();
  Nesting nesting(_s_to_json);
  if (!nesting) _s_too_deep();
  JSON::Array list;
  // A list subclass may override item access, so only exact lists take the direct route.
  const bool list_exact = PyList_CheckExact(sequence);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each item is held while it converts: the conversion may run Python code that
    // changes the sequence.
    Object item(list_exact ? PyList_GetItemRef(sequence, i) : PySequence_GetItem(sequence, i));
    if (!item) throw fetch_error();
    list.emplace_back(json_value(item));
  }
  return list;
}

JSON::Object json_object(PyObject* object) {
  if (!PyDict_Check(object)) throw std::invalid_argument("Unsupported value type.");
  Nesting nesting(_s_to_json);
  if (!nesting) _s_too_deep();
  JSON::Object map;
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(object, &position, &key, &value)) {
    // PyDict_Next lends its references, so both are held while the value converts. A key that is
    // not a str makes as() throw.
    Borrowed_Object held_key(key), held_value(value);
    map.insert_or_assign(held_key.as<std::string>(), json_value(held_value));
  }
  return map;
}

// ---- JSON to Python -------------------------------------------------------------------------

PyObject* python_value(JSON::Value const& value) {
  // The case numbers are the positions of the alternatives in the variant and must follow its
  // order.
  switch (value.index()) {
    case 0:
      return Py_NewRef(Py_None);
    case 1:
      return PyBool_FromLong(std::get<JSON::Boolean>(value).value);
    case 2: {
      const auto& number = std::get<JSON::Number>(value);
      switch (number.index()) {
        // The stored alternative decides the Python type, so a double 1.0 comes back as a float
        // and an integer 1 as an int.
        case 0: return PyFloat_FromDouble(*std::get_if<0>(&number));
        case 1: return PyLong_FromLongLong(*std::get_if<1>(&number));
        default: return PyLong_FromUnsignedLongLong(*std::get_if<2>(&number));
      }
    }
    case 3: {
      const auto& text = std::get<std::string>(value);
      // Passing the size keeps embedded NUL characters; with null for the error mode, decoding is
      // strict and malformed UTF-8 returns null with the error pending.
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case 4:
      return python_array(std::get<JSON::Array>(value));
    case 5: {
      const auto& map = std::get<JSON::Object>(value);
      // An object that reads as a complex number becomes a Python complex; any other becomes a
      // dict.
      if (const auto c = JSON::Value_Cast<std::complex<double>, 0>::to_if(map))
        return PyComplex_FromDoubles(c->real(), c->imag());
      return python_object(map);
    }
    default:
      // Valueless: std::visit raises its own std::bad_variant_access.
      std::visit([](const auto&) {}, static_cast<const JSON::Value::Base&>(value));
      return nullptr;
  }
}

PyObject* python_array(JSON::Array const& list) {
  Nesting nesting(_s_to_python);
  if (!nesting) return nullptr;
  Object result(PyList_New(static_cast<Py_ssize_t>(list.size())));
  Py_ssize_t i = 0;
  for (auto it = list.begin(); result && it != list.end(); ++it, ++i) {
    PyObject* item = python_value(*it);
    // Dropping the list releases the items set so far and ends the loop, so null is returned with
    // the item's error still pending. PyList_SET_ITEM takes over the item's reference, which is
    // why it is a bare pointer.
    if (!item) result = Object();
    else PyList_SET_ITEM(result.get(), i, item);
  }
  return result.release();
}

PyObject* python_object(JSON::Object const& map) {
  Nesting nesting(_s_to_python);
  if (!nesting) return nullptr;
  Object result(PyDict_New());
  for (auto it = map.begin(); result && it != map.end(); ++it) {
    Object key(PyUnicode_DecodeUTF8(it->first.data(), static_cast<Py_ssize_t>(it->first.size()),
                                    nullptr));
    // A key that fails to decode skips the value, so its error stays the pending one.
    Object item(key ? python_value(it->second) : nullptr);
    // Unlike the list macro, PyDict_SetItem adds its own references, so both handles still release
    // theirs.
    if (!item || PyDict_SetItem(result, key, item) < 0) result = Object();
  }
  return result.release();
}

}  // namespace Python

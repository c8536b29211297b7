// Property values to Python objects.
//
// Scalars: int32, double, complex double, logical and wide text become int, float, complex,
// bool and str; the other numbers NumPy scalars of their type. Arrays become NumPy arrays of
// the shape reversed (the first property dimension varies fastest, so the bytes stay where
// they are), or lists, tuples, bytes or bytearrays as their sequence kind asks. Structures
// become instances of a registered class or dictionaries; cells their held value.
#include "python/properties.hpp"

#include <algorithm>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "python/handles.hpp"

namespace {

using Python::Object;

constexpr const char* _s_to_python = " while converting a property to a Python object";

[[noreturn]] void _s_fail(const char* text) { throw std::runtime_error(text); }

// A new reference from the interpreter, or the pending error as an exception.
PyObject* _s_made(PyObject* object) {
  if (!object) throw Python::fetch_error();
  return object;
}

// ---- scalars --------------------------------------------------------------------------------

// The numbers without a Python type of their own: NumPy scalars of the mapped type.
template <class T>
PyObject* _s_scalar(const T& value) {
  Object descr(reinterpret_cast<PyObject*>(PyArray_DescrFromType(ompy_get_npy(OPropType<T>::code))));
  if (!descr) throw Python::fetch_error();
  return _s_made(PyArray_Scalar(const_cast<T*>(&value),
                                reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
}

PyObject* _s_scalar(bool value) { return _s_made(PyBool_FromLong(value)); }
PyObject* _s_scalar(int value) { return _s_made(PyLong_FromLong(value)); }
PyObject* _s_scalar(double value) { return _s_made(PyFloat_FromDouble(value)); }
PyObject* _s_scalar(const std::complex<double>& value) {
  return _s_made(PyComplex_FromDoubles(value.real(), value.imag()));
}
PyObject* _s_scalar(const OPropstring& text) {
  return Python::str_from_ucs4(text.data(), text.size());
}
// A single cell stands for the value it holds.
PyObject* _s_scalar(const OProp& cell) { return ompy_prop2py(cell); }

// A str made from a member name, for a dictionary key or an attribute name.
Object _s_member_key(const std::string& name) {
  return Object(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
}

[[noreturn]] void _s_insert_failed(const std::string& name) {
  throw VelkError(nullptr, nullptr, 0)("Inserting '%s' value into dict failed.",
                                       Velk::escape_controls(name).c_str());
}

// The members but "__classname__", in order, set as attributes of `instance`, or stored in
// a new dictionary when `instance` is null.
PyObject* _s_fill_structure(const OPropstruct& members, Object instance) {
  const bool as_dict = !instance;
  if (as_dict) {
    instance = Object(PyDict_New());
    if (!instance) _s_fail("Could not create object to hold structure.");
  }
  for (const auto& [name, member] : members) {
    if (name == "__classname__") continue;
    Object value(ompy_prop2py(member));
    Object key = _s_member_key(name);
    if (!key || (as_dict ? PyDict_SetItem(instance, key, value) : PyObject_SetAttr(instance, key, value)) < 0)
      _s_insert_failed(name);
  }
  return instance.release();
}

PyObject* _s_scalar(const OPropstruct& members) {
  std::string class_name = "lythpy.Struct";
  const auto named = members.find("__classname__");
  if (named != members.end()) class_name = named->second.get<OPropstring>().to_utf8();
  if (class_name != "dict") {
    // Held across the call, which may run code that replaces the registry's entry.
    Python::Borrowed_Object type(Python::class_registry_.find_structure_class(class_name));
    if (type) {
      Object instance(PyObject_CallNoArgs(type));
      if (instance) return _s_fill_structure(members, std::move(instance));
    }
    // No such class, or it cannot be made without arguments: a dictionary instead.
    PyErr_Clear();
  }
  return _s_fill_structure(members, Object());
}

// ---- arrays ---------------------------------------------------------------------------------

// A new C-ordered NumPy array of the property array's dimensions reversed, not filled.
// `itemsize` sets the element size of the flexible types.
Object _s_get_NumpyArray(const OProparrayBase& array, NPY_TYPES type, npy_intp itemsize = 0) {
  if (type == NPY_NOTYPE) _s_fail("Unsupported type.");
  const std::vector<std::size_t> dims = array.get_size(true);
  const std::vector<npy_intp> shape(dims.rbegin(), dims.rend());
  PyArray_Descr* descr = PyArray_DescrNewFromType(type);
  if (!descr) throw Python::fetch_error();
  if (itemsize) PyDataType_SET_ELSIZE(descr, itemsize);
  Object result(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()),
                                     const_cast<npy_intp*>(shape.data()), nullptr, nullptr, 0,
                                     nullptr));
  if (!result) _s_fail("Could not create NumPy array.");
  return result;
}

char* _s_bytes_of(const Object& array) {
  return static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// A list or a tuple of the elements in storage order, whatever the dimensions.
template <class T>
PyObject* _s_sequence(const OProparray<T>& array, bool tuple) {
  const auto n = static_cast<Py_ssize_t>(array.size());
  Object result(tuple ? PyTuple_New(n) : PyList_New(n));
  if (!result) _s_fail(tuple ? "Could not create tuple." : "Could not create list.");
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = _s_scalar(array[static_cast<std::size_t>(i)]);
    if (tuple) PyTuple_SET_ITEM(result.get(), i, item);
    else PyList_SET_ITEM(result.get(), i, item);
  }
  return result.release();
}

std::uint64_t _s_kind(const OProparrayBase& array) {
  return array.userbits & Python::sequence_kind_mask;
}

// Numbers.
template <class T>
PyObject* _s_array(const OProparray<T>& array) {
  const std::uint64_t kind = _s_kind(array);
  if constexpr (std::is_same_v<T, unsigned char>) {
    const auto* bytes = reinterpret_cast<const char*>(array.data());
    const auto n = static_cast<Py_ssize_t>(array.size());
    if (kind == Python::kind_bytes) {
      PyObject* result = PyBytes_FromStringAndSize(bytes, n);
      if (!result) _s_fail("Could not create bytes object.");
      return result;
    }
    if (kind == Python::kind_bytearray) {
      PyObject* result = PyByteArray_FromStringAndSize(bytes, n);
      if (!result) _s_fail("Could not create byte array object.");
      return result;
    }
  }
  if (kind == Python::kind_tuple || kind == Python::kind_list)
    return _s_sequence(array, kind == Python::kind_tuple);
  Object result = _s_get_NumpyArray(array, ompy_get_npy(OPropType<T>::code));
  if (!array.empty()) std::memcpy(_s_bytes_of(result), array.data(), array.size() * sizeof(T));
  return result.release();
}

// Logical arrays are NumPy bool arrays whatever their kind.
PyObject* _s_array(const OProparray<bool>& array) {
  Object result = _s_get_NumpyArray(array, NPY_BOOL);
  auto* bytes = reinterpret_cast<npy_bool*>(_s_bytes_of(result));
  for (std::size_t i = 0; i < array.size(); ++i) bytes[i] = array[i] ? 1 : 0;
  return result.release();
}

// Wide texts: a NumPy unicode array as wide as the longest text.
PyObject* _s_array(const OProparray<OPropstring>& array) {
  const std::uint64_t kind = _s_kind(array);
  if (kind == Python::kind_tuple || kind == Python::kind_list)
    return _s_sequence(array, kind == Python::kind_tuple);
  std::size_t longest = 1;  // NumPy has no unicode type of width 0
  for (const auto& text : array) longest = std::max(longest, text.size());
  const auto itemsize = static_cast<npy_intp>(longest * sizeof(Py_UCS4));
  Object result = _s_get_NumpyArray(array, NPY_UNICODE, itemsize);
  char* slot = _s_bytes_of(result);
  for (const auto& text : array) {
    // Made as a str first: code points that no str holds are refused as they are there.
    Object item(_s_scalar(text));
    std::memset(slot, 0, static_cast<std::size_t>(itemsize));
    if (!PyUnicode_AsUCS4(item, reinterpret_cast<Py_UCS4*>(slot), static_cast<Py_ssize_t>(longest), 0))
      throw Python::fetch_error();
    slot += itemsize;
  }
  return result.release();
}

// Cells holding uint8 arrays as a NumPy byte-string array, zero-padded to the longest.
PyObject* _s_get_NumpyStringArray(const OProparray<OProp>& cells) {
  std::size_t longest = 1;  // NumPy has no byte-string type of width 0
  for (const auto& cell : cells)
    longest = std::max(longest, cell.get<OProparray<unsigned char>>().size());
  Object result = _s_get_NumpyArray(cells, NPY_STRING, static_cast<npy_intp>(longest));
  char* slot = _s_bytes_of(result);
  for (const auto& cell : cells) {
    const auto& bytes = cell.get<OProparray<unsigned char>>();
    if (!bytes.empty()) std::memcpy(slot, bytes.data(), bytes.size());
    std::memset(slot + bytes.size(), 0, longest - bytes.size());
    slot += longest;
  }
  return result.release();
}

// Cells: their values in a sequence or a NumPy object array.
PyObject* _s_array(const OProparray<OProp>& cells) {
  const std::uint64_t kind = _s_kind(cells);
  if (kind == Python::kind_tuple || kind == Python::kind_list)
    return _s_sequence(cells, kind == Python::kind_tuple);
  if (cells.userbits & Python::kind_bytes) return _s_get_NumpyStringArray(cells);
  Object result = _s_get_NumpyArray(cells, NPY_OBJECT);
  auto** slots = reinterpret_cast<PyObject**>(_s_bytes_of(result));
  for (std::size_t i = 0; i < cells.size(); ++i) Py_XSETREF(slots[i], ompy_prop2py(cells[i]));
  return result.release();
}

PyObject* _s_array(const OProparray<OPropstruct>&) { _s_fail("Unsupported array type."); }

}  // namespace

PyObject* ompy_prop2py(const OProp& prop) {
  Python::Nesting nesting(_s_to_python);
  if (!nesting) throw Python::Nesting::too_deep(_s_to_python);
  if (!prop.has_content()) return Py_NewRef(Py_None);
  const int code = prop.get_id();
  const int element = velk_dt_element(code);
  if (velk_dt_is_array(code))
    return Velk::props::dispatch_element(
        element,
        [&](auto tag) -> PyObject* {
          return _s_array(prop.get<OProparray<typename decltype(tag)::type>>());
        },
        []() -> PyObject* { _s_fail("Unsupported array type."); });
  return Velk::props::dispatch_element(
      element,
      [&](auto tag) -> PyObject* { return _s_scalar(prop.get<typename decltype(tag)::type>()); },
      [&]() -> PyObject* {
        if (code == velk_dt_none) return Py_NewRef(Py_None);
        _s_fail("Unsupported type.");
      });
}

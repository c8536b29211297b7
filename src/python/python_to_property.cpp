// Python objects to property values: the counterpart of property_to_python.cpp, so that
// what is converted here comes back as the same kind of Python object.
//
// The target is empty at the top level and each recursion writes into a fresh member or
// cell. The scalar rules replace what the target holds; the others make their value only
// when the target is empty and otherwise need it to hold the same type ("Type mismatch"),
// which happens only when an object or dictionary brings its own "__classname__".
#include "python/properties.hpp"

#include <climits>
#include <complex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "python/handles.hpp"
#include "python/numpy_arrays.hpp"

namespace {

using Python::Borrowed_Object;
using Python::Object;

constexpr const char* _s_to_property = " while converting a Python object to a property";

[[noreturn]] void _s_unsupported(const char* type_name) {
  throw VelkError(nullptr, nullptr, 0)("Unsupported type '%s'.",
                                       Velk::escape_controls(type_name).c_str());
}

void _s_set_kind(OProparrayBase& array, std::uint64_t kind) {
  array.userbits = (array.userbits & ~Python::sequence_kind_mask) | kind;
}

// Makes `array` the target's value; a target that holds a value of another type refuses.
template <class T>
OProparray<T>& _s_set_array(OProp& target, OProparray<T>&& array) {
  if (target.has_content())
    target.check_type(typeid(OProparray<T>), OPropType<OProparray<T>>::code);
  target = OProp(std::move(array));
  return target.set_arr<T>(0);  // the array just stored
}

// The text of a str, one wide character per code point.
void _s_create_string(OPropstring& text, PyObject* object) {
  const Py_ssize_t n = PyUnicode_GetLength(object);
  if (n < 0) throw Python::fetch_error();
  text.resize(static_cast<std::size_t>(n));
  if (n > 0 && !PyUnicode_AsUCS4(object, reinterpret_cast<Py_UCS4*>(text.data()), n, 0)) {
    text.clear();
    throw Python::fetch_error();
  }
}

// The dimensions of a NumPy array in property order.
std::vector<std::size_t> _s_get_Shape(PyArrayObject* array) {
  const npy_intp* dims = PyArray_DIMS(array);
  std::vector<std::size_t> shape;
  for (int i = PyArray_NDIM(array); i-- > 0;) shape.push_back(static_cast<std::size_t>(dims[i]));
  return shape;
}

// ---- structures -------------------------------------------------------------------------------

// The member of that name, appended empty when there is none. With `fresh` the structure
// held at most "__classname__" when its conversion began; keys of one dictionary are
// distinct, so only that name needs a search.
OProp& _s_member(OPropstruct& members, const std::string& name, bool fresh) {
  if (!fresh || name == "__classname__") {
    const auto found = members.find(name);
    if (found != members.end()) return found->second;
  }
  members.emplace_back(name, OProp());
  return members.back().second;
}

// Every str key and its value of `dict` as members of `members`; `mark` writes
// "__classname__" = "dict" after each member (after the first and after a member of that
// name comes to the same).
void _s_set_members(PyObject* dict, OPropstruct& members, bool fresh, bool mark) {
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  bool first = true;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // Held while they convert: the conversion may run code that changes the dictionary.
    Borrowed_Object held_key(key), held_value(value);
    if (!PyUnicode_Check(key))
      throw std::runtime_error("Cannot handle dictionaries with non-string keys.");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) throw Python::fetch_error();
    std::string name(utf8, static_cast<std::size_t>(size));
    ompy_py2prop(held_value, _s_member(members, name, fresh));
    if (mark && (first || name == "__classname__"))
      _s_member(members, "__classname__", false) = OProp(OPropstring(L"dict"));
    first = false;
  }
}

void _s_dict(PyObject* dict, OProp& target) {
  OPropstruct& members = target.set<OPropstruct>();
  _s_set_members(dict, members, members.empty(), true);
}

// Any other object: a structure named by its class, with its instance attributes.
void _s_object(PyObject* object, OProp& target) {
  PyTypeObject* type = Py_TYPE(object);
  OPropstruct& members = target.set<OPropstruct>();
  const bool fresh = members.empty();
  Python::class_registry_.add(type->tp_name, reinterpret_cast<PyObject*>(type));
  _s_member(members, "__classname__", false) = OProp(OPropstring().from_utf8(type->tp_name));
  Object attributes(PyObject_GetAttrString(object, "__dict__"));
  if (!attributes) {
    PyErr_Clear();
    return;
  }
  if (PyDict_Check(attributes)) _s_set_members(attributes, members, fresh, false);
}

// ---- sequences and NumPy --------------------------------------------------------------------

void _s_sequence(PyObject* object, OProp& target) {
  Object items(PySequence_Fast(object, "Expected a sequence."));
  if (!items) throw Python::fetch_error();
  const bool tuple = PyTuple_Check(items);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  auto& cells = _s_set_array(target, OProparray<OProp>(static_cast<std::size_t>(n)));
  _s_set_kind(cells, tuple ? Python::kind_tuple : Python::kind_list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A list may change while its items convert; a tuple cannot.
    Object item(tuple ? Py_NewRef(PyTuple_GET_ITEM(items.get(), i)) : PyList_GetItemRef(items, i));
    if (!item) throw Python::fetch_error();
    ompy_py2prop(item, cells[static_cast<std::size_t>(i)]);
  }
}

void _s_numpy_scalar(PyObject* scalar, OProp& target) {
  Object held(reinterpret_cast<PyObject*>(PyArray_DescrFromScalar(scalar)));
  if (!held) throw Python::fetch_error();
  auto* descr = reinterpret_cast<PyArray_Descr*>(held.get());
  Velk::props::dispatch_element(
      ompy_get_dt(descr->type_num),
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) ||
                      std::is_same_v<T, std::complex<float>> ||
                      std::is_same_v<T, std::complex<double>>)
          PyArray_ScalarAsCtype(scalar, &target.set<T>());
        else
          _s_unsupported(descr->typeobj->tp_name);
      },
      [&] { _s_unsupported(descr->typeobj->tp_name); });
}

// Numbers, uint8 and bool: one copy of the elements, in C order.
template <class T>
void _s_set_NumpyArray(PyArrayObject* array, OProp& target) {
  // NumPy's bool is one byte; any byte but 0 is true.
  using Element = std::conditional_t<std::is_same_v<T, bool>, npy_bool, T>;
  const auto* first = static_cast<const Element*>(PyArray_DATA(array));
  auto& elements = _s_set_array(target, OProparray<T>(first, first + PyArray_SIZE(array)));
  elements.set_size(_s_get_Shape(array), OProparrayBase::reshape_checked);
}

void _s_object_array(PyArrayObject* array, OProp& target) {
  const auto n = static_cast<std::size_t>(PyArray_SIZE(array));
  auto& cells = _s_set_array(target, OProparray<OProp>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Read afresh for each item: converting one may run code that changes the array.
    if (static_cast<std::size_t>(PyArray_SIZE(array)) != n)
      throw std::runtime_error("NumPy array changed while it was converted.");
    PyObject* item = static_cast<PyObject**>(PyArray_DATA(array))[i];
    ompy_py2prop(Borrowed_Object(item ? item : Py_None), cells[i]);
  }
  cells.set_size(_s_get_Shape(array), OProparrayBase::reshape_checked);
}

// Fixed-width UCS-4 texts; the zero characters that pad shorter ones are not text.
void _s_unicode_array(PyArrayObject* array, OProp& target) {
  const auto n = static_cast<std::size_t>(PyArray_SIZE(array));
  const auto width = static_cast<std::size_t>(PyArray_ITEMSIZE(array)) / sizeof(Py_UCS4);
  auto& texts = _s_set_array(target, OProparray<OPropstring>(n));
  const auto* characters = static_cast<const Py_UCS4*>(PyArray_DATA(array));
  for (std::size_t i = 0; i < n; ++i, characters += width) {
    std::size_t length = width;
    while (length > 0 && characters[length - 1] == 0) --length;
    // Through a str, which refuses values that are no code points.
    _s_create_string(texts[i], Object(Python::str_from_ucs4(characters, length)));
  }
  texts.set_size(_s_get_Shape(array), OProparrayBase::reshape_checked);
}

// Element types without a rule of their own: as an array of the objects NumPy gives for
// its elements (bytes for byte strings, whose cells and array then carry the bytes kind).
void _s_fallback_array(PyArrayObject* array, OProp& target) {
  Object objects(PyArray_FromAny(reinterpret_cast<PyObject*>(array),
                                 PyArray_DescrFromType(NPY_OBJECT), 0, 0,
                                 NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_NOTSWAPPED, nullptr));
  if (!objects) {
    PyErr_Clear();
    _s_unsupported(Py_TYPE(array)->tp_name);
  }
  _s_object_array(reinterpret_cast<PyArrayObject*>(objects.get()), target);
  if (PyArray_TYPE(array) == NPY_STRING) {
    target.check_type(typeid(OProparray<OProp>), OPropType<OProparray<OProp>>::code);
    _s_set_kind(*target.get_arr(true), Python::kind_bytes);
  }
}

void _s_numpy_array(PyArrayObject* given, OProp& target) {
  Velk::props::dispatch_element(
      ompy_get_dt(PyArray_TYPE(given)),
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, OPropstruct>) {
          _s_fallback_array(given, target);
        } else {
          // The rules read the elements in C order from aligned native memory.
          const Object held = Python::c_ordered(given);
          auto* array = reinterpret_cast<PyArrayObject*>(held.get());
          if constexpr (std::is_same_v<T, OProp>) _s_object_array(array, target);
          else if constexpr (std::is_same_v<T, OPropstring>) _s_unicode_array(array, target);
          else _s_set_NumpyArray<T>(array, target);
        }
      },
      [&] { _s_fallback_array(given, target); });
}

}  // namespace

void ompy_py2prop(PyObject* object, OProp& target) {
  Python::Nesting nesting(_s_to_property);
  if (!nesting) throw Python::Nesting::too_deep(_s_to_property);
  if (object == Py_None) {
    target = OProp();
  } else if (PyBool_Check(object)) {
    target = OProp(object == Py_True);
  } else if (PyLong_Check(object)) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) throw Python::fetch_error();
    if (overflow || value < INT_MIN || value > INT_MAX) throw std::runtime_error("Integer overflow.");
    target = OProp(static_cast<int>(value));
  } else if (PyFloat_Check(object)) {
    target = OProp(PyFloat_AS_DOUBLE(object));
  } else if (PyComplex_Check(object)) {
    const Py_complex value = PyComplex_AsCComplex(object);
    target = OProp(std::complex<double>(value.real, value.imag));
  } else if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    const bool bytes = PyBytes_Check(object);
    const auto* first = reinterpret_cast<const unsigned char*>(
        bytes ? PyBytes_AS_STRING(object) : PyByteArray_AS_STRING(object));
    const Py_ssize_t n = bytes ? PyBytes_GET_SIZE(object) : PyByteArray_GET_SIZE(object);
    auto& elements = _s_set_array(target, OProparray<unsigned char>(first, first + n));
    _s_set_kind(elements, bytes ? Python::kind_bytes : Python::kind_bytearray);
  } else if (PyUnicode_Check(object)) {
    _s_create_string(target.set<OPropstring>(), object);
  } else if (PyArray_IsScalar(object, Generic)) {
    _s_numpy_scalar(object, target);
  } else if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0) {
    // The single element, converted by the rule of its kind.
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    Object element(PyArray_ToScalar(PyArray_DATA(array), array));
    if (!element) throw Python::fetch_error();
    ompy_py2prop(element, target);
  } else if (PyDict_Check(object)) {
    _s_dict(object, target);
  } else if (PyArray_Check(object)) {
    _s_numpy_array(reinterpret_cast<PyArrayObject*>(object), target);
  } else if (PySequence_Check(object)) {
    _s_sequence(object, target);
  } else if (PyCallable_Check(object)) {
    throw std::runtime_error("Callables not supported yet.");
  } else {
    _s_object(object, target);
  }
}

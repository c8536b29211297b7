// The map between data-type codes and NumPy type numbers, and the structure class registry.
#include "python/properties.hpp"

#include "VelkIo/props/typemap.hpp"
#include "python/handles.hpp"

namespace {

void _s_init_Typemap(OTypemap<NPY_TYPES>& map) {
  map.add(velk_dt_uint8, NPY_UBYTE);
  map.add(velk_dt_int8, NPY_BYTE);
  map.add(velk_dt_uint16, NPY_USHORT);
  map.add(velk_dt_int16, NPY_SHORT);
  map.add(velk_dt_uint32, NPY_UINT);
  map.add(velk_dt_int32, NPY_INT);
  // The 64-bit integers of the LP64 platforms the module is built for.
  map.add(velk_dt_uint64, NPY_ULONG);
  map.add(velk_dt_int64, NPY_LONG);
  map.add(velk_dt_single, NPY_FLOAT);
  map.add(velk_dt_double, NPY_DOUBLE);
  map.add(velk_dt_cplx_double, NPY_CDOUBLE);
  map.add(velk_dt_cplx_single, NPY_CFLOAT);
  map.add(velk_dt_logical, NPY_BOOL);
  map.add(velk_dt_cell, NPY_OBJECT);
  map.add(velk_dt_char, NPY_UNICODE);
  map.add(velk_dt_none, NPY_NOTYPE);
}
static_assert(sizeof(long) == 8, "NPY_LONG and NPY_ULONG are the 64-bit integers");

const OTypemap<NPY_TYPES>& _s_get_Typemap() {
  static const OTypemap<NPY_TYPES> map(&_s_init_Typemap);
  return map;
}

}  // namespace

NPY_TYPES ompy_get_npy(int code) { return _s_get_Typemap().lookup(code); }

int ompy_get_dt(NPY_TYPES type) { return _s_get_Typemap().reverse_lookup(type); }

int ompy_get_dt(int type) { return ompy_get_dt(static_cast<NPY_TYPES>(type)); }

namespace Python {

Registry class_registry_;

PyObject* str_from_ucs4(const void* characters, std::size_t count) {
  // Decoded, not copied, so that values beyond U+10FFFF are refused as UTF-32 input is (the
  // byte order is fixed: a leading byte order mark is a character like any other).
  int byte_order = PY_LITTLE_ENDIAN ? -1 : 1;
  PyObject* text = PyUnicode_DecodeUTF32(static_cast<const char*>(characters),
                                         static_cast<Py_ssize_t>(count * 4), "strict", &byte_order);
  if (!text) throw fetch_error();
  return text;
}

PyObject* Registry::add(const char* name, PyObject* type) {
  PyObject*& stored = classes_[name];
  PyObject* old = stored;
  stored = Py_NewRef(type);
  Py_XDECREF(old);
  return type;
}

PyObject* Registry::find(const std::string& name) const {
  const auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

PyObject* Registry::find_structure_class(const std::string& name) {
  if (!default_looked_up_) {
    default_looked_up_ = true;
    // Only a package the script has loaded counts: the look-up never imports or adds one.
    Object module_name(PyUnicode_FromString("lythpy"));
    Object package(module_name ? PyImport_GetModule(module_name) : nullptr);
    PyErr_Clear();
    if (package) {
      Object type(PyObject_GetAttrString(package, "Struct"));
      if (type) add("lythpy.Struct", type);
      PyErr_Clear();
    }
  }
  return find(name);
}

void Registry::clear() {
  // Releasing a class may run Python code that converts again.
  auto classes = std::move(classes_);
  classes_.clear();
  for (auto& [name, type] : classes) Py_DECREF(type);
}

}  // namespace Python

// Property values (OProp) and Python objects: values, parameters, states and stack tags
// travel between the host and scripts as property trees; these conversions give scripts
// the matching Python objects and back. Both run with the interpreter lock held and report
// every failure by exception.
//
// Python to property, first match wins: None (empty); True/False (logical); int and its
// subclasses (int32, else "Integer overflow."); float (double); complex (complex double);
// bytes and bytearray (uint8 arrays); str (wide text); NumPy scalars and 0-d arrays (their
// element); dict (structure); NumPy arrays (arrays of the element type, dimensions
// reversed, copied); other sequences (cell arrays); callables (refused); any other object
// (a structure of its attributes, named by its class).
//
// Bits 1 to 3 of an array's userbits (mask 0xe) record which Python sequence it came from
// and is to become again: 2 list, 6 tuple, 4 bytes, 8 bytearray. The structure member
// "__classname__" names the class a structure is rebuilt as: "dict" a dictionary, a name
// in the class registry an instance of that class, no member the class registered as
// "lythpy.Struct".
#pragma once

#include "python/numpy_api.hpp"

#include <cstdint>
#include <map>
#include <string>

#include "VelkIo/props/oprop.hpp"

// The NumPy type number of a data-type code (the array flag ignored); NPY_NOTYPE for codes
// without one.
NPY_TYPES ompy_get_npy(int code);
// The data-type code of a NumPy type number; 0 for numbers without one.
int ompy_get_dt(NPY_TYPES type);
int ompy_get_dt(int type);

// A new reference to the Python form of `prop`.
PyObject* ompy_prop2py(const OProp& prop);
// Writes the property form of `object` (borrowed) into `target`, which is empty at the top
// level. After a failure the target holds what was written before it.
void ompy_py2prop(PyObject* object, OProp& target);

namespace Python {

// The sequence kinds of an array's userbits.
constexpr std::uint64_t sequence_kind_mask = 0xe;
enum Sequence_Kind : std::uint64_t {
  kind_list = 2,
  kind_bytes = 4,
  kind_tuple = 6,
  kind_bytearray = 8,
};

// A new str of `count` UCS-4 characters in native byte order; a value that is no code
// point throws the UnicodeDecodeError.
PyObject* str_from_ucs4(const void* characters, std::size_t count);

// The Python classes that structures are rebuilt as, by class name. Every access happens
// with the interpreter lock held.
class Registry {
 public:
  Registry() = default;
  // Leaves the references it still holds to the interpreter's own end: this runs at process
  // exit, when the interpreter may be gone. clear() releases them while it is alive.
  ~Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores `type` (a new reference) under `name`, releasing the class stored there before;
  // returns `type`.
  PyObject* add(const char* name, PyObject* type);
  // The class of that name (borrowed), or null; never inserts.
  PyObject* find(const std::string& name) const;
  // As find, after looking up the default structure class, the attribute "Struct" of the
  // loaded package "lythpy" (registered as "lythpy.Struct"), once in the registry's life:
  // a package loaded later is not seen.
  PyObject* find_structure_class(const std::string& name);
  // Releases every class (at interpreter teardown).
  void clear();

 private:
  std::map<std::string, PyObject*> classes_;  // one reference each
  bool default_looked_up_ = false;
};

// The registry of the conversions.
extern Registry class_registry_;

}  // namespace Python

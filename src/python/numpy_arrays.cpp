#include "python/numpy_arrays.hpp"

#include <climits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "VelkIo/props/datatype_codes.hpp"

namespace Python {

namespace {

struct _s_Type_Entry {
  Remote::Type type;
  int numpy;
};

// The stack element types and their NumPy type numbers, both ways.
constexpr _s_Type_Entry _s_types[] = {
    {Remote::UInt8, NPY_UBYTE},    {Remote::Int8, NPY_BYTE},      {Remote::UInt16, NPY_USHORT},
    {Remote::Int16, NPY_SHORT},    {Remote::UInt32, NPY_UINT},    {Remote::Int32, NPY_INT},
    {Remote::Float32, NPY_FLOAT},  {Remote::Float64, NPY_DOUBLE}, {Remote::Complex32, NPY_CFLOAT},
    {Remote::Complex64, NPY_CDOUBLE},
};

[[noreturn]] void _s_unsupported_type() { throw std::invalid_argument("Unsupported stack type."); }

int _s_numpy_number(Remote::Type type) {
  for (const auto& entry : _s_types)
    if (entry.type == type) return entry.numpy;
  _s_unsupported_type();
}

Remote::Type _s_stack_type(int number) {
  for (const auto& entry : _s_types)
    if (entry.numpy == number) return entry.type;
  _s_unsupported_type();
}

// The bytes of the samples of a stack of that type and sizes; each size must be a NumPy
// dimension and the total must be addressable.
std::size_t _s_sample_bytes(Remote::Type type, std::vector<std::size_t> const& sizes) {
  _s_numpy_number(type);
  std::size_t bytes = velk_dt_get_size(type);
  bool overflow = false;
  for (const std::size_t size : sizes) {
    overflow |= size > static_cast<std::size_t>(NPY_MAX_INTP);
    overflow |= __builtin_mul_overflow(bytes, size, &bytes);
  }
  if (overflow || bytes > static_cast<std::size_t>(NPY_MAX_INTP))
    throw std::overflow_error("Stack sizes too large.");
  return bytes;
}

// Where an array without samples points: NumPy would allocate memory of its own for null.
alignas(16) char _s_no_samples[16];

}  // namespace

PyObject* numpy_type(Remote::Type type) {
  PyObject* result = PyArray_TypeObjectFromType(_s_numpy_number(type));
  if (!result) throw fetch_error();
  return result;
}

Remote::Type remote_type(PyObject* designator) {
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter(designator, &descr)) {
    PyErr_Clear();
    _s_unsupported_type();
  }
  const int number = descr->type_num;
  Py_DECREF(descr);
  return _s_stack_type(number);
}

PyObject* numpy_array(Remote::Type type, std::vector<std::size_t> const& sizes,
                      std::shared_ptr<Velk::Array> const& memory) {
  if (sizes.size() > static_cast<std::size_t>(INT_MAX)) throw std::bad_cast();
  const int number = _s_numpy_number(type);
  const std::size_t bytes = _s_sample_bytes(type, sizes);
  if (!memory) throw std::invalid_argument("The stack has no sample memory.");
  // A segment smaller than its stack (a peer's mistake, or a peer that lies) would let
  // the array read and write past the mapping.
  if (memory->size() < bytes)
    throw std::runtime_error(fmt::format(
        "The stack's sample memory holds {} bytes, fewer than the {} of its samples.",
        memory->size(), bytes));
  void* data = memory->data();
  if (!data) data = _s_no_samples;  // no samples (bytes is 0), nothing to connect

  std::vector<npy_intp> dims(sizes.rbegin(), sizes.rend());
  auto holder = std::make_unique<std::shared_ptr<Velk::Array>>(memory);
  Object capsule(PyCapsule_New(holder.get(), nullptr, &delete_shared_array));
  if (!capsule) throw fetch_error();
  holder.release();
  Object array(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(), number,
                           nullptr, data, 0,
                           NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE,
                           nullptr));
  if (!array) throw fetch_error();
  // Takes the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
    throw fetch_error();
  return array.release();
}

void delete_shared_array(PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<Velk::Array>*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!held) {
    PyErr_Clear();
    return;
  }
  delete held;
}

Object c_ordered(PyArrayObject* array) {
  if (PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array))
    return Borrowed_Object(reinterpret_cast<PyObject*>(array));
  PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(array), NPY_NATIVE);
  if (!native) throw fetch_error();
  // Takes the descriptor's reference.
  Object copy(PyArray_FromAny(reinterpret_cast<PyObject*>(array), native, 0, 0,
                              NPY_ARRAY_IN_ARRAY, nullptr));
  if (!copy) throw fetch_error();
  return copy;
}

Array_Samples remote_data(PyObject* object) {
  if (!PyArray_Check(object)) throw std::invalid_argument("Unsupported value type.");
  auto* given = reinterpret_cast<PyArrayObject*>(object);
  Array_Samples samples{{_s_stack_type(PyArray_TYPE(given)), {}, nullptr, nullptr, nullptr},
                        c_ordered(given)};
  auto* array = reinterpret_cast<PyArrayObject*>(samples.owner.get());
  // A stack without sizes holds no samples: a 0-d array's one sample would be lost.
  if (PyArray_NDIM(array) == 0)
    throw std::invalid_argument(
        "A stack needs an array of 1 or more dimensions; this one has 0 (shape ()). "
        "numpy.atleast_1d(array) makes it a stack of one sample.");
  const npy_intp* dims = PyArray_DIMS(array);
  for (int i = PyArray_NDIM(array); i-- > 0;) samples.sizes.push_back(static_cast<std::size_t>(dims[i]));
  samples.data = PyArray_DATA(array);
  return samples;
}

PyObject* stack_data(Remote::Stack const& stack) {
  Remote::Type type;
  std::vector<std::size_t> sizes;
  std::shared_ptr<Velk::Array> memory;
  {
    Released_Interpreter_Lock unlocked;
    type = stack.type();
    sizes = stack.shape();
    // Checked before share(), which moves a local stack's samples for good.
    const std::size_t bytes = _s_sample_bytes(type, sizes);
    const std::string name = stack.share();
    if (sizes.empty()) {
      // A stack without axes has no samples of its own (a local one made so): name that
      // rather than the segment, which then holds nothing.
      memory = std::make_shared<Velk::Array>(name);
      if (memory->size() < bytes)
        throw std::invalid_argument(
            "A stack without axes (shape []) holds no samples: it has no array.");
    } else {
      memory = std::make_shared<Velk::Array>(name, bytes);
    }
  }
  return numpy_array(type, sizes, memory);
}

}  // namespace Python

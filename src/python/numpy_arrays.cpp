#include "python/numpy_arrays.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/interprocess/exceptions.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "VelkIo/props/datatype_codes.hpp"

namespace Python {

namespace {

struct _s_Type_Entry {
  Remote::Type type;
  int numpy;
  const char* name;  // NumPy's, as a script knows the type
};

// The stack element types and their NumPy type numbers, both ways.
constexpr _s_Type_Entry _s_types[] = {
    {Remote::UInt8, NPY_UBYTE, "uint8"},         {Remote::Int8, NPY_BYTE, "int8"},
    {Remote::UInt16, NPY_USHORT, "uint16"},      {Remote::Int16, NPY_SHORT, "int16"},
    {Remote::UInt32, NPY_UINT, "uint32"},        {Remote::Int32, NPY_INT, "int32"},
    {Remote::Float32, NPY_FLOAT, "float32"},     {Remote::Float64, NPY_DOUBLE, "float64"},
    {Remote::Complex32, NPY_CFLOAT, "complex64"}, {Remote::Complex64, NPY_CDOUBLE, "complex128"},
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

// The NumPy name of a stack's element type, as a script knows it.
const char* _s_type_name(Remote::Type type) {
  for (const auto& entry : _s_types)
    if (entry.type == type) return entry.name;
  return "?";
}

std::string _s_shape_text(std::vector<std::size_t> const& sizes) {
  return fmt::format("[{}]", fmt::join(sizes, ", "));
}

// ---- one mapping of each segment ------------------------------------------------------------
// NumPy tells whether two arrays may overlap by their addresses alone. Two mappings of one
// segment look like two memories to it, so an assignment from a view of one to a view of
// the other would skip the copy that an overlap needs and overwrite samples before reading
// them. So all arrays over a segment view one mapping of it while any of them lives: this
// table holds each mapping weakly under its segment's name, the arrays' base objects hold it
// strongly. A name that has come to name another segment (its creator removed it and one
// was made again under it), or the same segment at another size, is mapped anew, and the
// new mapping takes the name's place; arrays over the old one keep theirs.
struct _s_Mappings {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Velk::Array>> by_name;
  std::size_t tidy_at = 64;  // the number of entries at which those of mappings gone go
};

_s_Mappings& _s_mappings() {
  static auto* mappings = new _s_Mappings;  // never destroyed: arrays may outlive statics
  return *mappings;
}

// In a child made by fork only the thread that forked goes on. A table that another thread
// was changing as the process forked may be half changed, and its mutex is held by a thread
// that the child does not have: the child leaves both as they are and starts an empty table
// in their place. A table that nobody held is the child's as it was, with the mappings that
// the child inherited. Nothing here allocates.
void _s_mappings_in_child() noexcept {
  auto& mappings = _s_mappings();
  if (mappings.mutex.try_lock()) {
    mappings.mutex.unlock();
    return;
  }
  ::new (static_cast<void*>(&mappings)) _s_Mappings;
}
// Made as the module loads, so that the handler finds the table made.
[[maybe_unused]] const bool _s_mappings_renewed_in_children =
    (_s_mappings(), pthread_atfork(nullptr, nullptr, &_s_mappings_in_child) == 0);

// The mapping of the segment that `name` names now: the one that arrays view already, if
// one lives, else a new one. Called without the interpreter lock (opening and mapping
// are system calls); the mapping not kept is let go after the table's mutex.
std::shared_ptr<Velk::Array> _s_mapping(std::string const& name) {
  auto fresh = std::make_shared<Velk::Array>(name);
  auto& mappings = _s_mappings();
  std::shared_ptr<Velk::Array> living;
  {
    std::lock_guard lock(mappings.mutex);
    // The name as the array keeps it (without the system's leading '/').
    auto& entry = mappings.by_name[fresh->share()];
    living = entry.lock();
    if (living && living->maps_same_segment(*fresh)) return living;
    entry = fresh;
    if (mappings.by_name.size() >= mappings.tidy_at) {
      std::erase_if(mappings.by_name, [](auto const& e) { return e.second.expired(); });
      mappings.tidy_at = std::max<std::size_t>(64, 2 * mappings.by_name.size());
    }
  }
  return fresh;
}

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
    try {
      memory = _s_mapping(name);
    } catch (const boost::interprocess::interprocess_exception& e) {
      // The opening names the segment and the system's reason; a segment that is not there
      // (any more) also needs the likely why.
      if (e.get_error_code() != boost::interprocess::not_found_error) throw;
      throw std::runtime_error(fmt::format(
          "{} The stack changed while data() asked for it (data() again gives it as it is now), or its "
          "owner keeps its samples where this process cannot see them (on another machine, or in "
          "another /dev/shm).",
          e.what()));
    }
    // A host may replace a stack by another (another shape, type and segment) between any
    // two of these calls. The segment holds exactly the samples of the shape asked before
    // it, and the stack has that shape and type still after it was named, or the array
    // would be one stack's shape over another's samples.
    if (memory->size() != bytes) {
      // A stack without axes has no samples of its own (a local one made so): name that
      // rather than the segment, which then holds nothing.
      if (sizes.empty() && memory->size() < bytes)
        throw std::invalid_argument(
            "A stack without axes (shape []) holds no samples: it has no array.");
      throw std::runtime_error(fmt::format(
          "The stack's {} samples of shape {} take {} bytes, but its shared memory segment '{}' "
          "holds {}: the stack changed while data() asked for it (data() again gives it as it "
          "is now), or its owner shares other memory than its samples.",
          _s_type_name(type), _s_shape_text(sizes), bytes, name, memory->size()));
    }
    const Remote::Type type_after = stack.type();
    const std::vector<std::size_t> sizes_after = stack.shape();
    if (type_after != type || sizes_after != sizes)
      throw std::runtime_error(fmt::format(
          "The stack changed while data() asked for it: {} of shape {} before its shared "
          "memory segment was named, {} of shape {} after; data() again gives it as it is now.",
          _s_type_name(type), _s_shape_text(sizes), _s_type_name(type_after),
          _s_shape_text(sizes_after)));
  }
  return numpy_array(type, sizes, memory);
}

}  // namespace Python

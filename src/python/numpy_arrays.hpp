// Stack samples as NumPy arrays, without a copy, and NumPy arrays as the samples of new
// stacks. All functions run with the interpreter lock held; failures are exceptions.
//
// A stack lists its dimensions fastest first; its NumPy array has them reversed, in C
// order over the same bytes: a stack of sizes (s0, s1, s2) is the array of shape
// (s2, s1, s0). The ten stack element types are NumPy's (u)int8 to (u)int32, float32,
// float64, complex64 (Complex32) and complex128 (Complex64); every other type is refused
// with "Unsupported stack type.".
#pragma once

#include "python/numpy_api.hpp"

#include <cstddef>
#include <memory>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "python/handles.hpp"
#include "remote_transport/stack.hpp"

namespace Python {

// A new reference to the NumPy scalar type of the element type (numpy.float32 for Float32).
PyObject* numpy_type(Remote::Type type);
// The element type that any NumPy data-type designator names: a dtype, a scalar type, a
// Python type or a type string such as "uint16".
Remote::Type remote_type(PyObject* designator);

// A new writeable NumPy array over the bytes of `memory` (not copied, not owned by NumPy:
// writes change the samples), whose base object keeps `memory` alive. Memory smaller than
// the samples of that type and shape is refused before NumPy sees it.
PyObject* numpy_array(Remote::Type type, std::vector<std::size_t> const& sizes,
                      std::shared_ptr<Velk::Array> const& memory);
// The destructor of the base object above: drops its reference to the memory.
void delete_shared_array(PyObject* capsule);

// The samples of a NumPy array, for a new stack (Remote::create_stack): the array's element
// type, its shape reversed as sizes, and `data` pointing into `owner`, the argument itself
// or a C-ordered, aligned, native-order copy of it, which the caller keeps while it uses
// `data`. No separate imaginary parts, no shared array.
struct Array_Samples : Remote::Data {
  Object owner;
};
Array_Samples remote_data(PyObject* object);

// The samples of a stack as a NumPy array (Stack.data()). The stack's samples are moved
// into shared memory first (share()), so that no later share() or write of the stack can
// free memory under the array. Every array over one segment views the same mapping of it
// while any of them lives, so that NumPy sees their overlap. The array is the stack's type
// and shape over all of its segment, or the call throws: a segment of another size than
// the samples, a stack whose type or shape changed while it was asked for (a host replaced
// it), a segment that cannot be mapped. The interpreter lock is released around the
// stack's operations.
PyObject* stack_data(Remote::Stack const& stack);

// `array` itself when it is C-contiguous, aligned and in native byte order, else a copy
// that is (so Fortran-ordered and strided arrays keep their element order).
Object c_ordered(PyArrayObject* array);

}  // namespace Python

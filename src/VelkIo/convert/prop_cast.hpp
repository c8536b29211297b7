// Casting property values into typed memory.
#pragma once

#include "VelkIo/props/oprop.hpp"

// Converts the value of `src` into the caller's object at `dst`, typed by the data-type
// code `type`:
// - a code without the array flag: `dst` points to one element (a double for 128, a
//   std::complex<float> for 0x40000040, a bool for 0x10000, ...);
// - a code with the array flag: `dst` points to an OProparray of that element type, which
//   receives the source's shape (a scalar source gives 1 x 1) and the converted elements;
//   its user bits stay as they are.
// Castable element types: the ten real numeric types, logical and the two complex types.
// Complex does not cast to non-complex, logical not to complex, an array not to a scalar.
// Refusals throw std::runtime_error "Invalid cast." or "Cannot cast from array to scalar."
// before anything is written. The element rules are those of velk_dt_convert, plus
// logical: zero (-0.0 too) gives false, anything else (NaN too) true; false and true give
// 0 and 1. A destination that is the source's own array is reshaped in place when the
// types match and refused otherwise.
__attribute__((visibility("default"))) void velk_prop_cast(const OProp& src, void* dst, int type);

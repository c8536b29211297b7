// Selecting code by the element type of a data-type code, once per call, so that the
// per-element work is compiled for one type; and the codes and the "no position" value
// that the property sources share.
#pragma once

#include <complex>
#include <cstddef>

#include "VelkIo/props/oprop.hpp"

namespace Velk::props {

// The codes of the arrays whose elements are containers or strings.
inline constexpr int k_cell_array = velk_dt_cell | velk_dt_array_flag;
inline constexpr int k_struct_array = velk_dt_struct | velk_dt_array_flag;
inline constexpr int k_string_array = velk_dt_char | velk_dt_array_flag;

// No index, dimension or position: what a lookup that finds nothing returns, and the
// dimensions of a shape that has fewer.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class T>
struct type_tag {
  using type = T;
};

// Calls `f(type_tag<E>{})` for the element type E of `element_code` (array flag removed
// by the caller) among the 16 element types of property arrays; `otherwise()` for every
// other code. Both must return the same type.
template <class F, class G>
decltype(auto) dispatch_element(int element_code, F&& f, G&& otherwise) {
  switch (element_code) {
    case velk_dt_uint8: return f(type_tag<unsigned char>{});
    case velk_dt_int8: return f(type_tag<signed char>{});
    case velk_dt_uint16: return f(type_tag<unsigned short>{});
    case velk_dt_int16: return f(type_tag<short>{});
    case velk_dt_uint32: return f(type_tag<unsigned int>{});
    case velk_dt_int32: return f(type_tag<int>{});
    case velk_dt_uint64: return f(type_tag<unsigned long>{});
    case velk_dt_int64: return f(type_tag<long>{});
    case velk_dt_single: return f(type_tag<float>{});
    case velk_dt_double: return f(type_tag<double>{});
    case velk_dt_cplx_single: return f(type_tag<std::complex<float>>{});
    case velk_dt_cplx_double: return f(type_tag<std::complex<double>>{});
    case velk_dt_logical: return f(type_tag<bool>{});
    case velk_dt_char: return f(type_tag<OPropstring>{});
    case velk_dt_struct: return f(type_tag<OPropstruct>{});
    case velk_dt_cell: return f(type_tag<OProp>{});
    default: return otherwise();
  }
}

}  // namespace Velk::props

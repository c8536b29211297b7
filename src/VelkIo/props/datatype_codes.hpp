// Data-type codes: one 32-bit set of flags names every sample and property type. The
// values travel through files, the remote interfaces and the scripting bridge unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

enum velk_dt_code : int {
  velk_dt_none = 0,
  velk_dt_uint8 = 1,
  velk_dt_int8 = 2,
  velk_dt_uint16 = 4,
  velk_dt_int16 = 8,
  velk_dt_uint32 = 0x10,
  velk_dt_int32 = 0x20,
  velk_dt_single = 0x40,
  velk_dt_double = 0x80,
  velk_dt_rgb = 0x400,
  velk_dt_packed_color = 0x800,
  velk_dt_uint64 = 0x1000,
  velk_dt_int64 = 0x2000,
  velk_dt_cell = 0x4000,
  velk_dt_struct = 0x8000,
  velk_dt_logical = 0x10000,
  velk_dt_char = 0x20000,
  velk_dt_empty = 0x40000,
  velk_dt_complex_flag = 0x40000000,
  velk_dt_array_flag = static_cast<int>(0x80000000u),
  velk_dt_cplx_single = velk_dt_complex_flag | velk_dt_single,
  velk_dt_cplx_double = velk_dt_complex_flag | velk_dt_double,
};

// The three-byte RGB pixel of code 1024.
struct _s_velk_RGB {
  std::uint8_t r, g, b;
};
static_assert(sizeof(_s_velk_RGB) == 3);

constexpr bool velk_dt_is_array(int code) { return code < 0; }
constexpr int velk_dt_element(int code) { return code & 0x7fffffff; }

extern "C" {

// Size in bytes of one element of `code`; 0 for codes without a fixed-size element,
// unknown codes and every array code (the array flag is not masked off).
__attribute__((visibility("default"))) std::size_t velk_dt_get_size(int code);

// Name of `code` with the array flag ignored; codes without a name give "none". The
// pointer stays valid for the life of the process.
__attribute__((visibility("default"))) const char* velk_dt_get_name(int code);

// Code registered for exactly this name (never with the array flag); 0 when unknown.
// A null pointer throws std::logic_error.
__attribute__((visibility("default"))) int velk_dt_from_name(const char* name);

}  // extern "C"

// The type that holds a value of `code` in memory: the element type of a scalar code,
// OProparray<element> for an array code, void for every code without an element type.
__attribute__((visibility("default"))) const std::type_info& velk_dt_get_type(int code);

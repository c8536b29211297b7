/*
 * Translates data-type codes into element sizes, names and C++ types, and names back into codes.
 * Both name functions share one table, built on first use and only read after. Sizes come from a
 * switch over the whole code, types from dispatch_element once the array flag is split off and the
 * two pixel codes are dealt with.
 */
#include "VelkIo/props/datatype_codes.hpp"

#include <complex>
#include <string>

#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/typemap.hpp"

namespace {

void initTypeNames(OTypemap<std::string>& table) {
  // Each complex name has the code of its element with 0x40000000 added: 64 is single, 0x40000040
  // is cplx_single. A name here does not promise a size or a type: cplx_uint8 has size 0 and type
  // void.
  static constexpr std::pair<int, const char*> names[] = {
      {0x10000, "logical"},      {0x40010000, "cplx_logical"},
      {1, "uint8"},              {0x40000001, "cplx_uint8"},
      {4, "uint16"},             {0x40000004, "cplx_uint16"},
      {16, "uint32"},            {0x40000010, "cplx_uint32"},
      {4096, "uint64"},          {0x40001000, "cplx_uint64"},
      {2, "int8"},               {0x40000002, "cplx_int8"},
      {8, "int16"},              {0x40000008, "cplx_int16"},
      {32, "int32"},             {0x40000020, "cplx_int32"},
      {8192, "int64"},           {0x40002000, "cplx_int64"},
      {64, "single"},            {0x40000040, "cplx_single"},
      {128, "double"},           {0x40000080, "cplx_double"},
      {0x40000, "empty"},        {0x4000, "cell"},
      {0x8000, "struct"},        {0x20000, "char"},
      {0, "none"},
  };
  for (const auto& [code, name] : names) table.add(code, name);
}

// Built on first use under the thread-safe initialisation of statics; only read after.
OTypemap<std::string>& velk_TypeNames() {
  // Never destroyed: threads of a server or client still converting trees at exit read it.
  static auto& table = *new OTypemap<std::string>(0x7fffffff, initTypeNames);
  return table;
}

}  // namespace

extern "C" std::size_t velk_dt_get_size(int code) {
  switch (code) {
    case velk_dt_uint8:
    case velk_dt_int8:
    case velk_dt_logical:
      return 1;
    case velk_dt_uint16:
    case velk_dt_int16:
      return 2;
    case velk_dt_rgb:
      return 3;
    case velk_dt_uint32:
    case velk_dt_int32:
    case velk_dt_single:
    case velk_dt_packed_color:
      return 4;
    case velk_dt_double:
    case velk_dt_uint64:
    case velk_dt_int64:
    case velk_dt_cplx_single:
      return 8;
    case velk_dt_cplx_double:
      return 16;
    default:
      return 0;
  }
}

extern "C" const char* velk_dt_get_name(int code) {
  // The pointer leads into a string kept by the table, so it relies on the table being neither
  // destroyed nor changed once built.
  return velk_TypeNames().lookup(code).c_str();
}

extern "C" int velk_dt_from_name(const char* name) {
  return velk_TypeNames().reverse_lookup(std::string(name));
}

namespace {

template <class T>
const std::type_info& type_of(bool array) {
  return array ? typeid(OProparray<T>) : typeid(T);
}

}  // namespace

const std::type_info& velk_dt_get_type(int code) {
  // The array flag is the sign bit: 0x80000040 is negative, masking leaves 0x40, single, and the
  // result is an OProparray of float.
  const bool array = code < 0;
  const int element = code & 0x7fffffff;
  // The two pixel codes of sample buffers have element types but no property holders.
  if (element == velk_dt_rgb) return type_of<_s_velk_RGB>(array);
  // Same type as uint32, so the type alone cannot tell the two codes apart.
  if (element == velk_dt_packed_color) return type_of<unsigned int>(array);
  return Velk::props::dispatch_element(
      element,
      [&](auto tag) -> const std::type_info& {
        return type_of<typename decltype(tag)::type>(array);
      },
      []() -> const std::type_info& { return typeid(void); });
}

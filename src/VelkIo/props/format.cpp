#include "VelkIo/props/format.hpp"

#include <cctype>
#include <complex>
#include <stdexcept>
#include <type_traits>

namespace {

void write(std::ostringstream& out, bool v) { out << (v ? '1' : '0'); }
void write(std::ostringstream& out, unsigned char v) { out << static_cast<int>(v); }
void write(std::ostringstream& out, signed char v) { out << static_cast<int>(v); }
template <class T>
  requires std::is_integral_v<T>
void write(std::ostringstream& out, T v) {
  out << v;
}
void write(std::ostringstream& out, float v) { OPropFormat::real2string(v, out); }
void write(std::ostringstream& out, double v) { OPropFormat::real2string(v, out); }
template <class F>
void write(std::ostringstream& out, const std::complex<F>& v) {
  out << '(';
  OPropFormat::real2string(v.real(), out);
  out << ',';
  OPropFormat::real2string(v.imag(), out);
  out << ')';
}
void write(std::ostringstream& out, const OPropstring& v) { out << v.to_utf8(); }

template <class T>
std::string _velk_val2string(const OProp& value, T*, bool is_array) {
  std::ostringstream out;
  out.precision(17);
  if (is_array) {
    const auto& array = value.get<OProparray<T>>();
    for (std::size_t i = 0, n = array.size(); i < n; ++i) {
      if (i) out << ' ';
      if constexpr (std::is_same_v<T, bool>)
        write(out, static_cast<bool>(array[i]));
      else
        write(out, array[i]);
    }
  } else {
    write(out, value.get<T>());
  }
  return out.str();
}

// One value of T from the text, the zero of T when it cannot be read.
template <class T>
T read(std::istringstream& in) {
  if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
    int v;
    return (in >> v) ? static_cast<T>(v) : T();
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    T v;
    return OPropFormat::string2real(in, v) ? v : T();
  } else {
    T v;
    return (in >> v) ? v : T();
  }
}

template <class F>
std::complex<F> read_complex(std::istringstream& in) {
  F re, im;
  if (in.get() != '(' || !OPropFormat::string2real(in, re) || in.get() != ',' ||
      !OPropFormat::string2real(in, im) || in.get() != ')')
    return {};
  return {re, im};
}

template <class T>
OProp _velk_string2val(const std::string& text, T*) {
  std::istringstream in(text);
  if constexpr (std::is_same_v<T, std::complex<float>> ||
                std::is_same_v<T, std::complex<double>>) {
    return OProp(read_complex<typename T::value_type>(in));
  } else if constexpr (std::is_same_v<T, OPropstring>) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    OPropstring s;
    s.from_utf8(text.substr(start));
    return OProp(std::move(s));
  } else {
    return OProp(read<T>(in));
  }
}

}  // namespace

std::string velk_val2string(const OProp& value) {
  if (!value.has_content()) return {};
  const int code = value.get_id();
  const bool is_array = code < 0;
  switch (code & 0x7fffffff) {
    case velk_dt_none:
    case velk_dt_empty: return {};
    case velk_dt_uint8: return _velk_val2string<unsigned char>(value, nullptr, is_array);
    case velk_dt_int8: return _velk_val2string<signed char>(value, nullptr, is_array);
    case velk_dt_uint16: return _velk_val2string<unsigned short>(value, nullptr, is_array);
    case velk_dt_int16: return _velk_val2string<short>(value, nullptr, is_array);
    case velk_dt_uint32: return _velk_val2string<unsigned int>(value, nullptr, is_array);
    case velk_dt_int32: return _velk_val2string<int>(value, nullptr, is_array);
    case velk_dt_uint64: return _velk_val2string<unsigned long>(value, nullptr, is_array);
    case velk_dt_int64: return _velk_val2string<long>(value, nullptr, is_array);
    case velk_dt_single: return _velk_val2string<float>(value, nullptr, is_array);
    case velk_dt_double: return _velk_val2string<double>(value, nullptr, is_array);
    case velk_dt_logical: return _velk_val2string<bool>(value, nullptr, is_array);
    case velk_dt_char: return _velk_val2string<OPropstring>(value, nullptr, is_array);
    case velk_dt_cplx_single:
      return _velk_val2string<std::complex<float>>(value, nullptr, is_array);
    case velk_dt_cplx_double:
      return _velk_val2string<std::complex<double>>(value, nullptr, is_array);
    default: throw std::runtime_error("Conversion of unknown type to string.");
  }
}

OProp velk_string2val(const std::string& text, int code) {
  switch (code) {
    case velk_dt_none: return OProp();
    case velk_dt_empty: return OProp(velk_EMPTY());
    case velk_dt_uint8: return _velk_string2val<unsigned char>(text, nullptr);
    case velk_dt_int8: return _velk_string2val<signed char>(text, nullptr);
    case velk_dt_uint16: return _velk_string2val<unsigned short>(text, nullptr);
    case velk_dt_int16: return _velk_string2val<short>(text, nullptr);
    case velk_dt_uint32: return _velk_string2val<unsigned int>(text, nullptr);
    case velk_dt_int32: return _velk_string2val<int>(text, nullptr);
    case velk_dt_uint64: return _velk_string2val<unsigned long>(text, nullptr);
    case velk_dt_int64: return _velk_string2val<long>(text, nullptr);
    case velk_dt_single: return _velk_string2val<float>(text, nullptr);
    case velk_dt_double: return _velk_string2val<double>(text, nullptr);
    case velk_dt_logical: return _velk_string2val<bool>(text, nullptr);
    case velk_dt_char: return _velk_string2val<OPropstring>(text, nullptr);
    case velk_dt_cplx_single: return _velk_string2val<std::complex<float>>(text, nullptr);
    case velk_dt_cplx_double: return _velk_string2val<std::complex<double>>(text, nullptr);
    default: throw std::runtime_error("Conversion of string to invalid type.");
  }
}

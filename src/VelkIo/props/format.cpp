/*
 * Turns property values into plain text, and text into new scalar values. Both directions select
 * the element type with dispatch_element and then run a template compiled for it: writing sends
 * each element through the write overloads, reading builds one value from a string stream or from
 * UTF-8. Arrays can be written but not read back, since their codes are refused.
 */
#include "VelkIo/props/format.hpp"

#include <cctype>
#include <complex>
#include <stdexcept>
#include <type_traits>

#include "VelkIo/core/text_stream.hpp"
#include "VelkIo/props/dispatch.hpp"

namespace {

void write(std::ostringstream& out, bool v) { out << (v ? '1' : '0'); }
// Cast to int because a stream writes 8-bit types as characters: 65 would come out as the letter
// A.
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
  // 17 significant digits are enough to read a double back unchanged; in return 0.1 is written as
  // 0.10000000000000001.
  out.precision(17);
  if (is_array) {
    const auto& array = value.get<OProparray<T>>();
    for (std::size_t i = 0, n = array.size(); i < n; ++i) {
      if (i) out << ' ';
      // The cast gives a plain bool whatever type array[i] returns, so the bool overload of write
      // is chosen.
      if constexpr (std::is_same_v<T, bool>)
        write(out, static_cast<bool>(array[i]));
      else
        write(out, array[i]);
    }
  } else {
    write(out, value.get<T>());
  }
  return Velk::text_of(std::move(out));
}

// One value of T from the text, the zero of T when it cannot be read.
template <class T>
T read(std::istringstream& in) {
  if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
    // Read as an int, since extraction into an 8-bit type takes a single character. Only the low 8
    // bits are kept: 300 becomes 44.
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
  // The checks run left to right, each consuming its part of the text. get() skips no white space,
  // so "(1, 2)" is read, as string2real skips that blank, but " (1,2)" and "(1 ,2)" give zero.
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
    // Trailing white space is kept. For blank text start reaches text.size(), where substr still
    // returns an empty string.
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    OPropstring s;
    s.from_utf8(text.substr(start));
    return OProp(std::move(s));
  } else {
    return OProp(read<T>(in));
  }
}

// Structures and cells (and their arrays) have no text form.
template <class T>
constexpr bool has_text_form = !std::is_same_v<T, OPropstruct> && !std::is_same_v<T, OProp>;

}  // namespace

std::string velk_val2string(const OProp& value) {
  const int code = value.get_id();
  const int element = code & 0x7fffffff;
  if (element == velk_dt_none || element == velk_dt_empty) return {};
  const auto unknown = []() -> std::string {
    throw std::runtime_error("Conversion of unknown type to string.");
  };
  return Velk::props::dispatch_element(
      element,
      [&](auto tag) -> std::string {
        using T = typename decltype(tag)::type;
        // The test must be made at compile time, because write has no overload for structures or
        // cells.
        if constexpr (has_text_form<T>)
          return _velk_val2string<T>(value, nullptr, code < 0);
        else
          return unknown();
      },
      unknown);
}

OProp velk_string2val(const std::string& text, int code) {
  // These two codes are settled before the dispatch, which would send them to invalid.
  if (code == velk_dt_none) return OProp();
  if (code == velk_dt_empty) return OProp(velk_EMPTY());
  const auto invalid = []() -> OProp {
    throw std::runtime_error("Conversion of string to invalid type.");
  };
  // The whole code selects the type: array codes, being negative, name none of them.
  return Velk::props::dispatch_element(
      code,
      [&](auto tag) -> OProp {
        using T = typename decltype(tag)::type;
        if constexpr (has_text_form<T>)
          return _velk_string2val<T>(text, nullptr);
        else
          return invalid();
      },
      invalid);
}

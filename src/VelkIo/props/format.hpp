// Plain text form of property values: numbers with 17 significant digits, "Inf", "-Inf"
// and "NaN" for non-finite floating values, complex numbers as "(re,im)", booleans as 0
// and 1, strings as their UTF-8 text, array elements separated by single spaces.
#pragma once

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "VelkIo/props/oprop.hpp"

// Number and text functions shared by the text form and the property XML.
struct OPropFormat {
  // Writes a float or double with the stream's settings, non-finite values as words.
  template <class T>
  static bool real2string(const T& value, std::ostringstream& out) {
    if (std::abs(value) <= std::numeric_limits<T>::max())
      out << value;
    else if (value > 0)
      out << "Inf";
    else if (value < 0)
      out << "-Inf";
    else
      out << "NaN";
    return true;
  }

  // Reads one float or double: a number, or the words "Inf", "NaN", "-Inf" (case-
  // sensitive; characters after a word are left in the stream). Leading white space is
  // skipped before a word just as before a number, so " Inf" and "(1, Inf)" read the
  // infinity that " 1" and "(1, 2)" read the number of. False, with the stream back
  // where the value would have begun, when there is none.
  template <class T>
  static bool string2real(std::istringstream& in, T& value) {
    in >> std::ws;
    if (!in.good()) {
      in.clear();
      return false;
    }
    const auto start = in.tellg();
    T v;
    if (in >> v) {
      value = v;
      return true;
    }
    in.clear();
    in.seekg(start);
    char word[3];
    if (in.readsome(word, 3) == 3) {
      const std::string_view w(word, 3);
      if (w == "Inf") {
        value = std::numeric_limits<T>::infinity();
        return true;
      }
      if (w == "NaN") {
        value = std::numeric_limits<T>::quiet_NaN();
        return true;
      }
      if (w == "-In" && in.peek() == 'f') {
        in.get();
        value = -std::numeric_limits<T>::infinity();
        return true;
      }
    }
    in.clear();
    in.seekg(start);
    return false;
  }

  // bool: "0" false, "1" true, any other number true, text without a number false, an
  // empty or blank text leaves `value` alone. unsigned char: an int whose low 8 bits
  // are kept; unchanged when there is none.
  template <class T>
  static bool string2val(const std::string& text, T& value);
};

template <>
inline bool OPropFormat::string2val<bool>(const std::string& text, bool& value) {
  std::istringstream in(text);
  return static_cast<bool>(in >> value);
}

template <>
inline bool OPropFormat::string2val<unsigned char>(const std::string& text,
                                                   unsigned char& value) {
  std::istringstream in(text);
  int v;
  if (!(in >> v)) return false;
  value = static_cast<unsigned char>(v);
  return true;
}

// The text form of a scalar or array value; "" for no content, the empty value and empty
// arrays. Structures and cells throw std::runtime_error "Conversion of unknown type to
// string.".
std::string velk_val2string(const OProp& value);

// A new scalar of the type `code` read from the text; unreadable text gives the zero of
// the type. Codes without a text form (arrays included) throw std::runtime_error
// "Conversion of string to invalid type.".
OProp velk_string2val(const std::string& text, int code);

/*
 * Converts wide property strings to and from UTF-8 text, replacing the held text only once a
 * conversion has succeeded.
 */
#include "VelkIo/props/oprop.hpp"
#include "strings/strings.hpp"

std::string OPropstring::to_utf8() const {
  return qb::strings::detail::convert_encoding<char, wchar_t>(data(), size());
}

OPropstring& OPropstring::from_utf8(const char* text) {
  // Converted aside first, so that a failing conversion leaves the old text.
  std::wstring converted =
      qb::strings::detail::convert_encoding<wchar_t, char>(text, static_cast<std::size_t>(-1));
  std::wstring::operator=(std::move(converted));
  return *this;
}

OPropstring& OPropstring::from_utf8(const std::string& text) {
  // Passing the string's own size hands zero bytes inside the text to the conversion too.
  std::wstring converted =
      qb::strings::detail::convert_encoding<wchar_t, char>(text.data(), text.size());
  std::wstring::operator=(std::move(converted));
  return *this;
}

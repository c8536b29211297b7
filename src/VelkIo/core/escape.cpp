#include "VelkIo/core/escape.hpp"

#include <cstddef>

namespace Velk {
namespace {

// Length of the well-formed UTF-8 sequence that begins `text` at `i`, or 0 when the byte
// there does not begin one (a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF, or a sequence cut short).
std::size_t _s_utf8_sequence(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  return length;
}

void _s_escape_byte(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '\\';
  switch (byte) {
    case '\n': out += 'n'; break;
    case '\r': out += 'r'; break;
    case '\t': out += 't'; break;
    case 0: out += '0'; break;
    default:
      out += 'x';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte != 0x7F)
        out += text[i];
      else
        _s_escape_byte(out, byte);
      ++i;
    } else if (const std::size_t length = _s_utf8_sequence(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      _s_escape_byte(out, byte);
      ++i;
    }
  }
  return out;
}

}  // namespace Velk

#include "VelkIo/core/escape.hpp"

namespace Velk {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    out += '\\';
    switch (byte) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case 0: out += '0'; break;
      default: {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += 'x';
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      }
    }
  }
  return out;
}

}  // namespace Velk

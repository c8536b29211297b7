// Sizes given on benchmark command lines: a number with an optional K, M or G suffix
// (binary multiples).
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

inline std::uint64_t parse_size(const std::string& text) {
  std::size_t end = 0;
  std::uint64_t value = std::stoull(text, &end);
  switch (end < text.size() ? text[end] : ' ') {
    case 'G': case 'g': value <<= 10; [[fallthrough]];
    case 'M': case 'm': value <<= 10; [[fallthrough]];
    case 'K': case 'k': value <<= 10; break;
    default: break;
  }
  return value;
}

}  // namespace test_support

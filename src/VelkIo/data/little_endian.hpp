// Little-endian fields of the stored records: integers and IEEE doubles at byte offsets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Velk::detail {

// Shifts on unsigned values fix the byte order, so the result does not depend on the host's, and
// byte-wise access lets the address be unaligned. The two functions are inverses for the same T;
// the caller provides sizeof(T) bytes at the address.
template <class T>
void put_le(void* at, T value) noexcept {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    // Doubles travel as their 64-bit pattern; a 4-byte float fails to compile.
    static_assert(sizeof(T) == 8);
    put_le(at, std::bit_cast<std::uint64_t>(value));
  } else {
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    auto* p = static_cast<unsigned char*>(at);
    // Lowest byte first: the 16-bit value 0x1234 is stored as 34 12.
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
  }
}

template <class T>
T get_le(const void* at) noexcept {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 8);
    return std::bit_cast<double>(get_le<std::uint64_t>(at));
  } else {
    std::make_unsigned_t<T> u = 0;
    const auto* p = static_cast<const unsigned char*>(at);
    // Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234. Widening each byte to T's width first keeps
    // shifts of 32 and more defined for 64-bit fields.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i));
    return static_cast<T>(u);
  }
}

}  // namespace Velk::detail

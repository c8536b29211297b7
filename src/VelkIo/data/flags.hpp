// A set of bits named by an enumeration, kept as the enumeration's underlying integer.
//
//   enum class Mode : std::uint32_t { a = 1, b = 2 };
//   qb::utility::flags::flags<Mode> m(Mode::a);
//   m |= Mode::b;
//   if (m.test(Mode::b)) ...
#pragma once

#include <type_traits>

namespace qb::utility::flags {

template <class E>
class flags {
  static_assert(std::is_enum_v<E>, "flags are named by an enumeration");

 public:
  using value_type = std::underlying_type_t<E>;

  constexpr flags() noexcept = default;
  constexpr flags(E bit) noexcept : bits_(static_cast<value_type>(bit)) {}
  constexpr explicit flags(value_type bits) noexcept : bits_(bits) {}

  constexpr value_type value() const noexcept { return bits_; }
  // True when every bit of `bit` is set.
  constexpr bool test(E bit) const noexcept {
    return (bits_ & static_cast<value_type>(bit)) == static_cast<value_type>(bit);
  }
  constexpr flags& set(E bit, bool on = true) noexcept {
    bits_ = on ? bits_ | static_cast<value_type>(bit) : bits_ & ~static_cast<value_type>(bit);
    return *this;
  }
  constexpr explicit operator bool() const noexcept { return bits_ != 0; }

  constexpr flags& operator|=(flags other) noexcept {
    bits_ |= other.bits_;
    return *this;
  }
  constexpr flags& operator&=(flags other) noexcept {
    bits_ &= other.bits_;
    return *this;
  }
  friend constexpr flags operator|(flags a, flags b) noexcept { return flags(value_type(a.bits_ | b.bits_)); }
  friend constexpr flags operator&(flags a, flags b) noexcept { return flags(value_type(a.bits_ & b.bits_)); }
  friend constexpr bool operator==(flags a, flags b) noexcept = default;

 private:
  value_type bits_ = 0;
};

}  // namespace qb::utility::flags

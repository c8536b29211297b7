// Conversion between the system's character types. Narrow text (char, char8_t) is
// UTF-8, char16_t is UTF-16 in native byte order, char32_t and the 4-byte wchar_t are
// UTF-32. Every call decodes its whole input in one pass and drops whatever is malformed,
// so the result is always well formed in the target encoding.
//
// The drop rules are part of the contract: a sequence broken by an unexpected byte loses
// that byte too, an overlong or surrogate sequence is dropped as a whole, and a truncated
// tail is dropped silently. Generic converters resynchronise differently, which is why
// the decoders are written out here.
#include "strings/strings.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace qb::strings::detail {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide strings are expected to hold UTF-32");

enum class Encoding { utf8, utf16, utf32 };

template <class C>
struct Traits;
template <>
struct Traits<char> {
  static constexpr Encoding encoding = Encoding::utf8;
  using Unit = std::uint8_t;
};
template <>
struct Traits<char8_t> : Traits<char> {};
template <>
struct Traits<char16_t> {
  static constexpr Encoding encoding = Encoding::utf16;
  using Unit = std::uint16_t;
};
template <>
struct Traits<char32_t> {
  static constexpr Encoding encoding = Encoding::utf32;
  using Unit = std::uint32_t;
};
// Taken unsigned, so a negative wide value counts as a very large one and is dropped.
template <>
struct Traits<wchar_t> : Traits<char32_t> {};

constexpr int width(Encoding e) {
  return e == Encoding::utf8 ? 1 : e == Encoding::utf16 ? 2 : 4;
}

constexpr bool is_surrogate(std::uint32_t c) { return c - 0xD800u < 0x800u; }
constexpr bool is_scalar(std::uint32_t c) { return c < 0x110000u && !is_surrogate(c); }

// Output buffer written through a raw pointer. The string is sized to its capacity up
// front and trimmed to what was written at the end.
//
// When the target's code units are at least as wide as the source's, the output never
// holds more units than the input units consumed so far (1-3 UTF-8 bytes -> 1 unit,
// 4 bytes -> 2 UTF-16 units or 1 UTF-32 unit, a surrogate pair -> 1 UTF-32 unit), so a
// buffer as long as the source cannot overflow and `need` compiles to nothing. Otherwise (UTF-8 from
// UTF-16/32, UTF-16 from UTF-32) `need` grows the string geometrically as it would grow
// by appending.
template <class To, bool Checked>
class Sink {
 public:
  explicit Sink(std::size_t units) {
    out_.reserve(units);
    out_.resize(out_.capacity());
    base_ = out_.data();
    pos_ = base_;
    end_ = base_ + out_.size();
  }

  void need(std::size_t units) {
    if constexpr (Checked) {
      if (static_cast<std::size_t>(end_ - pos_) < units) grow(units);
    }
  }

  void put(std::uint32_t unit) { *pos_++ = static_cast<To>(unit); }

  std::basic_string<To> finish() && {
    out_.resize(static_cast<std::size_t>(pos_ - base_));
    return std::move(out_);
  }

 private:
  void grow(std::size_t units) {
    const auto used = static_cast<std::size_t>(pos_ - base_);
    out_.resize(out_.size() + units);  // reallocates with the string's own growth policy
    out_.resize(out_.capacity());
    base_ = out_.data();
    pos_ = base_ + used;
    end_ = base_ + out_.size();
  }

  std::basic_string<To> out_;
  To* base_;
  To* pos_;
  To* end_;
};

// Appends one Unicode scalar value in the target's encoding.
template <class To, class S>
inline void encode(S& out, std::uint32_t c) {
  constexpr Encoding enc = Traits<To>::encoding;
  if constexpr (enc == Encoding::utf8) {
    out.need(4);
    if (c < 0x80) {
      out.put(c);
    } else if (c < 0x800) {
      out.put(0xC0 | (c >> 6));
      out.put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out.put(0xE0 | (c >> 12));
      out.put(0x80 | ((c >> 6) & 0x3F));
      out.put(0x80 | (c & 0x3F));
    } else {
      out.put(0xF0 | (c >> 18));
      out.put(0x80 | ((c >> 12) & 0x3F));
      out.put(0x80 | ((c >> 6) & 0x3F));
      out.put(0x80 | (c & 0x3F));
    }
  } else if constexpr (enc == Encoding::utf16) {
    out.need(2);
    if (c < 0x10000) {
      out.put(c);
    } else {
      const std::uint32_t d = c - 0x10000;
      out.put(0xD800 | (d >> 10));
      out.put(0xDC00 | (d & 0x3FF));
    }
  } else {
    out.need(1);
    out.put(c);
  }
}

// Reads a source code unit as its unsigned value (pointers are never reinterpreted, so
// char16_t and wchar_t text is only ever read through its own type).
template <class From>
constexpr std::uint32_t unit(From c) {
  return static_cast<typename Traits<From>::Unit>(c);
}

// UTF-8 source. Runs of ASCII are copied eight bytes at a time.
template <class To, class From, class S>
void decode_utf8(const From* p, const From* const e, S& out) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  while (p != e) {
    while (e - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & high_bits) break;
      out.need(8);
      for (int i = 0; i < 8; ++i) out.put(unit(p[i]));
      p += 8;
    }
    if (p == e) break;

    const std::uint32_t lead = unit(*p++);
    if (lead < 0x80) {
      encode<To>(out, lead);
      continue;
    }
    // 0x80-0xBF are continuation bytes, 0xC0/0xC1 could only start an overlong form and
    // 0xF5-0xFF would start values beyond U+10FFFF: each is dropped as a single byte.
    if (lead < 0xC2 || lead > 0xF4) continue;

    int trail;
    std::uint32_t c;
    std::uint32_t minimum;
    if (lead < 0xE0) {
      trail = 1;
      c = lead & 0x1F;
      minimum = 0x80;
    } else if (lead < 0xF0) {
      trail = 2;
      c = lead & 0x0F;
      minimum = 0x800;
    } else {
      trail = 3;
      c = lead & 0x07;
      minimum = 0x10000;
    }

    bool broken = false;
    for (int i = 0; i < trail; ++i) {
      if (p == e) return;  // truncated at the end: what was read is dropped
      const std::uint32_t next = unit(*p++);
      if ((next & 0xC0) != 0x80) {  // the breaking byte is consumed with the sequence
        broken = true;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    if (broken || c < minimum || !is_scalar(c)) continue;
    encode<To>(out, c);
  }
}

// True when each of the four source units stands for itself and becomes one unit of the
// same value in the target, so that the block copy below gives exactly what the decoder
// would.
template <class To, class From>
constexpr bool block_passes_as_is(std::uint32_t u0, std::uint32_t u1, std::uint32_t u2,
                                  std::uint32_t u3) {
  constexpr Encoding to = Traits<To>::encoding;
  constexpr Encoding from = Traits<From>::encoding;
  if constexpr (to == Encoding::utf8) {
    return (u0 | u1 | u2 | u3) < 0x80;
  } else {
    auto one = [](std::uint32_t u) {
      if constexpr (to == Encoding::utf16) {
        return u < 0x10000 && !is_surrogate(u);  // from UTF-32
      } else if constexpr (from == Encoding::utf16) {
        return !is_surrogate(u);
      } else {
        return is_scalar(u);
      }
    };
    return one(u0) && one(u1) && one(u2) && one(u3);
  }
}

// UTF-16 and UTF-32 sources. Blocks of four units that map one to one are copied
// straight; anything else goes through the decoder one code point at a time.
template <class To, class From, class S>
void decode_wide(const From* p, const From* const e, S& out) {
  constexpr bool utf16 = Traits<From>::encoding == Encoding::utf16;
  while (p != e) {
    while (e - p >= 4) {
      const std::uint32_t u0 = unit(p[0]), u1 = unit(p[1]), u2 = unit(p[2]), u3 = unit(p[3]);
      if (!block_passes_as_is<To, From>(u0, u1, u2, u3)) break;
      out.need(4);
      out.put(u0);
      out.put(u1);
      out.put(u2);
      out.put(u3);
      p += 4;
    }
    if (p == e) break;

    const std::uint32_t u = unit(*p++);
    if constexpr (utf16) {
      if (!is_surrogate(u)) {
        encode<To>(out, u);
      } else if (u < 0xDC00) {
        if (p == e) return;  // a high surrogate as the last unit
        const std::uint32_t low = unit(*p++);
        // An unpaired high surrogate takes the unit after it down with it.
        if (low - 0xDC00u < 0x400u) {
          encode<To>(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        }
      }
      // a lone low surrogate is dropped
    } else {
      if (is_scalar(u)) encode<To>(out, u);
    }
  }
}

}  // namespace

template <class To, class From>
std::basic_string<To> convert_encoding(const From* text, std::size_t length) {
  if (length == static_cast<std::size_t>(-1)) {
    length = text ? std::char_traits<From>::length(text) : 0;
  }
  if (length == 0 || text == nullptr) return {};

  constexpr bool checked = width(Traits<To>::encoding) < width(Traits<From>::encoding);
  Sink<To, checked> out(length);
  if constexpr (Traits<From>::encoding == Encoding::utf8) {
    decode_utf8<To>(text, text + length, out);
  } else {
    decode_wide<To>(text, text + length, out);
  }
  return std::move(out).finish();
}

#define QB_STRINGS_CONVERT(To, From) \
  template std::basic_string<To> convert_encoding<To, From>(const From*, std::size_t);

QB_STRINGS_CONVERT(char, char16_t)
QB_STRINGS_CONVERT(char, char32_t)
QB_STRINGS_CONVERT(char, wchar_t)
QB_STRINGS_CONVERT(char8_t, char16_t)
QB_STRINGS_CONVERT(char8_t, char32_t)
QB_STRINGS_CONVERT(char8_t, wchar_t)
QB_STRINGS_CONVERT(char16_t, char)
QB_STRINGS_CONVERT(char16_t, char8_t)
QB_STRINGS_CONVERT(char16_t, char32_t)
QB_STRINGS_CONVERT(char16_t, wchar_t)
QB_STRINGS_CONVERT(char32_t, char)
QB_STRINGS_CONVERT(char32_t, char8_t)
QB_STRINGS_CONVERT(char32_t, char16_t)
QB_STRINGS_CONVERT(char32_t, wchar_t)
QB_STRINGS_CONVERT(wchar_t, char)
QB_STRINGS_CONVERT(wchar_t, char8_t)
QB_STRINGS_CONVERT(wchar_t, char16_t)
QB_STRINGS_CONVERT(wchar_t, char32_t)

#undef QB_STRINGS_CONVERT

}  // namespace qb::strings::detail

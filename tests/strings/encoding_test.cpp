/*
 * Checks convert_encoding between one-byte, 16-bit, 32-bit and wide text, above all which
 * malformed input it drops. The tables pair raw source units with the code points expected to
 * survive; encode turns those code points into the target encoding, conv runs the library, and the
 * two results are compared. Literal byte strings in some tests check the library without relying
 * on encode. The last test replaces the tables by random_text and lets model_decode work out the
 * surviving code points. No state is shared between tests, and the tables are constant.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "strings/strings.hpp"

namespace {

using qb::strings::detail::convert_encoding;
// As a length, this asks the library to stop at the first zero unit, so the text must be
// terminated.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The installed GoogleTest cannot print std::u8string; compare such results as bytes.
template <class C>
auto printable(const std::basic_string<C>& s) {
  // The iterator constructor converts unit by unit, so the bytes keep their values; the other
  // string types pass through unchanged.
  if constexpr (std::is_same_v<C, char8_t>) return std::string(s.begin(), s.end());
  else return s;
}

// To comes first so that calls name only the target and From is deduced from the argument. The
// size is passed explicitly, so zero units inside the text are converted instead of ending it.
template <class To, class From>
std::basic_string<To> conv(const std::basic_string<From>& s) {
  return convert_encoding<To, From>(s.data(), s.size());
}

// Calls f.template operator()<To, From>() for every exported pair.
template <class F>
void for_each_pair(F f) {
  // One-byte types are not paired with each other. A pair left out here is skipped by both the
  // length test and the random test.
  f.template operator()<char, char16_t>();
  f.template operator()<char, char32_t>();
  f.template operator()<char, wchar_t>();
  f.template operator()<char8_t, char16_t>();
  f.template operator()<char8_t, char32_t>();
  f.template operator()<char8_t, wchar_t>();
  f.template operator()<char16_t, char>();
  f.template operator()<char16_t, char8_t>();
  f.template operator()<char16_t, char32_t>();
  f.template operator()<char16_t, wchar_t>();
  f.template operator()<char32_t, char>();
  f.template operator()<char32_t, char8_t>();
  f.template operator()<char32_t, char16_t>();
  f.template operator()<char32_t, wchar_t>();
  f.template operator()<wchar_t, char>();
  f.template operator()<wchar_t, char8_t>();
  f.template operator()<wchar_t, char16_t>();
  f.template operator()<wchar_t, char32_t>();
}

// The width of the unit picks the encoding, so wchar_t counts as UTF-16 where it has two bytes and
// as UTF-32 where it has four.
template <class C>
constexpr int unit_bytes() {
  return sizeof(C) == 1 ? 1 : sizeof(C) == 2 ? 2 : 4;
}

// Straightforward encoders of valid code points, to state expectations in any encoding.
template <class C>
std::basic_string<C> encode(const std::vector<std::uint32_t>& cps) {
  std::basic_string<C> out;
  for (std::uint32_t c : cps) {
    if constexpr (unit_bytes<C>() == 1) {
      if (c < 0x80) {
        out += C(c);
      } else if (c < 0x800) {
        out += {C(0xC0 | (c >> 6)), C(0x80 | (c & 0x3F))};
      } else if (c < 0x10000) {
        // U+20AC gives E0|2, 80|02 and 80|2C, that is E2 82 AC. Surrogates are not rejected here,
        // so callers must not pass them.
        out += {C(0xE0 | (c >> 12)), C(0x80 | ((c >> 6) & 0x3F)), C(0x80 | (c & 0x3F))};
      } else {
        out += {C(0xF0 | (c >> 18)), C(0x80 | ((c >> 12) & 0x3F)),
                C(0x80 | ((c >> 6) & 0x3F)), C(0x80 | (c & 0x3F))};
      }
    } else if constexpr (unit_bytes<C>() == 2) {
      if (c < 0x10000) {
        out += C(c);
      } else {
        // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its low ten bits 0x200
        // give DE00.
        out += {C(0xD800 | ((c - 0x10000) >> 10)), C(0xDC00 | ((c - 0x10000) & 0x3FF))};
      }
    } else {
      out += C(c);
    }
  }
  return out;
}

// Builds text from raw units with no check, so malformed input can be stated. It also keeps zero
// units, at which a string made from a plain literal would end.
template <class C>
std::basic_string<C> units(std::initializer_list<std::uint32_t> list) {
  std::basic_string<C> s;
  for (std::uint32_t u : list) s += static_cast<C>(u);
  return s;
}

// ---- UTF-8 sources ----------------------------------------------------------------------

struct Utf8Case {
  const char* what;
  // Unsigned bytes, because values such as 0xC3 in braces would be a narrowing error where char is
  // signed.
  std::vector<std::uint8_t> in;
  // The code points that survive, independent of the target, so one row serves every target
  // encoding.
  std::vector<std::uint32_t> out;
};

// The byte that breaks a sequence is lost with it, and decoding resumes after that byte. In C3 E2
// 82 AC 41 the C3 swallows E2, which leaves 82 and AC as stray bytes, so only 41 survives.
const Utf8Case utf8_cases[] = {
    {"two-byte sequence between ASCII", {0x41, 0xC3, 0xA9, 0x42}, {0x41, 0xE9, 0x42}},
    {"breaking ASCII byte is lost", {0x41, 0xC3, 0x42, 0x43}, {0x41, 0x43}},
    {"breaking lead byte is lost", {0xC3, 0xE2, 0x82, 0xAC, 0x41}, {0x41}},
    {"break in third byte", {0xE2, 0x82, 0x41, 0x42}, {0x42}},
    {"break in fourth byte", {0xF0, 0x9F, 0x98, 0x41, 0x42}, {0x42}},
    {"overlong three bytes", {0xE0, 0x80, 0x80, 0x41}, {0x41}},
    {"overlong three bytes, highest", {0xE0, 0x9F, 0xBF, 0x41}, {0x41}},
    {"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF, 0x41}, {0x41}},
    {"encoded surrogate", {0xED, 0xA0, 0x80, 0x41}, {0x41}},
    {"encoded low surrogate", {0xED, 0xBF, 0xBF}, {}},
    {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {}},
    {"C0 80", {0xC0, 0x80}, {}},
    {"invalid lead bytes", {0x80, 0xBF, 0xC1, 0xF5, 0xFF, 0x41}, {0x41}},
    {"cut off three-byte sequence", {0x41, 0xE2, 0x82}, {0x41}},
    {"cut off four-byte sequence", {0x41, 0x42, 0xF0, 0x9F, 0x98}, {0x41, 0x42}},
    {"cut off at the lead byte", {0x41, 0xF0}, {0x41}},
    {"smallest of each length",
     {0x00, 0xC2, 0x80, 0xE0, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80},
     {0x00, 0x80, 0x800, 0x10000}},
    {"largest of each length",
     {0x7F, 0xDF, 0xBF, 0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF},
     {0x7F, 0x7FF, 0xFFFF, 0x10FFFF}},
    {"around the surrogates", {0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}, {0xD7FF, 0xE000}},
    {"byte-order mark kept", {0xEF, 0xBB, 0xBF, 0x41}, {0xFEFF, 0x41}},
    {"zero bytes are characters", {0x00, 0x41, 0x00}, {0x00, 0x41, 0x00}},
    {"long ASCII run around a multi-byte character",
     {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xE2, 0x82, 0xAC, 'j', 'k', 'l', 'm', 'n',
      'o', 'p', 'q', 'r'},
     {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0x20AC, 'j', 'k', 'l', 'm', 'n', 'o', 'p',
      'q', 'r'}},
    {"invalid byte inside a long ASCII run",
     {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xFF, 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'},
     {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}},
    {"only invalid bytes", {0xFF, 0xFE, 0x80, 0xC0, 0xF8}, {}},
};

template <class To, class From>
void check_utf8_case(const Utf8Case& c) {
  // Each byte is converted to From, so the same row feeds both char and char8_t sources.
  std::basic_string<From> in(c.in.begin(), c.in.end());
  EXPECT_EQ(conv<To>(in), encode<To>(c.out)) << c.what;
}

TEST(ConvertEncoding, Utf8SourcesDropMalformedSequences) {
  for (const auto& c : utf8_cases) {
    check_utf8_case<wchar_t, char>(c);
    check_utf8_case<char32_t, char>(c);
    check_utf8_case<char16_t, char>(c);
    check_utf8_case<wchar_t, char8_t>(c);
    check_utf8_case<char32_t, char8_t>(c);
    check_utf8_case<char16_t, char8_t>(c);
  }
}

// ---- UTF-16 sources ---------------------------------------------------------------------

struct Utf16Case {
  const char* what;
  std::u16string in;
  std::vector<std::uint32_t> out;
};

// A high surrogate consumes the next unit whatever it is. In D800 D800 DC00 41 the first takes the
// second, DC00 is then a lone low surrogate, and only 41 is left.
const Utf16Case utf16_cases[] = {
    {"surrogate pair", u"\xD83D\xDE00", {0x1F600}},
    {"highest pair", u"\xDBFF\xDFFF", {0x10FFFF}},
    {"unpaired high surrogate takes the next unit", u"\xD800\x0041\x0042", {0x42}},
    {"two high surrogates", units<char16_t>({0xD800, 0xD800, 0xDC00, 0x41}), {0x41}},
    {"lone low surrogate", u"\xDC00\x0041", {0x41}},
    {"high surrogate at the end", u"\x0041\xD800", {0x41}},
    {"around the surrogates", u"\xD7FF\xE000\xFFFF", {0xD7FF, 0xE000, 0xFFFF}},
    {"byte-order mark kept", u"\xFEFF\x0041", {0xFEFF, 0x41}},
    {"zero units are characters", units<char16_t>({0, 0x41, 0}), {0, 0x41, 0}},
    {"pair after an ASCII block", u"abcdefgh\xD83D\xDE00i", {'a', 'b', 'c', 'd', 'e', 'f', 'g',
                                                             'h', 0x1F600, 'i'}},
    {"only invalid units", units<char16_t>({0xDC00, 0xDFFF, 0xD800}), {}},
};

TEST(ConvertEncoding, Utf16SourcesDropUnpairedSurrogates) {
  for (const auto& c : utf16_cases) {
    EXPECT_EQ(conv<char>(c.in), encode<char>(c.out)) << c.what;
    EXPECT_EQ(printable(conv<char8_t>(c.in)), printable(encode<char8_t>(c.out))) << c.what;
    EXPECT_EQ(conv<char32_t>(c.in), encode<char32_t>(c.out)) << c.what;
    EXPECT_EQ(conv<wchar_t>(c.in), encode<wchar_t>(c.out)) << c.what;
  }
}

TEST(ConvertEncoding, Utf16ToUtf8Bytes) {
  // Expected bytes are spelled out here, so a mistake in encode could not hide one in the library.
  EXPECT_EQ(conv<char>(std::u16string(u"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(conv<char>(std::u16string(u"\xD800\x0041\x0042")), "B");
  EXPECT_EQ(conv<char>(std::u16string(u"\xDC00\x0041")), "A");
}

// ---- UTF-32 sources ---------------------------------------------------------------------

TEST(ConvertEncoding, Utf32SourcesDropNonScalarValues) {
  // Holds both sides of each limit: 10FFFF and 110000, D7FF and D800, DFFF and E000. The two
  // values with the top bit set turn negative in a signed 32-bit wchar_t.
  const std::initializer_list<std::uint32_t> in = {0x41,   0x110000, 0xFFFFFFFF, 0xD800, 0xDBFF,
                                                   0xDC00, 0xDFFF,   0x10FFFF,   0x80000000,
                                                   0xD7FF, 0xE000,   0x42};
  const std::vector<std::uint32_t> out = {0x41, 0x10FFFF, 0xD7FF, 0xE000, 0x42};

  const auto wide = units<wchar_t>(in);
  // Makes sure the input really holds a negative unit, which a signed comparison with only the
  // upper limit would let through. It holds only where wchar_t is signed and 32 bits wide.
  ASSERT_LT(wide[2], 0);  // the wide value -1
  EXPECT_EQ(conv<char>(wide), encode<char>(out));
  EXPECT_EQ(printable(conv<char8_t>(wide)), printable(encode<char8_t>(out)));
  EXPECT_EQ(conv<char16_t>(wide), encode<char16_t>(out));
  EXPECT_EQ(conv<char32_t>(wide), encode<char32_t>(out));

  const auto u32 = units<char32_t>(in);
  EXPECT_EQ(conv<char>(u32), encode<char>(out));
  EXPECT_EQ(printable(conv<char8_t>(u32)), printable(encode<char8_t>(out)));
  EXPECT_EQ(conv<char16_t>(u32), encode<char16_t>(out));
  EXPECT_EQ(conv<wchar_t>(u32), encode<wchar_t>(out));
}

TEST(ConvertEncoding, HighestCodePointEncodings) {
  EXPECT_EQ(conv<char>(std::wstring(1, wchar_t(0x10FFFF))), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(conv<char16_t>(std::wstring(1, wchar_t(0x10FFFF))), u"\xDBFF\xDFFF");
}

// ---- Exact encodings of boundary code points, in every direction --------------------------

struct Vector {
  std::uint32_t cp;
  std::string utf8;
  std::u16string utf16;
};

// The rows sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
// Zero is built by count, because a literal "\0" would give an empty string.
const Vector vectors[] = {
    {0x00, std::string(1, '\0'), std::u16string(1, u'\0')},
    {0x41, "A", u"A"},
    {0x7F, "\x7F", u"\x007F"},
    {0x80, "\xC2\x80", u"\x0080"},
    {0xE9, "\xC3\xA9", u"\x00E9"},
    {0x7FF, "\xDF\xBF", u"\x07FF"},
    {0x800, "\xE0\xA0\x80", u"\x0800"},
    {0x20AC, "\xE2\x82\xAC", u"\x20AC"},
    {0xD7FF, "\xED\x9F\xBF", u"\xD7FF"},
    {0xE000, "\xEE\x80\x80", u"\xE000"},
    {0xFEFF, "\xEF\xBB\xBF", u"\xFEFF"},
    {0xFFFF, "\xEF\xBF\xBF", u"\xFFFF"},
    {0x10000, "\xF0\x90\x80\x80", u"\xD800\xDC00"},
    {0x1F600, "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
};

TEST(ConvertEncoding, ValidCodePointsConvertExactly) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << v.cp);
    const std::u8string utf8(v.utf8.begin(), v.utf8.end());
    const std::u32string u32(1, char32_t(v.cp));
    // One wide unit per code point, which for the last three rows needs a 32-bit wchar_t.
    const std::wstring wide(1, wchar_t(v.cp));

    EXPECT_EQ(conv<char>(v.utf16), v.utf8);
    EXPECT_EQ(conv<char>(u32), v.utf8);
    EXPECT_EQ(conv<char>(wide), v.utf8);
    EXPECT_EQ(printable(conv<char8_t>(v.utf16)), v.utf8);
    EXPECT_EQ(printable(conv<char8_t>(u32)), v.utf8);
    EXPECT_EQ(printable(conv<char8_t>(wide)), v.utf8);

    EXPECT_EQ(conv<char16_t>(v.utf8), v.utf16);
    EXPECT_EQ(conv<char16_t>(utf8), v.utf16);
    EXPECT_EQ(conv<char16_t>(u32), v.utf16);
    EXPECT_EQ(conv<char16_t>(wide), v.utf16);

    EXPECT_EQ(conv<char32_t>(v.utf8), u32);
    EXPECT_EQ(conv<char32_t>(utf8), u32);
    EXPECT_EQ(conv<char32_t>(v.utf16), u32);
    EXPECT_EQ(conv<char32_t>(wide), u32);

    EXPECT_EQ(conv<wchar_t>(v.utf8), wide);
    EXPECT_EQ(conv<wchar_t>(utf8), wide);
    EXPECT_EQ(conv<wchar_t>(v.utf16), wide);
    EXPECT_EQ(conv<wchar_t>(u32), wide);
  }
}

// ---- Length handling, common to every pair ------------------------------------------------

TEST(ConvertEncoding, LengthHandlingInEveryPair) {
  for_each_pair([]<class To, class From>() {
    SCOPED_TRACE(testing::Message() << "To " << typeid(To).name() << ", From "
                                    << typeid(From).name());
    // Length 0 never reads the text.
    EXPECT_TRUE((convert_encoding<To>(static_cast<const From*>(nullptr), 0).empty()));

    // Starts with a zero so that npos finds an empty text at index 0, and just "A" from index 1.
    // An explicit length ignores the zeros: 5 converts all units, 2 gives zero and "A".
    const From zeros[] = {From(0), From('A'), From(0), From('B'), From(0)};
    EXPECT_TRUE(convert_encoding<To>(zeros, npos).empty());
    EXPECT_EQ(printable(convert_encoding<To>(zeros + 1, npos)), printable(encode<To>({'A'})));
    EXPECT_EQ(printable(convert_encoding<To>(zeros, 5)),
              printable(encode<To>({0, 'A', 0, 'B', 0})));
    EXPECT_EQ(printable(convert_encoding<To>(zeros, 2)), printable(encode<To>({0, 'A'})));

    // A byte-order mark is an ordinary character and survives.
    const auto bom = encode<From>({0xFEFF, 0x1F600, 'x'});
    // c_str() supplies the terminating zero that npos relies on.
    EXPECT_EQ(printable(convert_encoding<To>(bom.c_str(), npos)),
              printable(encode<To>({0xFEFF, 0x1F600, 'x'})));
  });
}

TEST(ConvertEncoding, Utf16RoundTripKeepsAllButDroppedUnits) {
  // DC00 is dropped alone, D800 takes 43 with it, and D801 is cut off by the end; both valid pairs
  // stay.
  const auto in = units<char16_t>({0xD83D, 0xDE00, 0x41, 0xDC00, 0x42, 0xD800, 0x43, 0x44,
                                   0xFEFF, 0xDBFF, 0xDFFF, 0xD801});
  const auto expected = units<char16_t>({0xD83D, 0xDE00, 0x41, 0x42, 0x44, 0xFEFF, 0xDBFF, 0xDFFF});
  // The loss happens in the first conversion. The second sees only valid text, so each
  // intermediate encoding must lead to the same result.
  EXPECT_EQ(conv<char16_t>(conv<char32_t>(in)), expected);
  EXPECT_EQ(conv<char16_t>(conv<wchar_t>(in)), expected);
  EXPECT_EQ(conv<char16_t>(conv<char>(in)), expected);
}

TEST(ConvertEncoding, LongOutputsGrowPastTheReservedSize) {
  // Each U+1F600 grows from one UTF-32 unit to four bytes or two UTF-16 units, so 1000 of them
  // become 4000 bytes.
  for (std::size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 1000u}) {
    const std::vector<std::uint32_t> cps(n, 0x1F600);
    const auto u32 = encode<char32_t>(cps);
    EXPECT_EQ(conv<char>(u32), encode<char>(cps)) << n;
    EXPECT_EQ(conv<char16_t>(u32), encode<char16_t>(cps)) << n;
    EXPECT_EQ(conv<char>(encode<char16_t>(cps)), encode<char>(cps)) << n;
  }
}

// ---- Cross-check against a plain model on random text -------------------------------------
//
// The model decodes one code unit at a time exactly as the drop rules read; the library
// adds block copies for runs of simple characters, which must not change any result.

template <class C>
std::vector<std::uint32_t> model_decode(const std::basic_string<C>& s) {
  // Goes through the unsigned type of the same width: a signed char C3 would otherwise widen to
  // FFFFFFC3 and match none of the ranges below.
  auto at = [&](std::size_t k) -> std::uint32_t {
    if constexpr (unit_bytes<C>() == 1) return static_cast<std::uint8_t>(s[k]);
    if constexpr (unit_bytes<C>() == 2) return static_cast<std::uint16_t>(s[k]);
    return static_cast<std::uint32_t>(s[k]);
  };
  auto scalar = [](std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };

  std::vector<std::uint32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t u = at(i++);
    if constexpr (unit_bytes<C>() == 1) {
      if (u < 0x80) {
        cps.push_back(u);
        continue;
      }
      int trail;
      std::uint32_t c, min;
      // C0 and C1 are left out because they could only begin overlong forms. They fall to the last
      // branch, which skips that single byte, as it does for stray trail bytes and F5 to FF.
      if (u >= 0xC2 && u <= 0xDF) {
        trail = 1, c = u & 0x1F, min = 0x80;
      } else if (u >= 0xE0 && u <= 0xEF) {
        trail = 2, c = u & 0x0F, min = 0x800;
      } else if (u >= 0xF0 && u <= 0xF4) {
        trail = 3, c = u & 0x07, min = 0x10000;
      } else {
        continue;
      }
      bool ok = true;
      for (int k = 0; k < trail && ok; ++k) {
        // The text ends inside a sequence: the partial character is dropped, and nothing is left
        // to decode.
        if (i == s.size()) return cps;
        // The index moves on before the byte is checked, which is what loses a breaking byte along
        // with its sequence.
        const std::uint32_t b = at(i++);
        ok = b >= 0x80 && b <= 0xBF;
        c = (c << 6) | (b & 0x3F);
      }
      // E0 9F BF decodes to 7FF, below the minimum 800, so it is overlong; ED A0 80 gives D800 and
      // F4 90 80 80 gives 110000, which scalar rejects.
      if (ok && c >= min && scalar(c)) cps.push_back(c);
    } else if constexpr (unit_bytes<C>() == 2) {
      if (u < 0xD800 || u > 0xDFFF) {
        cps.push_back(u);
      } else if (u < 0xDC00) {
        if (i == s.size()) return cps;
        const std::uint32_t low = at(i++);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // D83D DE00 gives 10000 + 3D * 400 + 200 = 1F600, all in hex. Any other second unit is
          // already consumed and vanishes with the first.
          cps.push_back(0x10000 + (u - 0xD800) * 0x400 + (low - 0xDC00));
        }
      }
    } else if (scalar(u)) {
      cps.push_back(u);
    }
  }
  return cps;
}

// Random text in the encoding of C: ASCII runs, valid characters of every length, cut-off
// characters, arbitrary units and units from the edges of the valid ranges.
template <class C>
std::basic_string<C> random_text(std::mt19937& rng) {
  // Both bounds are included.
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  std::basic_string<C> s;
  for (std::uint32_t pieces = pick(0, 60); pieces; --pieces) {
    switch (pick(0, 5)) {
      // Two of the six choices give ASCII, and neighbouring runs join, so long runs that can reach
      // the block copies are common.
      case 0:
      case 1:
        for (std::uint32_t n = pick(1, 20); n; --n) s += C(pick(0, 0x7F));
        break;
      case 2: {
        // The ranges leave out the surrogates, which encode would not refuse. Choosing a range
        // first makes short and long characters equally frequent.
        const std::uint32_t ranges[][2] = {{0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                           {0x10000, 0x10FFFF}};
        const auto& r = ranges[pick(0, 3)];
        s += encode<C>({pick(r[0], r[1])});
        break;
      }
      case 3: {
        const auto e = encode<C>({pick(0x10000, 0x10FFFF)});
        // Stops at least one unit short of the whole character: up to three bytes of UTF-8, at
        // most the high surrogate of UTF-16, and nothing at all for UTF-32. The next piece then
        // supplies the breaking unit.
        s += e.substr(0, pick(0, static_cast<std::uint32_t>(e.size() - 1)));
        break;
      }
      case 4:
        if constexpr (unit_bytes<C>() == 4) {
          // Mostly values around the surrogates and up to just past 10FFFF, since purely arbitrary
          // 32-bit values would nearly all be dropped.
          s += C(pick(0, 7) == 0 ? pick(0, 0xFFFFFFFF) : pick(0xD000, 0x110100));
        } else {
          s += C(pick(0, unit_bytes<C>() == 1 ? 0xFF : 0xFFFF));
        }
        break;
      default:
        if constexpr (unit_bytes<C>() == 1) {
          // Trail bytes, the invalid C0 and C1 and the first valid lead C2, or the leads from ED
          // to just past the last valid one, F4.
          s += C(pick(0, 1) ? pick(0x80, 0xC2) : pick(0xED, 0xF5));
        } else {
          // Every surrogate, plus the one valid neighbour on each side.
          s += C(pick(0xD7FF, 0xE000));
        }
        break;
    }
  }
  return s;
}

TEST(ConvertEncoding, MatchesPlainModelOnRandomText) {
  for_each_pair([]<class To, class From>() {
    SCOPED_TRACE(testing::Message() << "To " << typeid(To).name() << ", From "
                                    << typeid(From).name());
    // The seed depends only on the types, so a failing round repeats on the next run. The 7 gives
    // wchar_t sources other text than the source type of equal width.
    std::mt19937 rng(sizeof(To) * 31 + sizeof(From) + (std::is_same_v<From, wchar_t> ? 7 : 0));
    for (int round = 0; round < 2000; ++round) {
      const auto in = random_text<From>(rng);
      const auto expected = encode<To>(model_decode(in));
      // A mismatch leaves only the lambda, so the remaining pairs are still checked.
      ASSERT_EQ(printable(convert_encoding<To>(in.data(), in.size())), printable(expected))
          << "round " << round;
    }
  });
}

}  // namespace

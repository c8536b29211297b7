/*
 * Holds path conversion, tokenising and case mapping to exact results. One table of token cases
 * runs through both the narrow and the wide tokenizer, so the two must agree on empty tokens,
 * empty text and empty delimiter sets. Separate tests cover what the table leaves out: wide
 * delimiters beyond one byte, the token count as a rule, and the case mapping of every byte value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/strings.hpp"

namespace {

namespace qs = qb::strings;

// ---- Paths ------------------------------------------------------------------------------

TEST(Paths, BytesPassThroughUnchanged) {
  const std::string cases[] = {
      "",
      "plain.txt",
      "/data/stack 01/größe.tif",
      "relative/../dir//file/",
      "\xFF\xFE not UTF-8 \xC3",      // invalid UTF-8 is not touched
      "\xED\xA0\x80 surrogate",       // nor are encoded surrogates
      std::string("nul\0inside", 10),
  };
  for (const auto& bytes : cases) {
    const auto path = qs::to_path(bytes);
    // native() is a narrow string on POSIX, so this sees the stored bytes themselves. The round
    // trip alone would also pass if to_path changed them and to_utf8 changed them back.
    EXPECT_EQ(path.native(), bytes);
    EXPECT_EQ(qs::to_utf8(path), bytes);
  }
}

TEST(Paths, Utf8NamesFormPathComponents) {
  const auto path = qs::to_path("/mnt/\xC3\xA9t\xC3\xA9/b.ome.tif");
  EXPECT_EQ(qs::to_utf8(path.filename()), "b.ome.tif");
  EXPECT_EQ(qs::to_utf8(path.parent_path()), "/mnt/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(qs::to_utf8(std::filesystem::path("x") / path.filename()), "x/b.ome.tif");
}

// ---- Tokenising -------------------------------------------------------------------------

struct TokenCase {
  std::string text;
  std::string delimiters;
  bool keep_empty;
  std::vector<std::string> tokens;
};

// With keep_empty a token lies before, between and after the delimiters, so ";;" gives three empty
// ones; without it, ";;;" gives none.
const TokenCase token_cases[] = {
    {"a;;b", ";", true, {"a", "", "b"}},
    {";a", ";", true, {"", "a"}},
    {"a;", ";", true, {"a", ""}},
    {";", ";", true, {"", ""}},
    {";;", ";", true, {"", "", ""}},
    {"abc", ";", true, {"abc"}},
    {"a;;b", ";", false, {"a", "b"}},
    {";a;", ";", false, {"a"}},
    {";;;", ";", false, {}},
    {"abc", ";", false, {"abc"}},
    {";;a;;bc;", ";", false, {"a", "bc"}},
    {"a b;c", " ;", true, {"a", "b", "c"}},
    {"a b;c", " ;", false, {"a", "b", "c"}},
    {"a ;b", " ;", true, {"a", "", "b"}},
    // empty text: no token at all, whatever the delimiters
    {"", ";", true, {}},
    {"", ";", false, {}},
    {"", "", true, {}},
    {"", "", false, {}},
    // no delimiters: the whole text
    {"a;b", "", true, {"a;b"}},
    {";", "", false, {";"}},
    // a zero inside the delimiter set is a delimiter too
    {std::string("a\0b;c", 5), std::string(";\0", 2), true, {"a", "b", "c"}},
    // bytes above 0x7F are delimiters like any other
    {"x\xFFy\xFF", "\xFF", true, {"x", "y", ""}},
    {"x\xFFy\xFF", "\xFF", false, {"x", "y"}},
};

TEST(Tokenize, NarrowText) {
  for (const auto& c : token_cases) {
    EXPECT_EQ(qs::tokenize(c.text, c.delimiters, c.keep_empty), c.tokens)
        << "text '" << c.text << "', keep_empty " << c.keep_empty;
  }
}

TEST(Tokenize, WideTextUsesTheSameRules) {
  for (const auto& c : token_cases) {
    // Each char is widened by itself, not decoded. Where char is signed, 0xFF turns into a
    // negative value first, but text, delimiters and expected tokens all convert alike and still
    // match.
    const std::wstring text(c.text.begin(), c.text.end());
    const std::wstring delimiters(c.delimiters.begin(), c.delimiters.end());
    std::vector<std::wstring> expected;
    for (const auto& t : c.tokens) expected.emplace_back(t.begin(), t.end());
    EXPECT_EQ(qs::tokenize(text, delimiters, c.keep_empty), expected)
        << "text '" << c.text << "', keep_empty " << c.keep_empty;
  }
}

TEST(Tokenize, WideTextComparesWholeCharacters) {
  // U+00E9 splits only at é; neither U+01E9 nor U+E900 (sharing a byte with it) does.
  const std::wstring text = L"caf\u00E9\u01E9x\uE900\u00E9y";
  EXPECT_EQ(qs::tokenize(text, L"\u00E9", true),
            (std::vector<std::wstring>{L"caf", L"\u01E9x\uE900", L"y"}));
  // Where wchar_t has 16 bits this delimiter is a surrogate pair, so two delimiters in a row.
  // Dropping empty tokens makes the result the same for both widths.
  EXPECT_EQ(qs::tokenize(L"a\U0001F600b", L"\U0001F600", false),
            (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(Tokenize, KeepEmptyYieldsOneMoreTokenThanDelimiters) {
  // No text here is empty, because empty text gives no token and falls outside the rule. ";;x;;"
  // has four delimiters and gives five tokens, four of them empty.
  for (const std::string text : {";", "a;b;c", ";;x;;", "no delimiter", ";;;;;;;;;;"}) {
    const auto delimiters = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
    EXPECT_EQ(qs::tokenize(text, ";", true).size(), delimiters + 1) << text;
  }
}

// ---- Case mapping -----------------------------------------------------------------------

TEST(CaseMapping, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, lower, upper;
  };
  // The literals are split before the final e because a hex escape takes in every hex digit after
  // it: "\x9Fe" would be a single escape.
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"gr\xC3\xB6\xC3\x9F" "e", "gr\xC3\xB6\xC3\x9F" "e", "GR\xC3\xB6\xC3\x9F" "E"},
      {"\xC3\x84pfel", "\xC3\x84pfel", "\xC3\x84PFEL"},
      {std::string("A\0z", 3), std::string("a\0z", 3), std::string("A\0Z", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(qs::to_upper(c.in), c.upper) << c.in;
  }
}

TEST(CaseMapping, EveryByteValue) {
  // Bytes above 0x7F are negative as plain chars; they must pass through unchanged.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const auto lower = qs::to_lower(all);
  const auto upper = qs::to_upper(all);
  // The loop below indexes up to 255, so a shorter result has to end the test here.
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const int l = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    const int u = (b >= 'a' && b <= 'z') ? b - 32 : b;
    // Where char is signed, byte 200 reads as -56 and would not equal the expected 200 without the
    // cast.
    EXPECT_EQ(static_cast<unsigned char>(lower[b]), l) << "byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(upper[b]), u) << "byte " << b;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "VelkIo/props/oprop.hpp"

namespace {

TEST(OPropstring, FromUtf8) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"A\xff" "B", L"AB"},                            // invalid lead byte dropped
      {"ab\xe2\x82", L"ab"},                           // cut-off sequence ends the text
      {"\xe2\x82\xac", L"\u20ac"},
      {"\xf0\x9f\x98\x80", L"\U0001F600"},
      {"\xc0\xaf" "x", L"x"},                          // overlong form dropped
      {"\xed\xa0\x80" "y", L"y"},                      // encoded surrogate dropped
      {"A\0B"s, L"A\0B"s},                             // the string form converts zero bytes
      {"", L""},
  };
  for (const auto& c : cases) {
    OPropstring s(L"old");
    EXPECT_EQ(s.from_utf8(c.bytes), c.text);
  }
  OPropstring s(L"old");
  EXPECT_EQ(s.from_utf8("A\0B"), L"A");  // the pointer form stops at the zero byte
  EXPECT_EQ(&s.from_utf8("x"), &s);
}

TEST(OPropstring, ToUtf8) {
  using namespace std::string_literals;
  EXPECT_EQ(OPropstring(L"a\xD800" L"b").to_utf8(), "ab");
  EXPECT_EQ(OPropstring(std::wstring{L'a', static_cast<wchar_t>(0x110000), L'b'}).to_utf8(), "ab");
  EXPECT_EQ(OPropstring(L"x\0y"s).to_utf8(), "x\0y"s);
  EXPECT_EQ(OPropstring(L"\u00e9\u20ac\U0001F600").to_utf8(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(OPropstring().to_utf8(), "");
}

}  // namespace

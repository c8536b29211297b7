#include "VelkIo/core/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlBytesAndInvalidUtf8) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text, 'quotes' and \\ stay", "plain text, 'quotes' and \\ stay"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0end"s, "nul\\0end"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
      // Well-formed UTF-8 stays; every byte of a malformed sequence is escaped.
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF"},
      {"Lyth.\xFF\xFE", "Lyth.\\xFF\\xFE"},
      {"cut \xC3", "cut \\xC3"},                          // sequence cut by the end
      {"\xE2\x82x", "\\xE2\\x82x"},                      // cut by another byte
      {"\x80 lone", "\\x80 lone"},                         // continuation without a lead
      {"\xC0\x80 \xE0\x80\xAF", "\\xC0\\x80 \\xE0\\x80\\xAF"},  // overlong forms
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},      // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Velk::escape_controls(c.in), c.out) << c.out;
}

}  // namespace

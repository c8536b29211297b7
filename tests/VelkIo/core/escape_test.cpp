#include "VelkIo/core/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlBytesOnly) {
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
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // bytes from 0x80 on are not controls
  };
  for (const auto& c : cases) EXPECT_EQ(Velk::escape_controls(c.in), c.out) << c.out;
}

}  // namespace

// JSON text writer: compact or indented text of a JSON::Value, written straight to a
// stream (through a small buffer) or into a string. Numbers never pass through the
// stream's numeric formatting, so the text does not depend on locale or stream flags.
//
// Layouts: compact has no white space at all. Indented opens every non-empty list or map
// with its bracket, puts each element on a line of its own indented by two more spaces,
// writes " : " between key and value and closes on a line of its own; an empty list or
// map is the bracket, a newline, the current indentation and the closing bracket.
//
// Also declared in value.hpp: operator<<(std::ostream&, const Value&) (compact unless
// the stream's skipws flag is cleared) and dump(value, pretty).
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/json/value.hpp"

namespace JSON {

// Room that format_number needs: the longest number texts
// (-2.2250738585072014e-308, -9223372036854775808) take 24 characters.
inline constexpr std::size_t number_text_size = 32;

// Writes the JSON text of a Number at `out` (number_text_size characters of room) and
// returns the end of the text. Integers in decimal; a double in the shortest form that
// reads back to the same double, positional or with an exponent ("1e+05", "1e-04"),
// whichever is shorter, positional on a tie. An integral double beyond 2^53 written in
// positional form gets its exact digits (13186813333412917248, not 13186813333412917000):
// the text is just as short, and it reads back as an integer that converts to the same
// double exactly, where the padded one would give an integer no double holds. Non-finite
// doubles, which values never hold, come out as inf, -inf, nan or -nan.
char* format_number(char* out, const Number& number) noexcept;

// Writes one alternative of a value, with all it holds, to a stream. Each call writes a
// whole subtree without recursion; `indent` is the indentation of the line on which the
// value starts. A negative indentation throws std::invalid_argument "Invalid indentation
// <indent>.".
class Writer {
 public:
  explicit Writer(std::ostream& out, bool compact, int indent = 0)
      : out_(&out), indent_(indent), compact_(compact) {
    if (indent < 0) throw std::invalid_argument(fmt::format("Invalid indentation {}.", indent));
  }

  void operator()(std::monostate) const;
  void operator()(const Boolean& value) const;
  void operator()(const Number& value) const;
  void operator()(const std::string& value) const;
  void operator()(const Array& value) const;
  void operator()(const Object& value) const;

 private:
  std::ostream* out_;
  int indent_;
  bool compact_;
};

// Append the JSON text of a value, a list (compact) or a string to `text`, as dump writes
// it: a message can be put together from its parts without making a value of it. When
// writing fails, `text` holds what was written before the failure.
void dump_to(std::string& text, const Value& value, bool pretty = false);
void dump_to(std::string& text, const Array& list);
void dump_string_to(std::string& text, std::string_view string);

// Writes the indented text of `value` to the file at `path` (binary, truncating). A file
// that cannot be opened, written or closed raises std::ios_base::failure, whose text names
// the step, the file and the system's reason ("cannot write PATH: No space left on
// device"): every write is checked, the last one too, and so is the close, which is where
// some file systems tell what they could not store. A failure leaves the file short.
void write(const Value& value, const std::filesystem::path& path);

}  // namespace JSON

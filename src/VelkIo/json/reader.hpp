// JSON text reader: an incremental (push) parser. It is fed bytes in pieces of any size,
// keeps its whole state between pieces, and hands out each top-level value as soon as
// its last byte has arrived; values may follow each other with nothing in between. The
// remote-call transport frames its messages with it.
//
// Accepted: JSON text, plus line and block comments wherever white space may stand,
// vertical tab and form feed as white space, raw control bytes inside strings, leading
// zeros. Numbers without '.', 'e' or 'E' are unsigned integers, or signed ones with a
// leading '-'; an integer that does not fit 64 bits reads as a double; other numbers
// are doubles. Bare NaN and Infinity are rejected (non-finite doubles travel as the
// strings "NaN", "Infinity" and "-Infinity"), and so is a double beyond the range of
// double. A top-level number is complete only when the character after it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VelkIo/json/value.hpp"

namespace JSON {

class Reader {
 public:
  // Every syntax error: "Unexpected '<token>' string in <context>." or
  // "Unexpected '<c>' character in <context>.", the token or character as it stands in
  // the input except for control bytes, which are shown as escapes (\n, \x1B, \0).
  // A \u escape of a low surrogate without a high one before it is such an error, in
  // the context "unicode surrogate pair": it has no UTF-8 form.
  class Unexpected : public std::runtime_error {
   public:
    Unexpected(const std::string& token, const std::string& context);
    Unexpected(char c, const std::string& context);
  };

  // Lists and maps nested deeper than this raise Unexpected at the opening bracket, with
  // the context "value (nesting deeper than N levels)".
  static constexpr std::size_t default_max_depth = 10000;

  explicit Reader(std::size_t max_depth = default_max_depth);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Consumes the character at p. Returns true when it completed a top-level value, which
  // read() then hands out; when that value is a number, the character that ended it is not
  // part of it and p is moved back onto it.
  bool read_at(const char*& p);

  // Consumes characters from p up to end and returns the first top-level value that
  // completes, with p just past it (or on the character that ended a top-level number).
  // When the input runs out first it returns nothing with p == end, and the next call goes
  // on where this one stopped. Call again while p != end for further values.
  std::optional<Value> read(const char*& p, const char* end);

  // Reads characters from the stream until a value completes, leaving what follows in the
  // stream. At the end of the input (eofbit and failbit are set) one space is fed, which
  // completes a pending top-level number.
  std::optional<Value> read(std::istream& in);

  // Heap bytes that the value being read holds so far (its elements, members and texts at
  // their real allocated size, with the text being filled, a member name or number that a
  // piece cut and the record of the open lists and maps); 0 between values. It follows
  // every piece, so that a caller can bound the memory of a value whose text is still
  // arriving. What a long member name or number, or a deep nesting, made the reader hold on
  // the side goes back once that part is read: between values the reader keeps only a few
  // KiB. That room is the reader's own and counts in no value: the buffers on the side
  // count once they grow beyond it, so no value counts the room kept from earlier ones.
  std::size_t pending_bytes() const noexcept;

  // Drops the value being read and everything the reader holds for it; the next piece
  // begins a new value. The depth limit and the memory watch stay. A reader may be reset
  // after an exception and fed again.
  void reset() noexcept;

  // Calls `check` with pending_bytes() whenever the lists and maps of the value being read
  // have grown by `step` bytes since the last call, in the middle of a piece; an exception
  // from `check` ends the reading as malformed text does. Lists and maps hold many times
  // their text (a list of small numbers some forty times), so a caller that bounds the
  // memory of a value whose text is still arriving cannot wait for the end of a piece.
  void watch_memory(std::size_t step, std::function<void(std::size_t)> check);

  // After an exception the reader must not be fed again until it is reset.

 private:
  enum class Mode : std::uint8_t {
    Value,        // a value must begin (top level, after ',' in a list, after ':')
    First_Item,   // after '[': a value or ']'
    After_Value,  // after an element or member value: ',' or the closing bracket
    First_Key,    // after '{': a member name or '}'
    Key,          // after ',' in a map: a member name
    Colon,        // after a member name
    String,       // inside a string value or member name
    Escape,       // after a backslash in a string
    Unicode,      // collecting the characters of a \u escape
    Number,       // inside a number that the piece ended
    Literal,      // inside true, false or null
    Comment,      // inside a comment
  };

  bool run(const char*& p, const char* end);
  Value& slot();
  bool complete() noexcept;
  void open(char c);
  bool close();
  void begin_comment() noexcept;
  Value& member(std::string_view key);
  bool end_string();
  void decode_unicode();
  bool number(const char*& p, const char* end);
  bool finish_number(const char*& p, const char* first, const char* last);
  std::optional<Value> take();
  void watch();

  Value root_;
  std::vector<Value*> stack_;   // the values holding the open lists and maps, outermost first
  Array* list_ = nullptr;       // the innermost open container when it is a list
  Object* map_ = nullptr;       // the innermost open container when it is a map
  Value* target_;               // map member value or root waiting for its value; the value
                                // being filled by a number or literal
  std::string* text_ = nullptr;  // the string being filled
  std::string key_;              // a member name that a piece ended
  std::string number_;           // a number that a piece ended
  std::size_t pending_ = 0;      // heap of the elements, members and finished texts of the
                                 // value being read
  std::size_t watch_step_ = SIZE_MAX;  // watch_memory's step; SIZE_MAX: none
  std::size_t watch_at_ = SIZE_MAX;    // pending_ at which the check runs next
  std::function<void(std::size_t)> watch_;
  std::size_t max_depth_;
  Mode mode_ = Mode::Value;
  Mode resume_ = Mode::Value;  // where a comment returns to
  bool in_key_ = false;        // text_ is key_
  std::uint8_t comment_ = 0;   // 1 after '/', 2 line comment, 3 block comment, 4 after '*'
  std::uint8_t literal_ = 0;   // 0 true, 1 false, 2 null
  std::uint8_t literal_pos_ = 0;
  std::uint8_t hex_count_ = 0;
  char hex_[10] = {};  // \u characters: four, or ten for a surrogate pair
};

// Reads one value from the stream; "Incomplete Json::Value read." (std::runtime_error) when
// the input ends first. `value` is changed only on success.
std::istream& operator>>(std::istream& in, Value& value);

// The first value of `text`; whatever follows it is not looked at.
Value parse(std::string_view text);

// The value in the file at `path`. A file that cannot be opened or read raises
// std::ios_base::failure; text that ends before a value is complete raises
// "Incomplete Json::Value read.".
Value read(const std::filesystem::path& path);

}  // namespace JSON

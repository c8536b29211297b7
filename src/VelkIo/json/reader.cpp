// The incremental JSON reader. A state machine over the input buffer: each state takes
// as many bytes as it can in one go (runs of string bytes, whole numbers, white space),
// and only what a piece boundary cuts off (a member name, a number, a \u escape) is
// buffered. Values are built in their final place in the tree; nesting is tracked by an
// explicit stack, never by recursion.
#include "VelkIo/json/reader.hpp"

#include <fast_float/fast_float.h>

#include <array>
#include <charconv>
#include <cstring>
#include <istream>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/json/file_buffer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JSON {

namespace {

struct Char_Classes {
  bool space[256] = {};
  bool number[256] = {};
  constexpr Char_Classes() {
    for (int c = 0x09; c <= 0x0D; ++c) space[c] = true;
    space[0x20] = true;
    for (int c = '0'; c <= '9'; ++c) number[c] = true;
    for (unsigned char c : {'+', '-', '.', 'e', 'E'}) number[c] = true;
  }
};
constexpr Char_Classes classes;

inline bool is_space(char c) noexcept { return classes.space[static_cast<unsigned char>(c)]; }
inline bool is_number_char(char c) noexcept {
  return classes.number[static_cast<unsigned char>(c)];
}

// The first '"' or '\' in [p, end), or end.
const char* find_string_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

bool read_hex4(const char* h, unsigned& value) noexcept {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = h[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  return true;
}

// After a high surrogate only the backslash and u of the second escape may come (`hex`
// holds `count` characters, five or six): any other character is refused as it arrives,
// since nothing after it could mend the pair. The error names the character where the
// second escape should begin, as it does when the pair is complete.
void check_continuation(const char* hex, int count) {
  if (hex[4] != '\\' || (count == 6 && hex[5] != 'u'))
    throw Reader::Unexpected(hex[4], "unicode surrogate pair continuation");
}

void append_utf8(std::string& text, unsigned code) {
  char bytes[4];
  std::size_t n;
  if (code <= 0x7F) {
    bytes[0] = static_cast<char>(code);
    n = 1;
  } else if (code <= 0x7FF) {
    bytes[0] = static_cast<char>(0xC0 | code >> 6);
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code <= 0xFFFF) {
    bytes[0] = static_cast<char>(0xE0 | code >> 12);
    bytes[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | code >> 18);
    bytes[1] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
    n = 4;
  }
  text.append(bytes, n);
}

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') <= 9; }

// The longest prefix of [first, last) that reads as a double, converted into `value`:
// digits with an optional point (digits on at least one side), an optional '-' before
// them and an optional exponent. Null when no prefix reads. A magnitude beyond the range
// of double gives infinity, one below the smallest subnormal zero.
const char* read_double(const char* first, const char* last, double& value) noexcept {
  const auto [ptr, error] = fast_float::from_chars(first, last, value);
  return error == std::errc() ? ptr : nullptr;
}

// Converts a whole number text (it begins with '-' or a digit) into `out`; false when the
// text is no number. Used for number texts that a piece boundary cut.
bool store_number(const char* first, const char* last, Value& out) {
  const bool negative = *first == '-';
  const char* const digits = first + negative;
  const char* p = digits;
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; p != last && is_digit(*p); ++p) {
    overflow |= __builtin_mul_overflow(magnitude, 10ull, &magnitude);
    overflow |= __builtin_add_overflow(magnitude, static_cast<unsigned>(*p - '0'), &magnitude);
  }
  if (p == last && p != digits && !overflow) {
    if (!negative)
      out.emplace<Number>(magnitude);
    else if (magnitude <= 1ull << 63)
      out.emplace<Number>(static_cast<long long>(0ull - magnitude));
    else
      overflow = true;
    if (!overflow) return true;
  }
  // Where the digits stop, a '.' or an exponent makes the text a double, and so does an
  // integer beyond 64 bits; a sign there, or no digit at all, makes it no number.
  if (p != last && *p != '.' && *p != 'e' && *p != 'E') return false;
  if (p == digits && p == last) return false;
  double d;
  if (read_double(first, last, d) != last || __builtin_isinf(d)) return false;
  out.emplace<Number>(d);
  return true;
}

// The heap that a request of `n` bytes takes from the C library: an 8-byte header, rounded
// up to 16 bytes, 32 at least.
constexpr std::size_t heap_block(std::size_t n) noexcept {
  const std::size_t block = (n + 8 + 15) & ~std::size_t(15);
  return block < 32 ? 32 : block;
}

// A list element and a map member: the value and the links of its node (two pointers in a
// list, a colour and three pointers in a tree).
constexpr std::size_t list_node_bytes = heap_block(2 * sizeof(void*) + sizeof(Value));
constexpr std::size_t map_node_bytes = heap_block(4 * sizeof(void*) + sizeof(Object::value_type));

// The heap buffer of a text, none while the text fits in the string itself.
const std::size_t inline_text = std::string().capacity();
inline std::size_t text_bytes(const std::string& text) noexcept {
  return text.capacity() > inline_text ? heap_block(text.capacity() + 1) : 0;
}

// A buffer that the reader keeps from one value to the next keeps its room only while it is
// small: the room of a long member name or number that a piece cut goes back at once.
constexpr std::size_t kept_room = 4096;

void clear_text(std::string& text) noexcept {
  if (text.capacity() > kept_room)
    std::string().swap(text);
  else
    text.clear();
}

// The heap of a buffer with `room` bytes (and `extra` more for a terminator) that the reader
// keeps on the side, as a value counts it: nothing while the reader would keep that room
// from one value to the next. Such room is the reader's own, held between values too, so a
// value's figure does not depend on the values read before it; more room than that goes
// back once the value no longer needs it.
constexpr std::size_t side_bytes(std::size_t room, std::size_t extra = 0) noexcept {
  return room > kept_room ? heap_block(room + extra) : 0;
}

constexpr const char* literal_words[] = {"true", "false", "null"};
constexpr const char* literal_contexts[] = {"'true' value", "'false' value", "'null' value"};

}  // namespace

// The token comes from the input: its control bytes are shown as escapes.
Reader::Unexpected::Unexpected(const std::string& token, const std::string& context)
    : std::runtime_error(fmt::format("Unexpected '{}' string in {}.",
                                     Velk::escape_controls(token), context)) {}

Reader::Unexpected::Unexpected(char c, const std::string& context)
    : std::runtime_error(fmt::format("Unexpected '{}' character in {}.",
                                     Velk::escape_controls(std::string_view(&c, 1)), context)) {}

Reader::Reader(std::size_t max_depth) : target_(&root_), max_depth_(max_depth) {}

Value& Reader::slot() {
  if (!list_) return *target_;
  pending_ += list_node_bytes;
  if (pending_ >= watch_at_) [[unlikely]]
    watch();
  return list_->emplace_back();
}

void Reader::watch() {
  watch_at_ = pending_ + watch_step_;
  watch_(pending_bytes());
}

void Reader::watch_memory(std::size_t step, std::function<void(std::size_t)> check) {
  watch_ = std::move(check);
  watch_step_ = watch_ && step > 0 ? step : SIZE_MAX;
  watch_at_ = watch_step_ == SIZE_MAX ? SIZE_MAX : pending_ + watch_step_;
}

bool Reader::complete() noexcept {
  if (stack_.empty()) {
    pending_ = 0;  // the value is the caller's now
    watch_at_ = watch_step_;
    mode_ = Mode::Value;
    target_ = &root_;
    return true;
  }
  mode_ = Mode::After_Value;
  return false;
}

void Reader::open(char c) {
  // c is '[' or '{'.
  if (stack_.size() >= max_depth_)
    throw Unexpected(c, fmt::format("value (nesting deeper than {} levels)", max_depth_));
  Value& holder = slot();
  if (c == '[') {
    list_ = &holder.emplace<Array>();
    map_ = nullptr;
    mode_ = Mode::First_Item;
  } else {
    map_ = &holder.emplace<Object>();
    list_ = nullptr;
    mode_ = Mode::First_Key;
  }
  stack_.push_back(&holder);
}

bool Reader::close() {
  stack_.pop_back();
  if (stack_.empty()) {
    pending_ = 0;  // the value is the caller's now
    watch_at_ = watch_step_;
    if (stack_.capacity() * sizeof(Value*) > kept_room) std::vector<Value*>().swap(stack_);
    list_ = nullptr;
    map_ = nullptr;
    mode_ = Mode::Value;
    target_ = &root_;
    return true;
  }
  Value* enclosing = stack_.back();
  list_ = std::get_if<Array>(enclosing);
  map_ = std::get_if<Object>(enclosing);
  mode_ = Mode::After_Value;
  return false;
}

void Reader::begin_comment() noexcept {
  resume_ = mode_;
  mode_ = Mode::Comment;
  comment_ = 1;
}

Value& Reader::member(std::string_view key) {
  // Members usually come in key order (this library writes them so), and then the hint at
  // the end places them at once. A repeated name finds its member, whose value the new one
  // replaces; then no node was made. A name too long for the string's inline buffer gets a
  // buffer of its own length.
  Object& map = *map_;
  const std::size_t count = map.size();
  Value& value = map.emplace_hint(map.end(), std::piecewise_construct,
                                  std::forward_as_tuple(key), std::forward_as_tuple())
                     ->second;
  if (map.size() != count) {
    pending_ += map_node_bytes + (key.size() > inline_text ? heap_block(key.size() + 1) : 0);
    if (pending_ >= watch_at_) [[unlikely]]
      watch();
  }
  return value;
}

bool Reader::end_string() {
  if (in_key_) {
    text_ = nullptr;
    in_key_ = false;
    target_ = &member(key_);
    clear_text(key_);
    mode_ = Mode::Colon;
    return false;
  }
  pending_ += text_bytes(*text_);
  text_ = nullptr;
  return complete();
}

void Reader::decode_unicode() {
  // Called with four characters, or ten for a surrogate pair. A high surrogate asks for
  // the six characters of the second escape, checked as they come.
  unsigned code;
  if (hex_count_ == 4) {
    if (!read_hex4(hex_, code)) throw Unexpected("\\u" + std::string(hex_, 4), "string value");
    if (code >= 0xD800 && code <= 0xDBFF) return;  // collect the low surrogate
    // A low surrogate without a high one has no code point and no UTF-8 form.
    if (code >= 0xDC00 && code <= 0xDFFF)
      throw Unexpected("\\u" + std::string(hex_, 4), "unicode surrogate pair");
  } else {
    unsigned low;
    if (!read_hex4(hex_ + 6, low))
      throw Unexpected("\\u" + std::string(hex_ + 6, 4), "string value");
    if (low < 0xDC00 || low > 0xDFFF) throw Unexpected(hex_[4], "unicode surrogate pair");
    unsigned high;
    read_hex4(hex_, high);
    code = 0x10000 + ((high & 0x3FF) << 10) + (low & 0x3FF);
  }
  append_utf8(*text_, code);
  hex_count_ = 0;
  mode_ = Mode::String;
}

bool Reader::number(const char*& p, const char* end) {
  // p is on the first character; *target_ receives the number. One pass over the text:
  // integer digits are accumulated as they are scanned, and a floating text is handed to
  // the conversion once, from its first character. A number that runs to the end of the
  // piece may go on in the next one: its text is kept and converted when it ends.
  const char* const first = p;
  const char* const digits = first + (*first == '-');
  const char* q = digits;
  unsigned long long magnitude = 0;
  // Up to 19 digits cannot overflow 64 bits.
  const char* const safe = end - digits > 19 ? digits + 19 : end;
  while (q != safe && is_digit(*q)) magnitude = magnitude * 10 + static_cast<unsigned>(*q++ - '0');
  const bool long_integer = q == safe && q != end && is_digit(*q);
  if (q != end && !long_integer) {
    const char c = *q;
    if (!is_number_char(c)) {
      // An integer, complete in this piece.
      if (q != digits && (first == digits || magnitude <= 1ull << 63)) {
        if (first == digits)
          target_->emplace<Number>(magnitude);
        else
          target_->emplace<Number>(static_cast<long long>(0ull - magnitude));
        p = q;
        return complete();
      }
    } else if (c == '.' || c == 'e' || c == 'E') {
      double d;
      const char* last = read_double(first, end, d);
      if (last && last != end && !is_number_char(*last) && !__builtin_isinf(d)) {
        target_->emplace<Number>(d);
        p = last;
        return complete();
      }
    }
  }
  // Everything else (a number the piece ends, an integer beyond 19 digits, a text that is
  // no number) takes the general way over the whole text.
  while (q != end && is_number_char(*q)) ++q;
  if (q == end) {
    number_.assign(first, q);
    p = end;
    mode_ = Mode::Number;
    return false;
  }
  p = q;
  return finish_number(p, first, q);
}

bool Reader::finish_number(const char*& p, const char* first, const char* last) {
  // [first, last) is the whole text; p is on the character that ended it (in the input).
  if (!store_number(first, last, *target_)) {
    std::string text(first, last);
    ++p;
    throw Unexpected(text, "number value");
  }
  return complete();
}

bool Reader::run(const char*& p, const char* end) {
  while (p != end) {
    switch (mode_) {
      case Mode::Value:
      case Mode::First_Item:
      case Mode::After_Value:
      case Mode::First_Key:
      case Mode::Key:
      case Mode::Colon: {
        while (is_space(*p))
          if (++p == end) return false;
        const char c = *p++;
        if (c == '/') {
          begin_comment();
          break;
        }
        switch (mode_) {
          case Mode::Value:
          case Mode::First_Item:
            switch (c) {
              case '"':
                text_ = &slot().emplace<std::string>();
                mode_ = Mode::String;
                break;
              case '-': case '0': case '1': case '2': case '3': case '4':
              case '5': case '6': case '7': case '8': case '9':
                target_ = &slot();
                --p;
                if (number(p, end)) return true;
                break;
              case '[':
              case '{': open(c); break;
              case 't':
              case 'f':
              case 'n':
                target_ = &slot();
                literal_ = c == 't' ? 0 : c == 'f' ? 1 : 2;
                literal_pos_ = 1;
                mode_ = Mode::Literal;
                break;
              case ']':
                if (mode_ == Mode::First_Item) {
                  if (close()) return true;
                  break;
                }
                throw Unexpected(c, "value");
              default: throw Unexpected(c, "value");
            }
            break;
          case Mode::After_Value:
            if (list_) {
              if (c == ',')
                mode_ = Mode::Value;
              else if (c == ']') {
                if (close()) return true;
              } else
                throw Unexpected(c, "array (missing ',' or ']')");
            } else {
              if (c == ',')
                mode_ = Mode::Key;
              else if (c == '}') {
                if (close()) return true;
              } else
                throw Unexpected(c, "object (missing ',' or '}')");
            }
            break;
          case Mode::First_Key:
          case Mode::Key:
            if (c == '"') {
              const char* q = find_string_end(p, end);
              if (q != end && *q == '"') {
                target_ = &member(std::string_view(p, static_cast<std::size_t>(q - p)));
                p = q + 1;
                mode_ = Mode::Colon;
                break;
              }
              key_.assign(p, q);
              text_ = &key_;
              in_key_ = true;
              if (q == end) {
                p = end;
                mode_ = Mode::String;
                return false;
              }
              p = q + 1;
              mode_ = Mode::Escape;
            } else if (c == '}' && mode_ == Mode::First_Key) {
              if (close()) return true;
            } else {
              throw Unexpected(c, "object (missing '\"key\"' or '}')");
            }
            break;
          default:  // Colon
            if (c != ':') throw Unexpected(c, "object (missing ':')");
            mode_ = Mode::Value;
            break;
        }
        break;
      }

      case Mode::String: {
        const char* q = find_string_end(p, end);
        text_->append(p, q);
        if (q == end) {
          p = end;
          return false;
        }
        p = q + 1;
        if (*q == '\\')
          mode_ = Mode::Escape;
        else if (end_string())
          return true;
        break;
      }

      case Mode::Escape: {
        const char c = *p++;
        char byte;
        switch (c) {
          case '"':
          case '\\':
          case '/': byte = c; break;
          case 'b': byte = '\b'; break;
          case 'f': byte = '\f'; break;
          case 'n': byte = '\n'; break;
          case 'r': byte = '\r'; break;
          case 't': byte = '\t'; break;
          case 'u':
            hex_count_ = 0;
            mode_ = Mode::Unicode;
            continue;
          default: throw Unexpected(std::string{'\\', c}, "string value");
        }
        text_->push_back(byte);
        mode_ = Mode::String;
        break;
      }

      case Mode::Unicode:
        while (p != end && mode_ == Mode::Unicode) {
          hex_[hex_count_++] = *p++;
          if (hex_count_ == 4 || hex_count_ == 10)
            decode_unicode();
          else if (hex_count_ == 5 || hex_count_ == 6)
            check_continuation(hex_, hex_count_);
        }
        break;

      case Mode::Number: {
        const char* q = p;
        while (q != end && is_number_char(*q)) ++q;
        number_.append(p, q);
        p = q;
        if (q == end) return false;
        const bool done = finish_number(p, number_.data(), number_.data() + number_.size());
        clear_text(number_);
        if (done) return true;
        break;
      }

      case Mode::Literal: {
        const char* word = literal_words[literal_];
        while (word[literal_pos_] != 0) {
          if (p == end) return false;
          const char c = *p++;
          if (c != word[literal_pos_]) throw Unexpected(c, literal_contexts[literal_]);
          ++literal_pos_;
        }
        if (literal_ == 2)
          target_->emplace<std::monostate>();
        else
          target_->emplace<Boolean>(literal_ == 0);
        if (complete()) return true;
        break;
      }

      case Mode::Comment:
        switch (comment_) {
          case 1: {
            const char c = *p++;
            if (c == '/')
              comment_ = 2;
            else if (c == '*')
              comment_ = 3;
            else
              throw Unexpected(c, "comment (missing '/' or '*')");
            break;
          }
          case 2: {
            auto* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (!newline) {
              p = end;
              return false;
            }
            p = newline + 1;
            mode_ = resume_;
            break;
          }
          case 3: {
            auto* star = static_cast<const char*>(std::memchr(p, '*', end - p));
            if (!star) {
              p = end;
              return false;
            }
            p = star + 1;
            comment_ = 4;
            break;
          }
          default: {
            const char c = *p++;
            if (c == '/')
              mode_ = resume_;
            else if (c != '*')
              comment_ = 3;
            break;
          }
        }
        break;
    }
  }
  return false;
}

std::optional<Value> Reader::take() {
  std::optional<Value> value(std::move(root_));
  root_.emplace<std::monostate>();
  return value;
}

std::size_t Reader::pending_bytes() const noexcept {
  // The text being filled, a member name or number that a piece cut and the record of the
  // open lists and maps grow in their own buffers; they are looked at here rather than at
  // every append. The last three are the reader's, kept from value to value.
  std::size_t bytes = pending_;
  if (in_key_)
    bytes += side_bytes(key_.capacity(), 1);
  else if (text_)
    bytes += text_bytes(*text_);
  if (mode_ == Mode::Number) bytes += side_bytes(number_.capacity(), 1);
  bytes += side_bytes(stack_.capacity() * sizeof(Value*));
  return bytes;
}

void Reader::reset() noexcept {
  const Value dropped(std::move(root_));  // freed as a whole, however deep
  root_.emplace<std::monostate>();
  std::vector<Value*>().swap(stack_);
  list_ = nullptr;
  map_ = nullptr;
  target_ = &root_;
  text_ = nullptr;
  std::string().swap(key_);
  std::string().swap(number_);
  pending_ = 0;
  watch_at_ = watch_step_;
  mode_ = Mode::Value;
  resume_ = Mode::Value;
  in_key_ = false;
  comment_ = 0;
  literal_ = 0;
  literal_pos_ = 0;
  hex_count_ = 0;
}

bool Reader::read_at(const char*& p) { return run(p, p + 1); }

std::optional<Value> Reader::read(const char*& p, const char* end) {
  if (run(p, end)) return take();
  return std::nullopt;
}

std::optional<Value> Reader::read(std::istream& in) {
  const std::istream::sentry guard(in, true);
  if (guard) {
    std::streambuf* buffer = in.rdbuf();
    for (int ch; (ch = buffer->sbumpc()) != std::char_traits<char>::eof();) {
      const char c = static_cast<char>(ch);
      const char* p = &c;
      if (run(p, p + 1)) {
        if (p == &c) buffer->sputbackc(c);  // the character that ended a number
        return take();
      }
    }
    in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
  }
  const char space = ' ';  // completes a pending top-level number
  const char* p = &space;
  return read(p, p + 1);
}

namespace {

[[noreturn]] void incomplete() { throw std::runtime_error("Incomplete Json::Value read."); }

// The value that the end of the input completes (it ends a pending top-level number, as a
// space does), or the incomplete-value error.
Value at_end(Reader& reader) {
  const char space = ' ';
  const char* p = &space;
  if (auto value = reader.read(p, p + 1)) return std::move(*value);
  incomplete();
}

}  // namespace

std::istream& operator>>(std::istream& in, Value& value) {
  Reader reader;
  auto result = reader.read(in);
  if (!result) incomplete();
  value = std::move(*result);
  return in;
}

Value parse(std::string_view text) {
  Reader reader;
  const char* p = text.data();
  if (auto value = reader.read(p, p + text.size())) return std::move(*value);
  return at_end(reader);
}

Value read(const std::filesystem::path& path) {
  const auto buffer =
      detail::open_file(path, O_RDONLY, std::ios_base::in | std::ios_base::binary);
  std::istream file(buffer.get());
  file.exceptions(std::ios_base::badbit);  // the end of the file is no error
  Reader reader;
  std::array<char, 65536> block;
  for (;;) {
    file.read(block.data(), block.size());
    const auto n = file.gcount();
    if (n <= 0) break;
    const char* p = block.data();
    if (auto value = reader.read(p, p + n)) return std::move(*value);
  }
  return at_end(reader);
}

}  // namespace JSON

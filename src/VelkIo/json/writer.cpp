// The JSON text writer. One iterative walk serves both layouts and both destinations:
// text is gathered in a buffer that is either the result string itself (dump) or a
// small local array flushed in blocks, to a stream (operator<<, Writer) or to a file's
// descriptor (write).
#include "VelkIo/json/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "VelkIo/json/file_buffer.hpp"
#include "VelkIo/json/small_stack.hpp"

namespace JSON {

namespace {

// ---- output buffer --------------------------------------------------------------------------

class Buffer {
 public:
  using Refill = void (*)(Buffer&, std::size_t need);
  static constexpr std::size_t closing_room = 64;

  Buffer(char* begin, char* end, Refill refill, void* context) noexcept
      : cur(begin), end(end), context(context), refill_(refill) {}

  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end - cur) < n) refill_(*this, n);
  }
  void put(char c) {
    ensure(1);
    *cur++ = c;
  }
  void write(const char* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(end - cur)) {
      std::memcpy(cur, p, n);
      cur += n;
      return;
    }
    // A long run asks for all its room at once (and a little for what closes it): a string
    // grows once for it instead of doubling over and over. A stream block takes it in
    // pieces.
    refill_(*this, n + closing_room);
    while (n > 0) {
      ensure(1);
      const std::size_t k = std::min(n, static_cast<std::size_t>(end - cur));
      std::memcpy(cur, p, k);
      cur += k;
      p += k;
      n -= k;
    }
  }
  void write(std::string_view text) { write(text.data(), text.size()); }
  // A newline and `n` spaces.
  void line(int n) {
    auto count = static_cast<std::size_t>(n) + 1;
    if (static_cast<std::size_t>(end - cur) >= count) {
      *cur = '\n';
      std::memset(cur + 1, ' ', count - 1);
      cur += count;
      return;
    }
    put('\n');
    for (--count; count > 0;) {
      ensure(1);
      const std::size_t k = std::min(count, static_cast<std::size_t>(end - cur));
      std::memset(cur, ' ', k);
      cur += k;
      count -= k;
    }
  }

  char* cur;
  char* end;
  void* context;  // the sink that refill_ serves

 private:
  Refill refill_;
};

// The result string is the buffer: text is appended to what it holds, it grows
// geometrically and is cut to length at the end.
class String_Out {
 public:
  explicit String_Out(std::string& text)
      : text_(text), buffer_(nullptr, nullptr, &String_Out::grow, this) {
    // Room the caller reserved is used as it is; otherwise the text grows by a first step.
    const std::size_t used = text_.size();
    text_.resize(text_.capacity() - used >= 32 ? text_.capacity() : used + 256);
    buffer_.cur = text_.data() + used;
    buffer_.end = text_.data() + text_.size();
  }
  Buffer& buffer() noexcept { return buffer_; }
  void finish() { text_.resize(static_cast<std::size_t>(buffer_.cur - text_.data())); }

 private:
  static void grow(Buffer& buffer, std::size_t need) {
    auto& self = *static_cast<String_Out*>(buffer.context);
    const std::size_t used = static_cast<std::size_t>(buffer.cur - self.text_.data());
    self.text_.resize(std::max(self.text_.size() * 2, used + need));
    buffer.cur = self.text_.data() + used;
    buffer.end = self.text_.data() + self.text_.size();
  }
  std::string& text_;
  Buffer buffer_;
};

// A local block handed to `Put` (a callable taking the bytes, their count) when full and at
// the end: a stream's write (operator<<, Writer) or a file's (write).
template <class Put>
class Block_Out {
 public:
  explicit Block_Out(Put put)
      : put_(std::move(put)), buffer_(block_, block_ + sizeof block_, &Block_Out::drain, this) {}
  Buffer& buffer() noexcept { return buffer_; }
  void finish() { flush(); }

 private:
  // Flushing makes the whole block free. A request for more (a long run asks for all its
  // room at once) is met in pieces: the run is written a block at a time.
  static void drain(Buffer& buffer, std::size_t) {
    static_cast<Block_Out*>(buffer.context)->flush();
  }
  void flush() {
    const auto n = static_cast<std::size_t>(buffer_.cur - block_);
    buffer_.cur = block_;
    if (n > 0) put_(block_, n);
  }
  Put put_;
  char block_[8192];
  Buffer buffer_;
};

// Writes `n` bytes at `p` to the file `fd`, all of them. A write that fails throws
// std::ios_base::failure naming the file at `path` and the system's reason: a file left
// short never passes for a written one.
void write_to_file(int fd, const std::filesystem::path& path, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw detail::file_failure("write", path, errno);
    p += written;
    n -= static_cast<std::size_t>(written);
  }
}

// ---- strings --------------------------------------------------------------------------------

// Bytes that a string cannot hold unescaped: the control bytes, '"' and '\'.
constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte in [p, end) that needs an escape, or end.
const char* find_escape(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                           _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void write_string(Buffer& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  out.put('"');
  for (;;) {
    const char* run_end = find_escape(p, end);
    out.write(p, static_cast<std::size_t>(run_end - p));
    if (run_end == end) break;
    const auto c = static_cast<unsigned char>(*run_end);
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case 0x08: escape[1] = 'b'; break;
      case 0x0C: escape[1] = 'f'; break;
      case 0x0A: escape[1] = 'n'; break;
      case 0x0D: escape[1] = 'r'; break;
      case 0x09: escape[1] = 't'; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = hex[c >> 4];
        escape[5] = hex[c & 0xF];
        n = 6;
      }
    }
    out.write(escape, n);
    p = run_end + 1;
  }
  out.put('"');
}

// ---- the walk -------------------------------------------------------------------------------

[[noreturn]] void valueless(const Value& value) {
  // Raises exactly what visiting a value without alternative raises.
  std::visit([](const auto&) {}, static_cast<const Value::Base&>(value));
  throw std::bad_variant_access();
}

class Emitter {
  // A list or map being written: the container and the position of its next element.
  struct Frame {
    const Array* list;
    const Object* map;
    Array::const_iterator item;
    Object::const_iterator member;
    bool first;
  };
  using Stack = detail::Small_Stack<Frame, 32>;

 public:
  Emitter(Buffer& out, bool compact, int indent) noexcept
      : out_(out), compact_(compact), indent_(indent) {}

  void scalar(std::monostate) { out_.write("null"); }
  void scalar(const Boolean& b) { out_.write(b.value ? std::string_view("true") : "false"); }
  void scalar(const Number& n) {
    out_.ensure(number_text_size);
    out_.cur = format_number(out_.cur, n);
  }
  void scalar(const std::string& s) { write_string(out_, s); }

  // A whole value; lists and maps with everything they hold.
  void value(const Value& v) {
    Stack stack;
    item(stack, v);
    run(stack);
  }
  template <class Container>
  void container(const Container& c) {
    Stack stack;
    nested(stack, c);
    run(stack);
  }

 private:
  // Writes a scalar or an empty list or map; a non-empty one is opened on the stack.
  void item(Stack& stack, const Value& v) {
    switch (v.index()) {
      case 0: return scalar(std::monostate());
      case 1: return scalar(*std::get_if<1>(&v));
      case 2: return scalar(*std::get_if<2>(&v));
      case 3: return scalar(*std::get_if<3>(&v));
      case 4: return nested(stack, *std::get_if<4>(&v));
      case 5: return nested(stack, *std::get_if<5>(&v));
      default: valueless(v);
    }
  }

  template <class Container>
  void nested(Stack& stack, const Container& c) {
    constexpr bool is_list = std::is_same_v<Container, Array>;
    out_.put(is_list ? '[' : '{');
    if (c.empty()) {
      if (!compact_) out_.line(indent_);
      out_.put(is_list ? ']' : '}');
      return;
    }
    indent_ += 2;
    if constexpr (is_list)
      stack.push({&c, nullptr, c.begin(), {}, true});
    else
      stack.push({nullptr, &c, {}, c.begin(), true});
  }

  // Writes the elements of the open lists and maps and closes them, innermost first.
  void run(Stack& stack) {
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.list ? frame.item == frame.list->end() : frame.member == frame.map->end()) {
        indent_ -= 2;
        if (!compact_) out_.line(indent_);
        out_.put(frame.list ? ']' : '}');
        stack.pop();
        continue;
      }
      if (!frame.first) out_.put(',');
      frame.first = false;
      if (!compact_) out_.line(indent_);
      const Value* next;
      if (frame.list) {
        next = &*frame.item++;
      } else {
        write_string(out_, frame.member->first);
        if (compact_)
          out_.put(':');
        else
          out_.write(" : ");
        next = &(frame.member++)->second;
      }
      item(stack, *next);  // may push a frame; `frame` is not used after it
    }
  }

  Buffer& out_;
  bool compact_;
  int indent_;
};

// Writes through a stream block; whatever was written before an exception reaches the
// stream before the exception leaves.
template <class F>
void to_stream(std::ostream& out, F&& write) {
  Block_Out sink([&out](const char* p, std::size_t n) {
    out.write(p, static_cast<std::streamsize>(n));
  });
  try {
    write(sink.buffer());
  } catch (...) {
    sink.finish();
    throw;
  }
  sink.finish();
}

}  // namespace

char* format_number(char* out, const Number& number) noexcept {
  char* const last = out + number_text_size;
  switch (number.index()) {
    case 0: return std::to_chars(out, last, *std::get_if<0>(&number)).ptr;
    case 1: return std::to_chars(out, last, *std::get_if<1>(&number)).ptr;
    default: return std::to_chars(out, last, *std::get_if<2>(&number)).ptr;
  }
}

void Writer::operator()(std::monostate) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).scalar(std::monostate()); });
}
void Writer::operator()(const Boolean& value) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).scalar(value); });
}
void Writer::operator()(const Number& value) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).scalar(value); });
}
void Writer::operator()(const std::string& value) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).scalar(value); });
}
void Writer::operator()(const Array& value) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).container(value); });
}
void Writer::operator()(const Object& value) const {
  to_stream(*out_, [&](Buffer& b) { Emitter(b, compact_, indent_).container(value); });
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  const bool compact = (out.flags() & std::ios_base::skipws) != 0;
  to_stream(out, [&](Buffer& b) { Emitter(b, compact, 0).value(value); });
  return out;
}

std::string dump(const Value& value, bool pretty) {
  std::string text;
  dump_to(text, value, pretty);
  return text;
}

namespace {

// Appends what `emit` writes to `text`; when it throws, `text` holds what was written.
template <class Emit>
void _s_append(std::string& text, Emit&& emit) {
  String_Out sink(text);
  try {
    emit(sink.buffer());
  } catch (...) {
    sink.finish();
    throw;
  }
  sink.finish();
}

}  // namespace

void dump_to(std::string& text, const Value& value, bool pretty) {
  _s_append(text, [&](Buffer& b) { Emitter(b, !pretty, 0).value(value); });
}

void dump_to(std::string& text, const Array& list) {
  _s_append(text, [&](Buffer& b) { Emitter(b, true, 0).container(list); });
}

void dump_string_to(std::string& text, std::string_view string) {
  _s_append(text, [&](Buffer& b) { write_string(b, string); });
}

void write(const Value& value, const std::filesystem::path& path) {
  detail::File_Descriptor file(path, O_WRONLY | O_CREAT | O_TRUNC);
  Block_Out sink([&](const char* p, std::size_t n) { write_to_file(file.get(), path, p, n); });
  Emitter(sink.buffer(), false, 0).value(value);
  sink.finish();
  // What the file system could not store may show only now (a disk quota, a network file).
  if (const int error = file.close()) throw detail::file_failure("close", path, error);
}

}  // namespace JSON

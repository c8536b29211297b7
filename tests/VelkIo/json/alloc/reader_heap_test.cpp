// What the reader reports of the heap that a partly read value holds, against the heap it
// really holds. This program replaces the global allocation functions to add up the bytes
// that the calling thread holds; it is a program of its own so that the other tests keep
// the sanitizer's own allocator checks.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/reader.hpp"

// The replacements are malloc and free: GCC, seeing both inlined into one caller, takes
// the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// While `tracking`, the bytes the calling thread allocates less those it frees, each block
// at the size the allocator gives it (the requested size under a sanitizer).
thread_local bool tracking = false;
thread_local long long held_bytes = 0;

void* tracked_allocate(std::size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p && tracking) held_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}

void tracked_free(void* p) noexcept {
  if (p && tracking) held_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = tracked_allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = tracked_allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return tracked_allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return tracked_allocate(n); }
void operator delete(void* p) noexcept { tracked_free(p); }
void operator delete[](void* p) noexcept { tracked_free(p); }
void operator delete(void* p, std::size_t) noexcept { tracked_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tracked_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tracked_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tracked_free(p); }

namespace {

using JSON::Reader;

constexpr std::size_t input_size = std::size_t(1) << 20;
constexpr std::size_t piece_size = std::size_t(64) << 10;  // fed between two looks at the figure

// `head`, then `unit` until the text is input_size long at least.
std::string repeated(std::string head, std::string_view unit) {
  while (head.size() < input_size) head += unit;
  return head;
}

// An open map of distinct members, named `prefix` and a number, in name order.
std::string members(std::string_view prefix) {
  std::string text = "{";
  for (int i = 0; text.size() < input_size; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%07d", i);
    text += '"';
    text += prefix;
    text += number;
    text += "\":1,";
  }
  return text;
}

// Values that stay open, fed in pieces: after each piece the figure follows the heap
// really held, never below half of it nor above twice, never shrinking, and growing
// whenever the heap grew.
TEST(ReaderHeap, PendingBytesFollowTheHeapOfAnOpenValue) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a long open list of small numbers",
       repeated(R"({"id":1,"method":"x","params":[0,"p",[)", "1,")},
      {"an open map with many members", members("k")},
      {"an open map whose member names have heap buffers", members(std::string(200, 'm'))},
      {"an open map whose members repeat one name", repeated("{", R"("k":1,)")},
      {"an open list of strings that have heap buffers",
       repeated("[", '"' + std::string(200, 's') + "\",")},
      {"nested lists", repeated("[", "[1,[2,[3,[]]]],")},
      {"lists nested as deep as allowed", std::string(Reader::default_max_depth, '[')},
      {"a long string still being read", repeated("[\"", "x")},
      {"a long string of escapes still being read", repeated("[\"", R"(\u00e9\n\ud83d\ude00)")},
      {"a member name still being read", repeated("{\"", "k")},
      {"a member value still being read", repeated(R"({"k":")", "v")},
      {"a long number still being read", repeated("[", "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_bytes = 0;
    Reader reader;
    EXPECT_EQ(reader.pending_bytes(), 0u);
    long long previous_held = 0;
    std::size_t previous = 0;
    for (std::size_t at = 0; at < c.text.size(); at += piece_size) {
      SCOPED_TRACE(at);
      const char* p = c.text.data() + at;
      const char* end = p + std::min(piece_size, c.text.size() - at);
      tracking = true;
      const bool completed = reader.read(p, end).has_value();
      tracking = false;
      ASSERT_FALSE(completed);
      const auto held = static_cast<std::size_t>(held_bytes);
      const std::size_t pending = reader.pending_bytes();
      EXPECT_GE(pending, held / 2) << "held " << held;
      EXPECT_LE(pending, held * 2) << "held " << held;
      EXPECT_GE(pending, previous);
      if (held_bytes > previous_held) {
        EXPECT_GT(pending, previous) << "held " << held;
      }
      previous_held = held_bytes;
      previous = pending;
    }
  }
}

// The value handed out takes its heap with it: the figure is 0 then, whether the value was
// cut by a piece boundary anywhere (a member name, a string or a number kept meanwhile) or
// another value follows it in the same piece.
TEST(ReaderHeap, PendingBytesAreZeroBetweenValues) {
  const struct {
    std::string text;
    int values;
  } cases[] = {
      {"[1,2,3]", 1},
      {R"({"a member name longer than sixteen":"and a string value longer than sixteen"})", 1},
      {R"("a top-level string longer than sixteen")", 1},
      {"123456789012345678901234567890 ", 1},
      {R"([1,"x"] {"b":[{}]} "a string after them, longer than sixteen")", 3},
  };
  for (const auto& [text, count] : cases) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(text.substr(0, cut));
      Reader reader;
      int values = 0;
      std::size_t start = 0;
      for (const std::size_t stop : {cut, text.size()}) {
        const char* p = text.data() + start;
        const char* const end = text.data() + stop;
        while (p != end) {
          if (reader.read(p, end)) {
            ++values;
            EXPECT_EQ(reader.pending_bytes(), 0u);
          }
        }
        start = stop;
      }
      EXPECT_EQ(values, count);
    }
  }

  // The next value, begun in the piece that ended the first, counts from nothing.
  Reader reader;
  const std::string two = R"(["a string longer than sixteen"][1,2)";
  const char* p = two.data();
  const char* const end = p + two.size();
  ASSERT_TRUE(reader.read(p, end));
  EXPECT_EQ(reader.pending_bytes(), 0u);
  EXPECT_FALSE(reader.read(p, end));
  const std::size_t open = reader.pending_bytes();
  EXPECT_GT(open, 0u);
  EXPECT_LT(open, 1000u);
}

}  // namespace

// What a piece boundary made the reader gather on the side (a member name, a number) or
// what a deep nesting made it track is given back once the value no longer needs it: while
// the value goes on, the reader holds no more than the figure counts, and once the value
// is handed out and dropped, nothing of its size stays with the reader (a connection that
// sent one such message and went idle would hold it for ever).
TEST(ReaderHeap, NothingOfAValueStaysWithTheReader) {
  constexpr std::size_t slack = std::size_t(16) << 10;
  const std::string long_name(input_size, 'k');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a long member name", "{\"" + long_name + "\":1}"},
      {"a long member name, then a long list",
       "{\"" + long_name + "\":" + repeated("[", "1,") + "1]}"},
      {"a long number", "[0." + std::string(input_size, '0') + "]"},
      {"a deep nesting", std::string(8000, '[') + std::string(8000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_bytes = 0;
    Reader reader;
    std::optional<JSON::Value> value;
    for (std::size_t at = 0; at < c.text.size(); at += piece_size) {
      SCOPED_TRACE(at);
      const char* p = c.text.data() + at;
      const char* end = p + std::min(piece_size, c.text.size() - at);
      tracking = true;
      while (p != end)
        if (auto v = reader.read(p, end)) value = std::move(v);
      tracking = false;
      if (value) break;
      const auto held = static_cast<std::size_t>(held_bytes);
      EXPECT_LE(held, reader.pending_bytes() + slack);
    }
    ASSERT_TRUE(value);
    tracking = true;
    value.reset();
    tracking = false;
    EXPECT_LE(held_bytes, static_cast<long long>(slack));
  }
}

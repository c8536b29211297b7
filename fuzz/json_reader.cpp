// Fuzz target for the incremental JSON reader. Every input is read whole, then again in
// random pieces and byte by byte: the values (with their Number kinds) and the error must
// be the same. A reader that gave up part-way through the input (or on its error) and was
// reset must then read it as a fresh one does. Between values the reader holds nothing
// (pending_bytes() is 0), and within one what it counts stays within a fixed multiple of
// the text read for it, so no underflow or runaway count goes unseen. Every value must
// survive a round trip through the writer, compact and indented, and copies must compare
// equal. The readers take lists and maps 1000 levels deep, fewer than a reader takes by
// default, so that short inputs reach the limit; that is still deeper than the room that
// a reader keeps for its record of open lists between values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VelkIo/json/json.hpp"

namespace {

struct Outcome {
  std::vector<JSON::Value> values;
  std::optional<std::string> error;
};

// The nesting that the readers take.
constexpr std::size_t max_depth = 1000;

// The most heap that a value may hold per byte of its text, and on top: a list element or
// map member per byte or two, a text's capacity that doubled, the record of open lists.
constexpr std::size_t bytes_per_byte = 256;
constexpr std::size_t bytes_on_top = 256;

// What `reader` says it holds, checked against the `read` bytes fed since its last value.
void check_pending(const JSON::Reader& reader, std::size_t read, bool between_values) {
  const std::size_t pending = reader.pending_bytes();
  if (between_values ? pending != 0 : pending > bytes_per_byte * read + bytes_on_top)
    std::abort();
}

// Reads every value of `text` with `reader`, fed in pieces that end at `cuts` (ascending).
// With a memory watch of `watch_step` bytes (0: none).
Outcome read_pieces(JSON::Reader& reader, std::string_view text,
                    const std::vector<std::size_t>& cuts, std::size_t watch_step = 0) {
  Outcome outcome;
  std::size_t since_value = 0;  // bytes fed since the last value completed
  if (watch_step != 0)
    reader.watch_memory(watch_step, [&](std::size_t pending) {
      if (pending != reader.pending_bytes()) std::abort();
      check_pending(reader, since_value, false);
    });
  try {
    std::size_t start = 0;
    auto feed = [&](const char* p, const char* end) {
      while (p != end) {
        // The whole piece counts as read: the watch runs in the middle of it.
        since_value += static_cast<std::size_t>(end - p);
        auto value = reader.read(p, end);
        since_value -= static_cast<std::size_t>(end - p);
        if (value) {
          outcome.values.push_back(std::move(*value));
          check_pending(reader, 0, true);
          since_value = 0;
        } else {
          check_pending(reader, since_value, false);
        }
      }
    };
    for (std::size_t cut : cuts) {
      feed(text.data() + start, text.data() + cut);
      start = cut;
    }
    feed(text.data() + start, text.data() + text.size());
    const char space = ' ';
    feed(&space, &space + 1);
  } catch (const JSON::Reader::Unexpected& e) {
    outcome.error = e.what();
  }
  reader.watch_memory(0, nullptr);
  return outcome;
}

Outcome read_pieces(std::string_view text, const std::vector<std::size_t>& cuts,
                    std::size_t watch_step = 0) {
  JSON::Reader reader(max_depth);
  return read_pieces(reader, text, cuts, watch_step);
}

// Same alternatives, same contents, same Number kinds and bits.
bool identical(const JSON::Value& a, const JSON::Value& b) {
  std::vector<std::pair<const JSON::Value*, const JSON::Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->index() != y->index()) return false;
    if (auto* n = std::get_if<JSON::Number>(x)) {
      auto& m = std::get<JSON::Number>(*y);
      if (n->index() != m.index()) return false;
      if (n->index() == 0) {
        const double p = std::get<0>(*n), q = std::get<0>(m);
        if (std::memcmp(&p, &q, sizeof p) != 0) return false;
      } else if (!(*n == m)) {
        return false;
      }
    } else if (auto* list = std::get_if<JSON::Array>(x)) {
      auto& other = std::get<JSON::Array>(*y);
      if (list->size() != other.size()) return false;
      auto it = other.begin();
      for (const auto& item : *list) pending.emplace_back(&item, &*it++);
    } else if (auto* map = std::get_if<JSON::Object>(x)) {
      auto& other = std::get<JSON::Object>(*y);
      if (map->size() != other.size()) return false;
      auto it = other.begin();
      for (const auto& [key, item] : *map) {
        if (key != it->first) return false;
        pending.emplace_back(&item, &(it++)->second);
      }
    } else if (!(*x == *y)) {
      return false;
    }
  }
  return true;
}

void check_same(const Outcome& whole, const Outcome& split) {
  if (whole.error != split.error || whole.values.size() != split.values.size()) std::abort();
  for (std::size_t i = 0; i < whole.values.size(); ++i)
    if (!identical(whole.values[i], split.values[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = read_pieces(text, {});

  std::minstd_rand random(static_cast<std::uint32_t>(std::hash<std::string_view>()(text)));
  for (int round = 0; round < 3 && size > 1; ++round) {
    std::vector<std::size_t> cuts(1 + random() % 8);
    for (auto& cut : cuts) cut = 1 + random() % (size - 1);
    std::sort(cuts.begin(), cuts.end());
    check_same(whole, read_pieces(text, cuts, 1 + random() % 512));
  }
  if (size < 4096) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < size; ++i) every.push_back(i);
    check_same(whole, read_pieces(text, every));
  }

  // One reader for three readings: abandoned part-way (wherever it was, in a value or after
  // its error), then reset, it reads the text as a fresh reader; and reset after that
  // reading, whole or failed, once more.
  {
    JSON::Reader reader(max_depth);
    const std::size_t cut = size == 0 ? 0 : random() % (size + 1);
    try {
      const char* p = text.data();
      const char* const end = p + cut;
      while (p != end) reader.read(p, end);
    } catch (const JSON::Reader::Unexpected&) {
    }
    for (int round = 0; round < 2; ++round) {
      reader.reset();
      check_pending(reader, 0, true);
      check_same(whole, read_pieces(reader, text, {}));
    }
  }

  for (const auto& value : whole.values) {
    const JSON::Value copy = value;
    if (!(copy == value)) std::abort();
    for (bool pretty : {false, true}) {
      const std::string written = JSON::dump(value, pretty);
      if (!(JSON::parse(written) == value)) std::abort();
    }
  }
  return 0;
}

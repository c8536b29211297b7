// Fuzz target for the incremental JSON reader. Every input is read whole, then again in
// random pieces and byte by byte: the values (with their Number kinds) and the error must
// be the same. Every value must survive a round trip through the writer, compact and
// indented, and copies must compare equal.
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

// Reads every value of `text`, fed in pieces that end at `cuts` (ascending).
Outcome read_pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  JSON::Reader reader;
  try {
    std::size_t start = 0;
    auto feed = [&](std::size_t stop) {
      const char* p = text.data() + start;
      const char* end = text.data() + stop;
      while (p != end)
        if (auto value = reader.read(p, end)) outcome.values.push_back(std::move(*value));
      start = stop;
    };
    for (std::size_t cut : cuts) feed(cut);
    feed(text.size());
    const char space = ' ';
    const char* p = &space;
    if (auto value = reader.read(p, p + 1)) outcome.values.push_back(std::move(*value));
  } catch (const JSON::Reader::Unexpected& e) {
    outcome.error = e.what();
  }
  return outcome;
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
    check_same(whole, read_pieces(text, cuts));
  }
  if (size < 4096) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < size; ++i) every.push_back(i);
    check_same(whole, read_pieces(text, every));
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

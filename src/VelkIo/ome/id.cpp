/*
 * Keeps ID attributes and the root's per-kind number registries in step. Construction, binding and
 * set lead to subscribe, which reads the number or draws a fresh one and records it in
 * registered_; unsubscribe takes back precisely that entry. After a change of text the view must
 * register again, or counts and fresh numbers would rest on the old one.
 */
#include "VelkIo/ome/id.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "VelkIo/ome/error.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

// Indexed by ID_Kind, so the order must match the enumeration.
constexpr std::array<std::string_view, id_kind_count> _s_prefixes{
    "Project",  "Dye",    "Band",   "Dataset", "Folder",  "Instrument",
    "LightSource", "Detector", "Objective", "Filter", "Image", "Pixels",
    "Channel",  "Shape",  "ROI",    "Annotation"};

// Whether `text` begins with the prefix of a kind and a colon.
bool _s_has_prefix(const std::string& text, std::string_view prefix) {
  // The strict size test makes the colon's index valid; "Image:" with nothing after it still
  // passes.
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         text[prefix.size()] == ':';
}

}  // namespace

std::string_view id_prefix(ID_Kind kind) noexcept {
  return _s_prefixes[static_cast<std::size_t>(kind)];
}

Abstract_ID::Abstract_ID(Object_of_Documents& parent, const char* key, ID_Kind kind,
                         bool subscribing)
    : Document<std::string>(parent, key), kind_(kind), subscribing_(subscribing) {
  if (subscribing_ || JSON::Proxy::has_value()) subscribe();
}

Abstract_ID::~Abstract_ID() { unsubscribe(); }

ID_Registry& Abstract_ID::registry() const {
  auto& root = static_cast<const Root&>(JSON::Proxy::root());
  return const_cast<Root&>(root).id_registry(kind_);
}

std::string_view Abstract_ID::string() const {
  const auto* text = std::get_if<std::string>(JSON::Proxy::value());
  if (!text) throw std::bad_variant_access();
  if (!_s_has_prefix(*text, prefix())) throw std::bad_variant_access();
  return std::string_view(*text).substr(prefix().size() + 1);
}

std::optional<int> Abstract_ID::number() const {
  const std::string_view rest = string();
  int n = 0;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, n, 10);
  // The digits must fill the whole rest: "Image:12" gives 12, but "Image:12a" stops at the a and
  // counts as non-numeric.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

JSON::Value Abstract_ID::actual() const {
  if (auto n = number()) return JSON::Value(static_cast<long long>(*n));
  return JSON::Value(std::string(string()));
}

std::size_t Abstract_ID::count() const {
  if (!JSON::Proxy::has_value()) return 0;
  auto n = number();
  return n ? registry().count(*n) : 0;
}

// Gaps are not refilled: with 1, 2 and 7 registered the result is 8.
int Abstract_ID::fresh_number() const {
  const ID_Registry& numbers = registry();
  if (numbers.empty()) return 1;
  const int largest = *numbers.rbegin();
  if (largest == std::numeric_limits<int>::max())
    throw Invalid_Argument("No fresh {} ID: the largest number, {}, is in use.", prefix(),
                           largest);
  return largest + 1;
}

void Abstract_ID::subscribe() {
  std::optional<int> n;
  if (JSON::Proxy::has_value()) {
    // number() can throw for a malformed text, so it runs before unsubscribe and a failure leaves
    // the old entry standing.
    n = number();
  } else {
    n = fresh_number();
    set_actual(JSON::Value(static_cast<long long>(*n)));
  }
  unsubscribe();
  if (n) {
    registry().insert(*n);
    registered_ = n;
  }
}

void Abstract_ID::unsubscribe() noexcept {
  if (!registered_) return;
  ID_Registry& numbers = registry();
  // Erasing by iterator drops one entry; erasing by value would also drop those of other views
  // with the same number.
  if (auto it = numbers.find(*registered_); it != numbers.end()) numbers.erase(it);
  registered_.reset();
}

void Abstract_ID::set_actual(const JSON::Value& v) {
  // The qualified call skips this class's own set, whose unsubscribe and subscribe would touch the
  // registry.
  JSON::Proxy::set(JSON::Value(fmt::format("{}:{}", prefix(), v)), true);
}

void Abstract_ID::set(const JSON::Value& value, bool quiet) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text || !_s_has_prefix(*text, prefix())) throw std::bad_variant_access();
  unsubscribe();
  JSON::Proxy::set(value, quiet);
  subscribe();
}

void Abstract_ID::reset() {
  if (!subscribing_) {
    unsubscribe();
    JSON::Proxy::reset();
    return;
  }
  // The fresh number is taken after this view's own entry has left, so a view that alone
  // carried the largest number gets it back.
  const std::optional<int> old = registered_;
  // With 3 and 7 registered and 7 its own, the view gets 4.
  unsubscribe();
  int fresh;
  try {
    fresh = fresh_number();
  } catch (...) {
    if (old) {
      registry().insert(*old);
      registered_ = old;
    }
    throw;
  }
  JSON::Proxy::reset();
  set_actual(JSON::Value(static_cast<long long>(fresh)));
  registry().insert(fresh);
  registered_ = fresh;
}

Abstract_ID& Abstract_ID::operator=(const Abstract_ID& other) {
  // Going through set means a text with another kind's prefix is refused and this view's
  // registration follows the new text.
  if (const JSON::Value* text = other.JSON::Proxy::value())
    set(*text, false);
  else
    reset();
  return *this;
}

void Abstract_ID::bind() {
  detail::bind_member(*this);
  if (subscribing_ || JSON::Proxy::has_value()) subscribe();
}

void Abstract_ID::unbind() {
  unsubscribe();
  set_position(std::nullopt);
}

}  // namespace OME

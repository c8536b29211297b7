#include "VelkIo/ome/documents.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <string_view>

#include "VelkIo/ome/root.hpp"

namespace OME {

// ---- Object_of_Documents -----------------------------------------------------------------

Object_of_Documents::Object_of_Documents(JSON::Value&& document)
    : JSON::Document<JSON::Object>(std::move(document)), View(nullptr) {}

Object_of_Documents::Object_of_Documents(Object_of_Documents& parent, const char* key)
    : JSON::Document<JSON::Object>(parent, key), View(&parent) {}

Object_of_Documents::Object_of_Documents(List_Document& list, Position where)
    : JSON::Document<JSON::Object>(list, where), View(&list) {}

Object_of_Documents::~Object_of_Documents() = default;

void Object_of_Documents::set(const JSON::Value& value, bool quiet) {
  if (!accepts(value)) throw std::bad_variant_access();
  replace_value(*this, value, quiet);
}

void Object_of_Documents::reset() {
  if (!parent()) return JSON::Proxy::reset();  // the root: refused while it holds a value
  remove_value(*this);
}

Root& Object_of_Documents::root() { return static_cast<Root&>(JSON::Proxy::root()); }

const Root& Object_of_Documents::root() const {
  return static_cast<const Root&>(JSON::Proxy::root());
}

void Object_of_Documents::assign_map(const Object_of_Documents& other) {
  if (const JSON::Value* map = other.JSON::Proxy::value())
    set(*map, false);
  else
    reset();
}

void Object_of_Documents::bind() {
  if (!parent()) return;
  if (key()) return detail::bind_member(*this);
  // An element reached by a walk is the child of an optional holder (lists bind their
  // elements themselves): it is the view of the list's first item.
  set_position(static_cast<List_Document*>(parent())->first_position());
}

void Object_of_Documents::unbind() {
  if (parent()) set_position(std::nullopt);
}

// ---- List_Document -----------------------------------------------------------------------

namespace {

// Generations are unique across lists, so that a list made where another one was never
// passes for it; lists of several roots may change in several threads at once.
std::uint64_t _s_next_generation() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

List_Document::List_Document(Object_of_Documents& parent, const char* key)
    : JSON::Document<JSON::Array>(parent, key), View(&parent), generation_(_s_next_generation()) {
  detail::promote_list(*this);
}

void List_Document::touch() noexcept { generation_ = _s_next_generation(); }

List_Document::~List_Document() = default;

void List_Document::set(const JSON::Value& value, bool quiet) {
  if (!accepts(value)) throw std::bad_variant_access();
  replace_value(*this, value, quiet);
}

void List_Document::reset() { remove_value(*this); }

Position List_Document::first_position() {
  if (!JSON::Proxy::has_value()) return std::nullopt;
  auto* list = std::get_if<JSON::Array>(&get_value());
  if (!list || list->empty()) return std::nullopt;
  return list->begin();
}

JSON::Array& List_Document::get_list() { return get_value().promote_as<JSON::Array>(); }

void List_Document::bind() {
  detail::bind_member(*this);
  detail::promote_list(*this);
}

void List_Document::unbind() { set_position(std::nullopt); }

// ---- Creation ------------------------------------------------------------------------------

namespace {

// Whether the place of `proxy` exists: it is bound, or its parent's map holds its key.
bool _s_exists(const JSON::Proxy& proxy) {
  if (proxy.JSON::Proxy::has_value()) return true;
  const JSON::Proxy* parent = proxy.parent();
  if (!proxy.key() || !parent) return false;
  const auto* map = std::get_if<JSON::Object>(parent->JSON::Proxy::value());
  return map && map->find(std::string_view(proxy.key())) != map->end();
}

// The view whose own proxy is `proxy`: the places on the way to a list are maps and
// lists. A view that holds two places (an optional child and its list) is found through
// the base whose proxy it is.
View* _s_view_of(JSON::Proxy* proxy) noexcept {
  if (auto* list = dynamic_cast<List_Document*>(proxy);
      list && static_cast<JSON::Proxy*>(list) == proxy)
    return list;
  if (auto* map = dynamic_cast<Object_of_Documents*>(proxy);
      map && static_cast<JSON::Proxy*>(map) == proxy)
    return map;
  return nullptr;
}

}  // namespace

Creation::Creation(JSON::Proxy& view) noexcept {
  for (JSON::Proxy* p = &view; p && !_s_exists(*p); p = p->parent()) outermost_ = p;
  if (outermost_) view_ = _s_view_of(outermost_);
}

void Creation::undo() noexcept {
  if (!view_ || !outermost_->JSON::Proxy::has_value()) return;
  try {
    view_->remove_value(*outermost_);
  } catch (...) {  // a place below the root always goes
  }
  view_ = nullptr;
}

// ---- binding and conversion ----------------------------------------------------------------

namespace detail {

void bind_member(JSON::Proxy& proxy) {
  const JSON::Proxy* parent = proxy.parent();
  const JSON::Value* container = parent ? parent->JSON::Proxy::value() : nullptr;
  const auto* map = container ? std::get_if<JSON::Object>(container) : nullptr;
  if (map && map->find(std::string_view(proxy.key())) != map->end())
    proxy.get_value();  // finds the member; creates nothing
  else
    proxy.set_position(std::nullopt);
}

void promote_list(JSON::Proxy& proxy) {
  if (proxy.JSON::Proxy::has_value()) proxy.get_value().promote_as<JSON::Array>();
}

namespace {

// The whole text read by std::from_chars; std::bad_variant_access otherwise, also for a
// number outside the range of T.
template <class T, class... Format>
T _s_read_whole(const std::string& text, Format... format) {
  T result{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result, format...);
  if (ec != std::errc() || ptr != end) throw std::bad_variant_access();
  return result;
}

}  // namespace

JSON::Value integer_of_text(const std::string& text) {
  if (text.empty()) return JSON::Value(0LL);
  // from_chars takes an optional '-' and digits: no '+', blanks, point or base prefix.
  return JSON::Value(_s_read_whole<long long>(text, 10));
}

JSON::Value double_of_text(const std::string& text) {
  if (text.empty()) return JSON::Value(0.0);
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return JSON::Value(text);
  // The general format: fixed or scientific, and the words inf, infinity and nan in any
  // case; a non-finite result becomes its string in the value.
  return JSON::Value(_s_read_whole<double>(text, std::chars_format::general));
}

JSON::Value number_of_text(const std::string& text) {
  if (text.empty()) return JSON::Value(0.0);
  const double x = _s_read_whole<double>(text, std::chars_format::general);
  if (!std::isfinite(x)) throw std::bad_variant_access();
  return JSON::Value(x);
}

JSON::Value boolean_of_text(const std::string& text) {
  if (text == "true") return JSON::Value(true);
  if (text == "false") return JSON::Value(false);
  throw std::bad_variant_access();
}

}  // namespace detail

}  // namespace OME

/*
 * Binds each handle to its value in a shared tree, at construction or on demand. A write through
 * an unbound handle climbs to the nearest bound ancestor, then creates the missing levels on the
 * way back down. Removal also goes through the parent, so a parent handle must outlive its
 * children.
 */
#include "VelkIo/json/proxy.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace JSON {

Proxy::Proxy(Value& value) : resolved_(&value) {}

// The class declares owned_root_ before resolved_, so the value exists when its address is taken.
Proxy::Proxy(Value&& value)
    : owned_root_(std::make_unique<Value>(std::move(value))), resolved_(owned_root_.get()) {}

Proxy::Proxy(Proxy& parent, const char* key) : parent_(&parent), key_(key) {
  // Bind only to a member that really is in the tree (a parent's default value is not).
  if (!key_ || !parent.has_value()) return;
  if (auto* map = parent.resolved_ ? std::get_if<Object>(parent.resolved_) : nullptr) {
    auto it = map->find(std::string_view(key_));
    if (it != map->end()) resolved_ = &it->second;
  }
}

Proxy::Proxy(Proxy& parent, Position position) : parent_(&parent) { set_position(position); }

Proxy::~Proxy() = default;

const Value& Proxy::value_or(const Value& fallback) const {
  return has_value() ? *value() : fallback;
}

Value& Proxy::get_value() {
  if (resolved_) return *resolved_;
  // A root is always bound, so there is a parent here.
  Value& container = parent_->get_value();
  if (key_) {
    resolved_ = &container.promote_as<Object>()[std::string_view(key_)];
  } else {
    auto& list = container.promote_as<Array>();
    list.emplace_back();
    position_ = std::prev(list.end());
    resolved_ = &**position_;
  }
  return *resolved_;
}

void Proxy::set(const Value& value, bool quiet) {
  // The path is created before the comparison, so it stays even when equal values end the call
  // without a signal.
  Value& target = get_value();
  if (target == value) return;
  target = value;  // copies before it replaces, so `value` may live inside the target
  if (!quiet) signal();
}

void Proxy::reset() {
  if (!resolved_) return;
  if (!parent_) throw std::invalid_argument("Cannot reset root model");
  // Unbound before the erase destroys the value, and so before signal() runs. A later write to a
  // list element appends a new one at the end.
  resolved_ = nullptr;
  if (Value* container = parent_->resolved_) {
    if (key_) {
      container->promote_as<Object>().erase(std::string_view(key_));
    } else if (position_) {
      auto& list = container->promote_as<Array>();
      list.erase(*position_);
      position_.reset();
    }
  }
  signal();
}

Proxy& Proxy::operator=(const Proxy& other) {
  // Tests the binding, not has_value(), so a source that merely reads as its default resets this
  // one.
  if (other.resolved_)
    Proxy::set(*other.resolved_, false);
  else
    reset();
  return *this;
}

Proxy& Proxy::root() {
  Proxy* p = this;
  while (p->parent_) p = p->parent_;
  return *p;
}

const Proxy& Proxy::root() const {
  const Proxy* p = this;
  while (p->parent_) p = p->parent_;
  return *p;
}

void Proxy::set_position(Position position) {
  position_ = position;
  resolved_ = position_ ? &**position_ : nullptr;
}

}  // namespace JSON

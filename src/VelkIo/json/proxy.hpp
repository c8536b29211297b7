// JSON::Proxy: a handle on one place in a JSON tree owned elsewhere, a member of a map
// under a fixed key or an element of a list, that may not exist yet.
//
// A proxy finds its value once and then keeps a pointer to it (map members and list
// nodes never move). The first write creates the path from the root; reset() removes
// the value from its parent; signal() runs after every change made through the proxy.
// A tree and all proxies over it belong to one thread at a time. A proxy must not be
// used after its value was removed through another handle.
#pragma once

#include <list>
#include <memory>
#include <optional>

#include "VelkIo/json/value.hpp"

namespace JSON {

class Proxy {
 public:
  using Position = std::optional<std::list<Value>::iterator>;

  // A root proxy over a value the caller owns.
  explicit Proxy(Value& value);
  // A root proxy that owns the value.
  explicit Proxy(Value&& value);
  // The member `key` of the parent's map. The key text is not copied: it must outlive the
  // proxy (a string literal in practice). Bound at once when the member exists.
  Proxy(Proxy& parent, const char* key);
  // The element of the parent's list at `position`; unbound for an empty position (a
  // new element is appended on the first write).
  Proxy(Proxy& parent, Position position);

  // A copy would share the parent and the key but not the binding; it is not offered.
  Proxy(const Proxy&) = delete;

  virtual ~Proxy();

  virtual explicit operator bool() const { return has_value(); }
  // True when the value exists.
  virtual bool has_value() const { return resolved_ != nullptr; }
  // The value, or null when it does not exist.
  virtual const Value* value() const { return resolved_; }
  // Stores `value`, creating the path when needed. Nothing is written, and nothing
  // signalled, when the stored value already equals it; otherwise signal() follows the
  // change unless `quiet`.
  virtual void set(const Value& value, bool quiet = false);
  // Called after each change made through this proxy.
  virtual void signal() {}
  // Removes the value from its parent and signals; nothing happens when it does not
  // exist. A root cannot be reset (std::invalid_argument).
  virtual void reset();

  // The value when there is one (as the virtual has_value() and value() say), else
  // `fallback`.
  const Value& value_or(const Value& fallback) const;
  // The value, created with its path when missing.
  Value& get_value();

  // Value assignment: stores the value of `other`, or resets this one when `other` has
  // none. Parent, key and position stay as they are.
  Proxy& operator=(const Proxy& other);

  Proxy& root();
  const Proxy& root() const;
  Proxy* parent() { return parent_; }
  const Proxy* parent() const { return parent_; }
  const char* key() const { return key_; }

  Position position() const { return position_; }
  // Re-seats a list-element proxy (owners of list elements call this when elements are
  // inserted, removed or moved): binds to the element, or unbinds for an empty position.
  void set_position(Position position);

 private:
  Proxy* parent_ = nullptr;
  Position position_;
  const char* key_ = nullptr;
  std::unique_ptr<Value> owned_root_;
  Value* resolved_ = nullptr;
};

}  // namespace JSON

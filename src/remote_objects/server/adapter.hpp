// The adapters of the server half: on every connection, one adapter per remote interface X
// that has been used there, registered under X's wire class name ("Lyth", "Device", ...).
// It carries X's method table (one dispatch function per method of Mirror<X>, plus
// "delete") and X's object table: the host objects this connection's client was handed,
// keyed by object id (the object's address; the published application is 0), each held
// alive until the client releases it or the connection ends. The table counts how often it
// handed each object out: a release that gives back a count lets the object go once every
// hand-out has come back, one without a count at once. A request takes the objects
// it names (its target and its object arguments) as it is read, so that a release read
// after it cannot take them away (Abstract_Adapter::pin).
//
// Include "remote_objects/server/server.hpp", which brings the definitions of the
// templates declared here and the dispatch functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote_objects/interfaces/mirror.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_transport/connection.hpp"
#include "remote_transport/response.hpp"

namespace Remote::Server {

// std::runtime_error "Unknown object": an object id that this connection never handed out
// for that class, or that its client has released.
[[noreturn]] void unknown_object();
// std::runtime_error "Unknown address": a process-local address other than 0 (the null
// pointer) that this connection never handed out with that type. Such a number is never
// turned into a pointer the host uses.
[[noreturn]] void unknown_address();

template <class X>
class Connection::Adapter<Mirror<X>> : public Connection::Abstract_Adapter {
 public:
  using Interface = X;

  // Registers a dispatch function for every method of Mirror<X>, in its registration
  // order, and "delete" last.
  explicit Adapter(JSON::Converter<Self>& converter);
  // Releases every object of the table, after its mutex.
  ~Adapter() override;

  char const* name() const override { return Mirror<X>::wire_name_; }
  // Releases the object of `id`, if any.
  void delete_object(unsigned long id) override { release(id); }
  // Gives back `count` hand-outs of the object of `id`; it goes once all have come back.
  void delete_handed(unsigned long id, std::uint64_t count) override { release(id, count); }

  // Takes the target and the object arguments that a call of `method` with `params` names
  // from their tables, as the request is read.
  void pin(std::string_view method, JSON::Value const& params, Pins& pins) override;

  // The object of `id`: the one that the running request took as it was read, else the
  // table's; std::runtime_error "Unknown object" when there is none.
  std::shared_ptr<X> get(unsigned long id) {
    if (auto pinned = Connection::pinned(*this, id)) return std::static_pointer_cast<X>(pinned);
    auto object = objects.get(id);
    if (!object) unknown_object();
    return object;
  }
  // Enters `object` (never empty) under `id` and counts one more hand-out of it to the
  // client; a reference the entry held is released after the mutex.
  void enter(unsigned long id, std::shared_ptr<X> object) {
    std::shared_ptr<X> replaced;
    std::lock_guard lock(objects.mutex);
    auto& entry = objects.map[id];
    replaced = std::exchange(entry, std::move(object));
    ++handed_[id];
  }
  // Removes the entry of `id` at once, however often it was handed out; with `count`,
  // only once the client has given back that many of its hand-outs in all (a count above
  // what is left lets it go too). Its object is released after the mutex, so a destructor
  // that calls back into this connection finds the table free (and, once a stop has
  // begun, on the stopping thread).
  void release(unsigned long id, std::optional<std::uint64_t> count = std::nullopt) {
    std::shared_ptr<X> released;
    {
      std::lock_guard lock(objects.mutex);
      const auto it = objects.map.find(id);
      if (it == objects.map.end()) return;
      const auto handed = handed_.find(id);
      if (count && handed != handed_.end() && handed->second > *count) {
        handed->second -= *count;
        return;
      }
      if (handed != handed_.end()) handed_.erase(handed);
      released = std::move(it->second);
      objects.map.erase(it);
    }
    connection().let_go_of(std::move(released));
  }

  // Process-local addresses that methods of X returned on this connection, with the type
  // they were returned as: only those are taken back as pointer arguments.
  void remember(std::type_index type, std::uintptr_t address) {
    std::lock_guard lock(addresses_mutex_);
    addresses_.emplace(type, address);
  }
  bool handed_out(std::type_index type, std::uintptr_t address) {
    std::lock_guard lock(addresses_mutex_);
    return addresses_.count({type, address}) != 0;
  }

  // Object id to object.
  Shared_Map<unsigned long, std::shared_ptr<X>> objects;

 private:
  struct Visitor;

  template <class R, class... P, class Method>
  void add_method(char const* name, Method method);
  template <class P>
  decltype(auto) read_argument(JSON::Value const& element);
  std::shared_ptr<X> target(JSON::Value const& id);
  template <class R>
  JSON::Value write_result(R&& result);

  Connection& connection() { return *converter.context.connection; }

  // An object argument's lookup: the adapter of its class on the connection (never made
  // here) and the object of its table under an id, if any.
  using Find_Held = Pin (*)(Connection& connection, unsigned long id);
  template <class Y>
  static Pin find_held(Connection& connection, unsigned long id);
  // Method name to the positions in its params of object arguments (over all its
  // overloads) and their lookups; the target, at 0, is in this adapter's table. The same
  // for every connection: made once per interface, from its method list.
  using Object_Arguments =
      std::map<std::string, std::vector<std::pair<std::size_t, Find_Held>>, std::less<>>;
  static const Object_Arguments& object_arguments();
  struct Noter;
  std::mutex addresses_mutex_;
  std::set<std::pair<std::type_index, std::uintptr_t>> addresses_;
  // How many times each object of the table was handed out and not yet given back, by
  // object id, under the table's mutex (an entry made without a hand-out has none).
  std::unordered_map<unsigned long, std::uint64_t> handed_;
};

template <class X>
Connection::Adapter<Mirror<X>>::~Adapter() {
  std::map<unsigned long, std::shared_ptr<X>> released;
  std::lock_guard lock(objects.mutex);
  released.swap(objects.map);
  handed_.clear();
}

// ---- the connection's tables ------------------------------------------------------------

template <class X>
std::shared_ptr<Connection::Adapter<Mirror<X>>> Connection::adapter_for() {
  using A = Adapter<Mirror<X>>;
  std::shared_ptr<Abstract_Adapter> adapter;
  {
    std::lock_guard lock(adapters_mutex);
    // Found without making a key: every object argument and result passes here.
    const auto found = adapters.find(std::string_view(Mirror<X>::wire_name_));
    if (found != adapters.end() && found->second) {
      adapter = found->second;
    } else {
      // Built entirely under the map's mutex: no other thread sees it half made.
      adapter = std::make_shared<A>(converter);
      adapters.insert_or_assign(Mirror<X>::wire_name_, adapter);
    }
  }
  auto typed = std::dynamic_pointer_cast<A>(adapter);
  if (!typed)
    throw std::logic_error(std::string("Another adapter is registered as ") +
                           Mirror<X>::wire_name_ + ".");
  return typed;
}

template <class X>
std::shared_ptr<X> Connection::unpack(JSON::Value const& id) {
  const unsigned long key = wire::read_id(id);  // before any lock
  return adapter_for<X>()->get(key);
}

template <class X>
JSON::Value Connection::pack(std::shared_ptr<X> const& object) {
  // An empty result names no object: it travels as null and enters nothing.
  if (!object) return JSON::Value();
  const auto id = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(object.get()));
  adapter_for<X>()->enter(id, object);
  return wire::write_id(id);
}

}  // namespace Remote::Server

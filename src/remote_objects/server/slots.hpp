// Server-held slots: a client's callback as the host sees it.
//
// A client hands a callback over as its slot id; the connection turns that id into one
// `Remote::Server::Slot<Sig>` per id (get_slot), an ordinary Velk::Function<Sig> to the
// host, which stores it and calls it on any thread. Calling it sends the callback request
// [slot id, arguments...] over the connection the id came from: a notification when the
// result type is Velk::Ignore_Result, else a request that waits for the client's answer
// (at most the configured call time-out) and converts it. A slot never keeps its
// connection alive: once the connection is gone, a call throws Velk::CallableExpired
// before anything is sent. A client that answers "Internal error: Slot vanished" no longer
// has the callback: the slot leaves the table and the call throws Velk::CallableExpired.
//
// Include "remote_objects/server/server.hpp".
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/core/function.hpp"
#include "remote_objects/server/adapter.hpp"

namespace Remote::Server {

// What every slot holds besides its signature.
class Abstract_Slot {
 public:
  Abstract_Slot(std::weak_ptr<Connection> link, unsigned long slot_id)
      : link(std::move(link)), slot_id(slot_id) {}

  // The connection the slot id came from; Velk::CallableExpired when it is gone.
  std::shared_ptr<Connection> connection() const;

  const std::weak_ptr<Connection> link;
  const unsigned long slot_id;
};

template <class Sig>
class Slot;

template <class R, class... Args>
class Slot<R(Args...)> : public Velk::Function<R(Args...)>, public Abstract_Slot {
 public:
  using Abstract_Slot::Abstract_Slot;

  R operator()(Args... args) const override {
    return connection()->template call_slot<R, Args...>(*this, std::forward<Args>(args)...);
  }
};

// At most this many slots per connection. Making room drops the slots that nobody but the
// table holds (ids of callbacks the host did not keep); when the host holds them all, a
// new slot id is refused with std::runtime_error "Too many callback slots.".
inline constexpr std::size_t max_slots = std::size_t(1) << 16;

namespace detail {

// Makes room for one more entry in `slots` (slots_mutex held); the dropped slots go to
// `dropped`, to be released after the mutex.
void make_room_for_slot(std::map<unsigned long, std::shared_ptr<Velk::Abstract_Function>>& slots,
                        std::vector<std::shared_ptr<Velk::Abstract_Function>>& dropped);

// Whether `error` is the client's answer for a callback that no longer exists.
inline bool slot_vanished(std::runtime_error const& error) {
  return std::strcmp(error.what(), "Internal error: Slot vanished") == 0;
}

// Applies the deletions of a callback answer once, after its result has been converted,
// and also when the conversion fails.
class Deletions_Guard {
 public:
  explicit Deletions_Guard(Connection& connection) : connection_(connection) {}
  Deletions_Guard(const Deletions_Guard&) = delete;
  Deletions_Guard& operator=(const Deletions_Guard&) = delete;
  ~Deletions_Guard() {
    if (done_) return;
    try {
      connection_.handle_deletions();
    } catch (...) {
      // The conversion's failure is the one the caller gets.
    }
  }
  void apply() {
    done_ = true;
    connection_.handle_deletions();
  }

 private:
  Connection& connection_;
  bool done_ = false;
};

// The client's answer to a callback as R.
template <class R>
R slot_result(Connection& connection, JSON::Value&& reply) {
  if constexpr (std::is_same_v<R, std::shared_ptr<Future>>) {
    if (std::holds_alternative<std::monostate>(reply)) return make_ready_future(JSON::Value());
    const unsigned long id = wire::read_id(reply);
    return connection.adapter_for<Future>()->get(id);
  } else {
    return wire::take<R>(std::move(reply));
  }
}

}  // namespace detail

template <class Sig>
std::shared_ptr<Velk::Function<Sig>> Connection::get_slot(unsigned long slot_id) {
  // Released after the mutex, in this order of declaration.
  std::vector<std::shared_ptr<Velk::Abstract_Function>> dropped;
  std::shared_ptr<Velk::Abstract_Function> replaced;
  std::lock_guard lock(slots_mutex);
  auto it = slots.find(slot_id);
  if (it != slots.end()) {
    // The id of a callback that died may come back for one of another signature: the old
    // entry is replaced, never handed out as the wrong type.
    if (auto slot = std::dynamic_pointer_cast<Velk::Function<Sig>>(it->second)) return slot;
    replaced = std::move(it->second);
  } else {
    detail::make_room_for_slot(slots, dropped);
    it = slots.emplace(slot_id, nullptr).first;
  }
  auto slot = std::make_shared<Slot<Sig>>(std::weak_ptr<Connection>(shared_from_this()), slot_id);
  it->second = slot;
  return slot;
}

template <class R, class... Args>
R Connection::call_slot(Abstract_Slot const& slot, Args... args) {
  constexpr bool notification = std::is_same_v<R, Velk::Ignore_Result>;
  JSON::Array params;
  params.push_back(wire::write_id(slot.slot_id));
  (params.push_back(wire::write(args)), ...);
  JSON::Value reply;
  try {
    reply = process_call(std::move(params), notification);
  } catch (std::runtime_error const& e) {
    if (!detail::slot_vanished(e)) throw;
    erase_slot(slot.slot_id);
    throw Velk::CallableExpired();
  }
  if constexpr (notification) {
    return R{};
  } else {
    // Converted first, so that a future the client released meanwhile is still found.
    detail::Deletions_Guard deletions(*this);
    if constexpr (std::is_void_v<R>) {
      deletions.apply();
    } else {
      R result = detail::slot_result<R>(*this, std::move(reply));
      deletions.apply();
      return result;
    }
  }
}

}  // namespace Remote::Server

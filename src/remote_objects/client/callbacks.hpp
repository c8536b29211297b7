// Local callbacks exported to the host application.
//
// A callback cannot travel; its slot id does: the address of its `Velk::Function<Sig>`
// object (0 for an empty pointer), the same on every connection and at every export.
// `Remote::Client::pack` files a weak reference to the function object and a dispatcher
// under that id, then returns the id for the request that hands the callback over. The
// client never owns a callback: once its last owner lets go, requests for its slot id
// answer "Slot vanished" (the server then drops its slot).
//
// When the host calls the slot, the client's transport runs the dispatcher on one of its
// I/O threads with the request's whole "params" list, slot id first. The dispatcher looks
// at what is filed under the id when it runs, so a re-export at the same address (a new
// object where a dead one was) is served as what it is now:
//  - a `JSON::Slot<Sig>` of the callback's own signature (the Python module's callbacks)
//    receives the parameters after the slot id as one list and answers with whatever it
//    returns;
//  - any other `Velk::Function<Sig>` gets its arguments converted by the wire codecs (a
//    wrong count or kind throws std::bad_variant_access, which the server receives as
//    -32602 "Invalid params: ..."), is called, and its result is converted back. The
//    arguments are converted before the callback is looked at, so bad parameters are
//    reported as such even for a vanished callback.
//
// A slot id the server names that was never exported here inserts nothing anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/slot.hpp"
#include "VelkIo/json/value.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_transport/client.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

namespace detail {

// The callback exported under the slot id that heads `params` (a list), locked for the
// call; empty when it has vanished or was never exported (nothing is inserted).
std::shared_ptr<Velk::Abstract_Function> exported_callback(Client& client, JSON::Array const& params);

// std::runtime_error "Slot vanished".
[[noreturn]] void slot_vanished();

// The object id of `object` on `client`: it must be a proxy made on that very client,
// else std::invalid_argument. Used for the remote objects that callbacks return and that
// calls take as arguments.
unsigned long object_id_on(Client const& client, Abstract_Adapter const* object);

template <class Y>
unsigned long object_id_on(Client const& client, std::shared_ptr<Y> const& object) {
  return object_id_on(client, dynamic_cast<Abstract_Adapter const*>(object.get()));
}

// A callback's result as its answer.
template <class R>
JSON::Value answer_of(Client& client, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, std::shared_ptr<Future>>) {
    if (!result) return JSON::Value();
    return wire::write_id(object_id_on(client, result));
  } else if constexpr (std::is_same_v<T, JSON::Value>) {
    return std::forward<R>(result);
  } else {
    return wire::write(result);
  }
}

template <class R, class... Args, std::size_t... I>
JSON::Value call_typed(Client& client, std::shared_ptr<Velk::Abstract_Function> const& target,
                       JSON::Value const& params, std::index_sequence<I...>) {
  const auto elements = wire::elements<1 + sizeof...(Args)>(params);
  // Braces: the arguments convert in order, every one before the callback is looked at.
  // Strings and JSON values are referenced in `params`, not copied.
  std::tuple<decltype(wire::read<std::remove_cvref_t<Args>>(*elements[I + 1]))...> arguments{
      wire::read<std::remove_cvref_t<Args>>(*elements[I + 1])...};
  auto const* function = dynamic_cast<Velk::Function<R(Args...)> const*>(target.get());
  if (!function) slot_vanished();
  if constexpr (std::is_void_v<R> || std::is_same_v<R, Velk::Ignore_Result>) {
    (*function)(std::get<I>(arguments)...);
    return JSON::Value();
  } else {
    return answer_of(client, (*function)(std::get<I>(arguments)...));
  }
}

// The dispatcher of every callback of the signature R(Args...) on `client`.
template <class R, class... Args>
JSON::Value dispatch(Client& client, JSON::Value const& params) {
  auto const* list = std::get_if<JSON::Array>(&params);
  if (!list) wire::refuse();
  // Held until the call returns, so that the callback outlives it whoever lets go meanwhile.
  const auto target = exported_callback(client, *list);
  if (auto const* slot = dynamic_cast<JSON::Slot<R(Args...)> const*>(target.get())) {
    JSON::Value arguments = params;
    arguments.pop_front();
    return slot->call(arguments);
  }
  return call_typed<R, Args...>(client, target, params, std::index_sequence_for<Args...>());
}

}  // namespace detail

template <class R, class... Args>
JSON::Value Client::pack(std::shared_ptr<Velk::Function<R(Args...)>> function) {
  // The call it is made for is refused anyway, and the registry's mutex may have been held
  // by a thread of the parent's as the process forked.
  if (inherited()) throw inherited_error();
  const auto slot = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(function.get()));
  // The callback first: a request for the slot id finds a dispatcher only once the
  // callback it serves is filed.
  callback_functions.set(slot, std::weak_ptr<Velk::Abstract_Function>(function));
  callback_dispatchers.set(slot, [client = this](JSON::Value const& params) {
    return detail::dispatch<R, Args...>(*client, params);
  });
  return wire::write_id(slot);
}

}  // namespace Remote

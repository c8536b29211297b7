// The dispatch functions of the server half: one per method of every remote interface,
// registered in the interface's adapter under the method's name.
//
// A dispatch function takes params [object id, argument 1, ..., argument N] in two steps
// (the transport's add):
//  1. check and convert: params must be a list of exactly 1 + N elements; the arguments are
//     read from the last to the first, each with the reader of its type, then the target
//     is looked up in the adapter's object table. A std::bad_variant_access here means
//     "does not fit": the next overload of the name is tried. "Unknown object" (an id not
//     in its table) and "Unknown address" (a process-local address other than 0 that this
//     connection never handed out) end the trial.
//  2. call: one virtual call of the host's method, with no lock held, and the result
//     written in its JSON form. Whatever the host method throws is that method's own
//     failure (-32603), also a std::bad_variant_access, so no second overload runs after
//     the first has acted.
//
// Special readers and writers beside the wire codecs: object arguments and results (the
// object tables), callbacks (server slots), process-local addresses (0, the null pointer,
// and those handed out on this connection with the same type are taken back), and Future's
// own methods: a null object id names a ready future holding null. get and wait_for never
// block: the connection looks at the future (its wait_for(0)) on its I/O threads until it
// is ready or the wait's time is up, so that a waiting client holds no thread. get waits
// at most the connection's call time-out (no limit when there is none), wait_for(ms) at
// most ms and the call time-out; both end when the connection closes.
//
// Include "remote_objects/server/server.hpp".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "remote_objects/server/adapter.hpp"
#include "remote_objects/server/slots.hpp"
#include "remote_transport/future.hpp"

namespace Remote::Server {

namespace detail {

// The object id that an element names, read as the call will read it (wire::read_id);
// nothing for an element that names none, which the call then refuses itself.
inline std::optional<unsigned long> held_object_id(JSON::Value const& element) noexcept {
  if (!std::holds_alternative<JSON::Number>(element)) return std::nullopt;
  try {
    return wire::read_id(element);
  } catch (...) {
    return std::nullopt;
  }
}

// The arguments of a call were read from the last to the first into a tuple in that
// reversed order; this calls f with them in declaration order, moving what was read.
template <class F, class Reversed, std::size_t... K>
decltype(auto) call_in_order(F&& f, Reversed&& reversed, std::index_sequence<K...>) {
  constexpr std::size_t n = sizeof...(K);
  return std::forward<F>(f)(std::get<n - 1 - K>(std::move(reversed))...);
}

// How long Future's methods may wait: get the call time-out (nothing: no limit),
// wait_for(ms) ms, and at most the call time-out.
inline std::optional<std::chrono::milliseconds> future_wait_limit(Connection& connection,
                                                                  JSON::Value (Future::*)() const,
                                                                  const std::tuple<>&) {
  const auto limit = connection.call_timeout();
  if (limit.count() > 0) return limit;
  return std::nullopt;
}

inline std::optional<std::chrono::milliseconds> future_wait_limit(
    Connection& connection, Future::Status (Future::*)(int) const, const std::tuple<int>& ms) {
  const std::chrono::milliseconds asked(std::max(std::get<0>(ms), 0));
  const auto limit = connection.call_timeout();
  return limit.count() > 0 ? std::min(asked, limit) : asked;
}

// The host's method on `target`. Future's two methods run once the future is ready or
// their time is up, and do not wait.
template <class X, class Method, class... A>
decltype(auto) invoke(Connection&, X& target, Method method, A&&... args) {
  return (target.*method)(std::forward<A>(args)...);
}

inline JSON::Value invoke(Connection&, Future& future, JSON::Value (Future::*get)() const) {
  if (future.wait_for(0) != Future::Status::Ready)
    throw std::runtime_error("Timed out waiting for the future.");
  return (future.*get)();
}

inline Future::Status invoke(Connection&, Future& future,
                             Future::Status (Future::*wait_for)(int) const, int) {
  return (future.*wait_for)(0);
}

}  // namespace detail

template <class X>
struct Connection::Adapter<Mirror<X>>::Visitor {
  Adapter* adapter;

  template <class R, class... P>
  void visit(char const* name, R (X::*method)(P...)) {
    adapter->template add_method<R, P...>(name, method);
  }
  template <class R, class... P>
  void visit(char const* name, R (X::*method)(P...) const) {
    adapter->template add_method<R, P...>(name, method);
  }
};

template <class X>
Connection::Adapter<Mirror<X>>::Adapter(JSON::Converter<Self>& converter)
    : Abstract_Adapter(converter) {
  Mirror<X>::accept_(Visitor{this});
  add("delete", [this](JSON::Value const& params) {
    const auto& list = wire::read<JSON::Array>(params);
    if (list.empty()) wire::refuse();
    const unsigned long id = wire::read_id(list.front());
    // How many hand-outs the release gives back; a second element that is no count (or
    // none) lets the object go at once. Later elements are not read.
    const auto count = list.size() > 1 ? release_count(*std::next(list.begin())) : std::nullopt;
    return [this, id, count] {
      release(id, count);
      return JSON::Value();
    };
  });
}

template <class X>
template <class R, class... P, class Method>
void Connection::Adapter<Mirror<X>>::add_method(char const* name, Method method) {
  constexpr std::size_t n = sizeof...(P);
  using Declared = std::tuple<P...>;
  auto convert = [this, method](JSON::Value const& params) {
    const auto elements = wire::elements<n + 1>(params);
    // Last to first: the initialisers of a braced list run in their order.
    auto arguments = [&]<std::size_t... K>(std::index_sequence<K...>) {
      return std::tuple<decltype(read_argument<std::tuple_element_t<n - 1 - K, Declared>>(
          *elements[n - K]))...>{
          read_argument<std::tuple_element_t<n - 1 - K, Declared>>(*elements[n - K])...};
    }(std::make_index_sequence<n>());
    auto object = target(*elements[0]);
    // How long a future's method may wait, read before the arguments move into the call.
    [[maybe_unused]] const auto limit = [&] {
      if constexpr (std::is_same_v<X, Future>)
        return detail::future_wait_limit(connection(), method, arguments);
      else
        return 0;
    }();
    [[maybe_unused]] X* const target_object = object.get();  // the bound call holds it
    auto bound = [this, method, object = std::move(object),
                  arguments = std::move(arguments)]() mutable -> JSON::Value {
      auto call = [&](auto&&... a) -> decltype(auto) {
        return detail::invoke(connection(), *object, method, std::forward<decltype(a)>(a)...);
      };
      if constexpr (std::is_void_v<R>) {
        detail::call_in_order(call, std::move(arguments), std::make_index_sequence<n>());
        return JSON::Value();
      } else {
        return write_result<R>(
            detail::call_in_order(call, std::move(arguments), std::make_index_sequence<n>()));
      }
    };
    if constexpr (std::is_same_v<X, Future>) {
      // A future's get and wait_for wait on the host: looked at, never blocking, until the
      // future is ready or their time is up.
      return Wait{limit, [future = target_object, bound = std::move(bound)](
                             bool due) mutable -> std::optional<JSON::Value> {
                    if (!due && future->wait_for(0) != Future::Status::Ready) return std::nullopt;
                    return bound();
                  }};
    } else {
      return bound;
    }
  };
  if constexpr (std::is_same_v<X, Future>)
    add_waiting(name, std::move(convert));
  else
    add(name, std::move(convert));
}

// ---- objects taken as a request is read -------------------------------------------------

// Notes, for each method of X, the positions of its object arguments (callbacks are no
// objects of a table).
template <class X>
struct Connection::Adapter<Mirror<X>>::Noter {
  Object_Arguments* table;

  template <class R, class... P>
  void visit(char const* name, R (X::*)(P...)) {
    note<P...>(name);
  }
  template <class R, class... P>
  void visit(char const* name, R (X::*)(P...) const) {
    note<P...>(name);
  }
  template <class... P>
  void note(char const* name) {
    auto& noted = (*table)[name];
    std::size_t position = 0;  // of the argument in params, after the target
    [[maybe_unused]] auto one = [&]<class A>() {
      ++position;
      using D = std::remove_cvref_t<A>;
      if constexpr (Remote::Shared_Pointer<D>::value) {
        using Y = typename Remote::Shared_Pointer<D>::Element;
        if constexpr (!std::is_base_of_v<Velk::Abstract_Function, Y>) {
          const std::pair<std::size_t, Find_Held> entry{position, &find_held<Y>};
          if (std::find(noted.begin(), noted.end(), entry) == noted.end()) noted.push_back(entry);
        }
      }
    };
    (one.template operator()<P>(), ...);
  }
};

template <class X>
auto Connection::Adapter<Mirror<X>>::object_arguments() -> const Object_Arguments& {
  // Never destroyed: I/O threads of a server still running while the program exits read it.
  static const Object_Arguments& table = *new Object_Arguments([] {
    Object_Arguments made;
    Mirror<X>::accept_(Noter{&made});
    return made;
  }());
  return table;
}

template <class X>
template <class Y>
auto Connection::Adapter<Mirror<X>>::find_held(Connection& connection, unsigned long id) -> Pin {
  // The adapter that unpack<Y> would use, if there is one yet.
  const auto adapter = connection.find_adapter(Mirror<Y>::wire_name_);
  auto* typed = dynamic_cast<Connection::Adapter<Mirror<Y>>*>(adapter.get());
  if (!typed) return {nullptr, id, nullptr};
  return {typed, id, typed->objects.get(id)};
}

template <class X>
void Connection::Adapter<Mirror<X>>::pin(std::string_view method, JSON::Value const& params,
                                         Pins& pins) {
  // Only the methods of X name objects this way ("delete" reads its id itself). Elements
  // that are no id, or ids not in their table, take nothing: their call fails as before.
  const auto& arguments = object_arguments();
  const auto found = arguments.find(method);
  if (found == arguments.end()) return;
  const auto* list = std::get_if<JSON::Array>(&params);
  if (!list || list->empty()) return;
  if (const auto id = detail::held_object_id(list->front()))
    if (auto object = objects.get(*id)) pins.push_back({this, *id, std::move(object)});
  for (const auto& [position, find] : found->second) {
    const auto element = list->find(position);
    if (element == list->end()) continue;
    if (const auto id = detail::held_object_id(*element))
      if (Pin pin = find(connection(), *id); pin.object) pins.push_back(std::move(pin));
  }
}

template <class X>
template <class P>
decltype(auto) Connection::Adapter<Mirror<X>>::read_argument(JSON::Value const& element) {
  using D = std::remove_cvref_t<P>;
  if constexpr (Remote::Shared_Pointer<D>::value) {
    using Y = typename Remote::Shared_Pointer<D>::Element;
    if constexpr (std::is_base_of_v<Velk::Abstract_Function, Y>) {
      // A callback: the client's slot id, turned into this connection's slot.
      return connection().template get_slot<typename Velk::Function_Signature<Y>::type>(
          wire::read_id(element));
    } else {
      return connection().template unpack<Y>(element);
    }
  } else if constexpr (std::is_pointer_v<D>) {
    const unsigned long address = wire::read_id(element);
    // 0 is the null pointer, which any connection may send (an observer is cleared so).
    if (address == 0) return static_cast<D>(nullptr);
    if (!handed_out(typeid(std::remove_cv_t<std::remove_pointer_t<D>>*), address))
      unknown_address();
    return reinterpret_cast<D>(static_cast<std::uintptr_t>(address));
  } else {
    return wire::read<D>(element);
  }
}

template <class X>
std::shared_ptr<X> Connection::Adapter<Mirror<X>>::target(JSON::Value const& id) {
  // A null future (the form in which an empty Future result travels) is one that is ready
  // with null.
  if constexpr (std::is_same_v<X, Future>)
    if (std::holds_alternative<std::monostate>(id)) return make_ready_future(JSON::Value());
  return get(wire::read_id(id));
}

template <class X>
template <class R>
JSON::Value Connection::Adapter<Mirror<X>>::write_result(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (Remote::Shared_Pointer<D>::value) {
    return connection().pack(result);
  } else if constexpr (std::is_pointer_v<D>) {
    const auto address = reinterpret_cast<std::uintptr_t>(result);
    remember(typeid(std::remove_cv_t<std::remove_pointer_t<D>>*), address);
    return wire::write_id(static_cast<unsigned long>(address));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, JSON::Value>) {
    return JSON::Value(std::forward<R>(result));
  } else {
    return wire::write(result);
  }
}

}  // namespace Remote::Server

#include "remote_objects/client/proxy.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Remote {

namespace {

// ---- call names ---------------------------------------------------------------------------

// Writes the call name of every method visited, in visiting order.
template <class X>
struct Namer {
  std::string* next;
  template <class Handle>
  void visit(char const* name, Handle) {
    *next++ = Mirror<X>::call_name_(name);
  }
};

// "{wire class name}.{method}" of every method of X, in visiting order, made once per class
// (the bound functions point into it).
template <class X>
std::string const* call_names() {
  using Names = std::array<std::string, Mirror<X>::method_count_>;
  // Never destroyed: threads of a client still calling while the program exits read it.
  static const Names& names = *new Names([] {
    Names out;
    Mirror<X>::accept_(Namer<X>{out.data()});
    return out;
  }());
  return names.data();
}

// ---- conversions --------------------------------------------------------------------------

// One argument as its element of the parameter list.
template <class A>
JSON::Value argument(Client& client, A const& a) {
  if constexpr (Shared_Pointer<A>::value) {
    using Y = typename A::element_type;
    if constexpr (std::is_base_of_v<Velk::Abstract_Function, Y>) {
      return client.pack(a);
    } else {
      if (!a) throw std::invalid_argument("Empty remote object argument.");
      return wire::write_id(detail::object_id_on(client, a));
    }
  } else {
    return wire::write(a);
  }
}

// What becomes of the reply of a call with an object result that its thread gave up on
// (Call_Interrupt): the proxy made from it is let go at once, so the host gets back the
// hand-out as it does from a dropped proxy.
template <class R>
Shared_Responses::Late_Reply late_object(Client& client) {
  using X = typename R::element_type;
  // Run on an I/O thread of the client, which lives while the task runs.
  return [&client](JSON::Value result) { const auto dropped = make_proxy<X>(client, result); };
}

// What a call of result type R that its thread gives up on leaves for its reply: for an
// object, late_object; a value is dropped. Installed for every call, so that a call made
// while another waits (by a signal handler) never takes the other's.
template <class R>
std::function<Shared_Responses::Late_Reply()> late_reply(Client& client) {
  if constexpr (Shared_Pointer<R>::value)
    return [&client] { return late_object<R>(client); };
  else
    return nullptr;
}

template <class R>
R result(Client& client, JSON::Value&& value) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (Shared_Pointer<R>::value) {
    return make_proxy<typename R::element_type>(client, value);
  } else {
    return wire::take<R>(std::move(value));
  }
}

}  // namespace

// ---- binding ------------------------------------------------------------------------------

// The function bound into one member: two pointers, so std::function keeps it in place
// and binding a proxy allocates nothing per method. The proxy owns the member, so the
// pointer is valid whenever the function runs; the call name is the class's static one.
template <class X>
class Adapter<Mirror<X>>::Visitor {
 public:
  Adapter* proxy;
  std::string const* name;  // the call name of the next visit

  template <class R, class... P>
  void visit(char const*, std::function<R(P...)> Mirror<X>::*member) {
    proxy->*member = Bound<R, P...>{proxy, name++};
  }

 private:
  template <class R, class... P>
  struct Bound {
    Adapter* proxy;
    std::string const* name;

    R operator()(P... args) const {
      Client& client = *proxy->client;
      // Every argument converts (callbacks are exported) before anything is sent.
      JSON::Array params;
      params.push_back(wire::write_id(proxy->Abstract_Adapter::id));
      (params.push_back(argument(client, args)), ...);
      const Call_Interrupt::Late_Reply_Scope late(late_reply<R>(client));
      return result<R>(client, client.call(*name, std::move(params), false));
    }
  };
};

template <class X>
Adapter<Mirror<X>>::Adapter(std::shared_ptr<Client> client, unsigned long id)
    : Abstract_Adapter(std::move(client), id) {
  Mirror<X>::accept_(Visitor{this, call_names<X>()});
  // Named last: a proxy whose construction fails (no memory for its call names or its
  // name) goes unnamed, and its destructor leaves the release to the factory, which holds
  // the cache's mutex that a named proxy's destructor takes.
  Abstract_Adapter::name = Mirror<X>::wire_name_;
}

// Abstract_Adapter releases the remote object and forgets the cache's entry, unless a new
// proxy of the id has taken it meanwhile.
template <class X>
Adapter<Mirror<X>>::~Adapter() = default;

template <class X>
std::shared_ptr<Future> Adapter<Mirror<X>>::connection_future() const {
  return Abstract_Adapter::connection_future();
}

// ---- the Future proxy's waits -------------------------------------------------------------

// Each is one call to its caller, whichever of its slices the loss of the connection ends.

JSON::Value Sliced_Future::get() const {
  return as_one_call(*this, [this] {
    wait_until_ready([this](int ms) { return Mirror<Future>::wait_for(ms); }, slice, [] {});
    return Mirror<Future>::get();
  });
}

Future::Status Sliced_Future::wait_for(int milliseconds) const {
  return as_one_call(*this, [&] {
    return wait_for_in_slices([this](int ms) { return Mirror<Future>::wait_for(ms); },
                              milliseconds, slice, [] {});
  });
}

// ---- proxy factories ----------------------------------------------------------------------

template <class X>
std::shared_ptr<X> make_proxy(Client& client, JSON::Value const& result) {
  if (std::holds_alternative<std::monostate>(result)) {
    if constexpr (std::is_same_v<X, Future>)
      return make_ready_future(result);
    else
      return nullptr;
  }
  const auto id = wire::read_id(result);
  using Proxy = Adapter<Mirror<X>>;
  // Released after the cache's mutex, which a proxy's destructor takes: a proxy whose
  // last holder let go meanwhile, or a new one that could not be filed.
  std::shared_ptr<Abstract_Adapter> live;
  std::shared_ptr<Proxy> made;
  try {
    return client.proxy_cache.locked([&](auto& map) -> std::shared_ptr<X> {
      const auto it = map.find(id);
      if (it != map.end()) {
        live = it->second.lock();
        // The cache is keyed by id alone; one id may come back as another class (an object
        // returned as Object and as PhotonStream), which gets a proxy of its own.
        if (auto same = std::dynamic_pointer_cast<Proxy>(live)) {
          // One more hand-out that its release gives back.
          ++same->received;
          return same;
        }
      }
      made = std::make_shared<Proxy>(client.shared_from_this(), id);
      if (it != map.end())
        it->second = made;
      else
        map.emplace(id, made);
      return made;
    });
  } catch (...) {
    // The host handed the object out for this result: a proxy that could not be made
    // gives that back here, after the cache's mutex (one made but not filed gives it back
    // itself as it goes).
    if (!made) client.release(Mirror<X>::wire_name_, id, 1);
    throw;
  }
}

template <class X>
std::shared_ptr<X> get_proxy(Client::Configuration const& configuration) {
  return std::make_shared<Adapter<Mirror<X>>>(Client::create(configuration), 0);
}

// ---- instances ----------------------------------------------------------------------------

template class Adapter<Mirror<Application>>;
template class Adapter<Mirror<Device>>;
template class Adapter<Mirror<Measurement>>;
template class Adapter<Mirror<Configuration>>;
template class Adapter<Mirror<Stack>>;
template class Adapter<Mirror<PhotonStream>>;
template class Adapter<Mirror<Object>>;
template class Adapter<Mirror<Value>>;
template class Adapter<Mirror<MeasurementGuiLock>>;
template class Adapter<Mirror<Future>>;
template class Adapter<Mirror<Promise>>;

template std::shared_ptr<Device> make_proxy<Device>(Client&, JSON::Value const&);
template std::shared_ptr<Measurement> make_proxy<Measurement>(Client&, JSON::Value const&);
template std::shared_ptr<Configuration> make_proxy<Configuration>(Client&, JSON::Value const&);
template std::shared_ptr<Stack> make_proxy<Stack>(Client&, JSON::Value const&);
template std::shared_ptr<PhotonStream> make_proxy<PhotonStream>(Client&, JSON::Value const&);
template std::shared_ptr<Object> make_proxy<Object>(Client&, JSON::Value const&);
template std::shared_ptr<Value> make_proxy<Value>(Client&, JSON::Value const&);
template std::shared_ptr<MeasurementGuiLock> make_proxy<MeasurementGuiLock>(Client&,
                                                                            JSON::Value const&);
template std::shared_ptr<Future> make_proxy<Future>(Client&, JSON::Value const&);
template std::shared_ptr<Promise> make_proxy<Promise>(Client&, JSON::Value const&);

template std::shared_ptr<Application> get_proxy<Application>(Client::Configuration const&);

}  // namespace Remote

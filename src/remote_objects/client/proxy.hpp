// Client proxies: `Remote::Adapter<Remote::Mirror<X>>` implements the remote interface X
// by one remote call per method, on one connection (`Remote::Client`).
//
// Every method sends "{wire class name}.{method}" with [object id, arguments...] and waits,
// without a time limit, for its reply, which it converts to the method's result (the
// one JSON form per type of the wire codecs). A Future proxy's get() and wait_for(ms) wait
// in remote wait_for calls of one short slice each (Sliced_Future), since the server cuts
// every wait on a future off at its call time limit: get() waits as long as the host
// needs, wait_for(ms) the whole ms. Object results become proxies: the client
// keeps one live proxy per object id, so the same object returned twice while it is held
// is the same proxy (an id that comes back as another class gets a proxy of that class);
// a null object result is an empty pointer, a null Future a ready future whose get()
// gives null. Object arguments must be proxies of the
// same connection (std::invalid_argument before anything is sent); callback arguments are
// exported under their slot ids (callbacks.hpp).
//
// Releasing the last holder of a proxy tells the host to drop the object ("{wire class
// name}.delete" with [id, count]; inside a callback request of the same client the release
// rides on that request's reply instead) and forgets the proxy in the client's cache. The
// count is how often the proxy received the object; the host hands an object out again
// while a release of it may be on its way, so it counts what it handed out and lets the
// object go once every hand-out has been given back. No release waits for a call, and no
// call for a release. Each proxy holds its client: the last proxy's release closes the
// connection.
//
// Failures: a host error is std::runtime_error with the host's message; a reply of the
// wrong kind std::bad_variant_access ("bad variant access"), after the host ran the call;
// "Connection closed." once the connection is closed; Remote::Connection_Ended (a
// Velk::CallableExpired whose text is the connection's failure, the one its error callback
// is told) when it closes while the call waits; a call made inside a callback when no
// other I/O thread of the client is free to read its reply, std::runtime_error "No free
// I/O thread to receive the response." (always so with one I/O thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "VelkIo/json/value.hpp"
#include "remote_objects/client/callbacks.hpp"
#include "remote_objects/interfaces/mirror.hpp"
#include "remote_transport/client.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

template <class M>
class Adapter;

// The waits of the Future proxy. Its bound members are one remote call each, like every
// proxy's, but the server ends a wait on a future at its call time limit (then wait_for
// answers Timeout, get fails). So get() and wait_for(ms) wait in remote wait_for calls of
// at most `slice` each, and get() asks for the value only once it is there: no wait on
// the server lasts longer than a slice, and the caller waits as long as it asked.
class Sliced_Future : public Mirror<Future> {
 public:
  // The client does not know the server's limit. A tenth of a second lies well inside any
  // limit a server is run with (the default is a minute, tests use a few hundred ms), and
  // ten short round trips a second cost a connection next to nothing.
  static constexpr std::chrono::milliseconds slice{100};

  JSON::Value get() const override;
  Status wait_for(int milliseconds) const override;
};

namespace detail {
// What the proxy of X implements X through: Mirror<X>, for Future with sliced waits.
template <class X>
struct Proxy_Mirror {
  using type = Mirror<X>;
};
template <>
struct Proxy_Mirror<Future> {
  using type = Sliced_Future;
};
}  // namespace detail

template <class X>
class Adapter<Mirror<X>> final : public detail::Proxy_Mirror<X>::type, public Abstract_Adapter {
 public:
  // Binds every method of X to its remote call; no remote call is made. Build it with
  // std::make_shared (the proxy must be owned by a std::shared_ptr).
  Adapter(std::shared_ptr<Client> client, unsigned long id);
  ~Adapter() override;

  // Local: ready once the connection is closed; no remote call.
  std::shared_ptr<Future> connection_future() const override;

  // Binds the members of one proxy, one visit per method (Mirror<X>::accept_).
  class Visitor;
};

// Runs `f`, calls over the connection of `object` that its caller sees as one call
// (Client::as_one_call), when `object` is a proxy; otherwise (a host's own object of the
// same interface) just runs it. `object` is an object of one of the remote interfaces, or
// of any other polymorphic class (the test is a dynamic_cast), such as *lyth where `lyth`
// is the application that get_application returned.
template <class T, class F>
decltype(auto) as_one_call(T const& object, F&& f) {
  if (const auto* proxy = dynamic_cast<Abstract_Adapter const*>(&object); proxy && proxy->client)
    return proxy->client->as_one_call(std::forward<F>(f));
  return std::forward<F>(f)();
}

// The proxy of the object a remote call named by `result` (its object id): the live proxy
// of that id and class on `client`, or a new one. JSON null gives an empty pointer, and for
// X = Future a ready future holding null. Anything but null or an unsigned 64-bit integer
// throws std::bad_variant_access.
template <class X>
std::shared_ptr<X> make_proxy(Client& client, JSON::Value const& result);

// Connects (Client::create) and returns the proxy of object 0 of class X.
template <class X>
std::shared_ptr<X> get_proxy(Client::Configuration const& configuration);

extern template class Adapter<Mirror<Application>>;
extern template class Adapter<Mirror<Device>>;
extern template class Adapter<Mirror<Measurement>>;
extern template class Adapter<Mirror<Configuration>>;
extern template class Adapter<Mirror<Stack>>;
extern template class Adapter<Mirror<PhotonStream>>;
extern template class Adapter<Mirror<Object>>;
extern template class Adapter<Mirror<Value>>;
extern template class Adapter<Mirror<MeasurementGuiLock>>;
extern template class Adapter<Mirror<Future>>;
extern template class Adapter<Mirror<Promise>>;

}  // namespace Remote

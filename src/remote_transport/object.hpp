// The bases of remote objects. `Remote::Object` is the root of every named remote
// interface, with its default operations; `Remote::Abstract_Adapter` is the base of every
// client proxy: it ties the proxy to its client and object id and tells the server when
// the proxy is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "remote_transport/future.hpp"

namespace Remote {

class Client;

// The remote API's name for a shared object pointer: every remote object passed to or
// returned from an interface method.
template <class T>
using Shared = std::shared_ptr<T>;

// Whether T is a Shared<Y>, and that Y.
template <class T>
struct Shared_Pointer : std::false_type {};
template <class Y>
struct Shared_Pointer<std::shared_ptr<Y>> : std::true_type {
  using Element = Y;
};

class Object : public IsConvertible {
 public:
  ~Object() override;
  // A ready future whose get() throws "Not a remote object."; proxies answer with the
  // state of their connection instead.
  virtual std::shared_ptr<Future> connection_future() const;
  virtual std::string name() const = 0;
  // No methods.
  virtual std::vector<std::string> methods() const;
  // std::invalid_argument "Object has no method '{method}'.".
  virtual JSON::Value call(std::string const& method,
                           JSON::List_Template<JSON::Value> const& params);
};

class Abstract_Adapter : public std::enable_shared_from_this<Abstract_Adapter> {
 public:
  // `name` stays empty: the derived proxy sets its wire class name as the last step of its
  // construction, before handing it out.
  Abstract_Adapter(std::shared_ptr<Client> client, unsigned long id);
  Abstract_Adapter(const Abstract_Adapter&) = delete;
  Abstract_Adapter& operator=(const Abstract_Adapter&) = delete;

  // Releases the remote object, giving back the `received` times this proxy received it
  // (Client::release: on the reply of a callback request that this thread serves for the
  // same client, else as the notification "{name}.delete" with [id, received]). A proxy of
  // the same object made meanwhile counts its own receipts, so the host keeps the object
  // for it. A proxy whose construction failed before it was named releases nothing and
  // takes no lock: its maker, which may hold the cache's mutex, gives the object back.
  // Never throws and never waits for the server or for another call.
  virtual ~Abstract_Adapter();

  // Not ready while the connection is open; ready (get() gives null) once it is closed and
  // the failure that closed it, if any, has been reported (Client::closed_future): calls
  // made from then on throw "Connection closed.".
  virtual std::shared_ptr<Future> connection_future() const;

  std::shared_ptr<Client> client;
  std::string name;
  unsigned long id;
  // How often this proxy has received its object from the host: once as it was made, and
  // once more each time a reply named the object while it lived. Guarded by the client's
  // proxy_cache mutex.
  std::uint64_t received = 1;
};

}  // namespace Remote

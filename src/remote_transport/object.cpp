#include "remote_transport/object.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"
#include "remote_transport/client.hpp"

namespace Remote {

// ---- Object -----------------------------------------------------------------------------

Object::~Object() = default;

std::shared_ptr<Future> Object::connection_future() const {
  return std::make_shared<Future_Proxy<void>>(
      qb::utility::make_exceptional_future<void, std::runtime_error>(
          std::runtime_error("Not a remote object."))
          .share());
}

std::vector<std::string> Object::methods() const { return {}; }

JSON::Value Object::call(std::string const& method, JSON::List_Template<JSON::Value> const&) {
  throw std::invalid_argument(
      fmt::format("Object has no method '{}'.", Velk::escape_controls(method)));
}

// ---- Abstract_Adapter -------------------------------------------------------------------

Abstract_Adapter::Abstract_Adapter(std::shared_ptr<Client> client, unsigned long id)
    : client(std::move(client)), id(id) {}

Abstract_Adapter::~Abstract_Adapter() {
  // A proxy is named last as it is made: one that never got its name was never handed out
  // and releases nothing here. Its maker gives the object back, and may hold the cache's
  // mutex as it destroys it.
  if (!client || name.empty()) return;
  // In a child made by fork the parent holds the object, and a thread that the child does
  // not have may have held the cache's mutex as it forked: nothing is released there.
  if (client->inherited()) return;
  std::uint64_t count;
  try {
    std::lock_guard lock(client->proxy_cache.mutex);
    // The entry goes unless a new proxy of the id has taken it meanwhile (it counts its
    // own receipts).
    auto& map = client->proxy_cache.map;
    if (const auto it = map.find(id); it != map.end() && it->second.expired()) map.erase(it);
    count = received;
  } catch (...) {
    return;  // the server frees the object with the connection
  }
  client->release(name, id, count);
}

std::shared_ptr<Future> Abstract_Adapter::connection_future() const {
  // In a child made by fork the connection is the parent's, and so is the state of its
  // future: the child's is ready at once, with the error that the child's calls get.
  if (client->inherited())
    return make_exceptional_future(std::make_exception_ptr(Client::inherited_error()));
  return std::make_shared<Future_Proxy<void>>(client->closed_future);
}

}  // namespace Remote

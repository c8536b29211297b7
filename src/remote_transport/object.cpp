#include "remote_transport/object.hpp"

#include <stdexcept>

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
  if (!client) return;
  try {
    auto& record = pending_deletions();
    if (record.active && record.client == client.get())
      record.deletions.emplace_back(name, id);
    else if (client->is_open())
      client->call(name + ".delete", JSON::Array{id}, true);
  } catch (...) {
    // A release that cannot be reported is dropped; the server frees the object with the
    // connection.
  }
}

std::shared_ptr<Future> Abstract_Adapter::connection_future() const {
  return std::make_shared<Future_Proxy<void>>(client->closed_future);
}

}  // namespace Remote

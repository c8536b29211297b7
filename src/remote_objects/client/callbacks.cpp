/*
 * Resolves the slot id heading a host request to a locked callback, and a proxy to its id on one
 * connection.
 */
#include "remote_objects/client/callbacks.hpp"

#include <stdexcept>

namespace Remote::detail {

std::shared_ptr<Velk::Abstract_Function> exported_callback(Client& client,
                                                           JSON::Array const& params) {
  // front() on an empty list is undefined, so a request without a slot id stops here.
  if (params.empty()) wire::refuse();
  // get(): an id the server made up inserts no entry.
  return client.callback_functions.get(wire::read_id(params.front())).lock();
}

void slot_vanished() { throw std::runtime_error("Slot vanished"); }

// Null also arrives from the template overload, when its dynamic_cast finds no Abstract_Adapter,
// and throws like another client's proxy.
unsigned long object_id_on(Client const& client, Abstract_Adapter const* object) {
  if (!object || object->client.get() != &client)
    throw std::invalid_argument("Not a remote object of this connection.");
  return object->id;
}

}  // namespace Remote::detail

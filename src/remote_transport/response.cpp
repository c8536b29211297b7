#include "remote_transport/response.hpp"

#include <stdexcept>

#include "VelkIo/core/function.hpp"
#include "remote_transport/protocol.hpp"

namespace Remote {

Shared_Responses::~Shared_Responses() { clear(true); }

unsigned long Shared_Responses::push(Promise promise) {
  std::lock_guard lock(mutex);
  if (closed) throw std::runtime_error("Connection closed.");
  const unsigned long id = next_id;
  responses.emplace(id, std::move(promise));
  ++next_id;
  return id;
}

Shared_Responses::Promise Shared_Responses::pop(JSON::Value const& id) {
  const auto number = to_id(id);
  if (!number) return nullptr;
  return pop(*number);
}

Shared_Responses::Promise Shared_Responses::pop(unsigned long id) {
  std::lock_guard lock(mutex);
  const auto it = responses.find(id);
  if (it == responses.end()) return nullptr;
  Promise promise = std::move(it->second);
  responses.erase(it);
  return promise;
}

void Shared_Responses::clear(bool closed_state) {
  std::lock_guard lock(mutex);
  closed = closed_state;
  for (auto& [id, promise] : responses)
    promise->set_exception(std::make_exception_ptr(Velk::CallableExpired()));
  responses.clear();
}

}  // namespace Remote

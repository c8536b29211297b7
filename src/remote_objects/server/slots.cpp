#include "remote_objects/server/slots.hpp"

#include "remote_objects/server/server.hpp"

namespace Remote::Server {

std::shared_ptr<Connection> Abstract_Slot::connection() const {
  auto connection = link.lock();
  if (!connection) throw Velk::CallableExpired();
  return connection;
}

namespace detail {

void make_room_for_slot(std::map<unsigned long, std::shared_ptr<Velk::Abstract_Function>>& slots,
                        std::vector<std::shared_ptr<Velk::Abstract_Function>>& dropped) {
  if (slots.size() < max_slots) return;
  // Slots that only the table holds: the host did not keep them, so nobody can tell a new
  // slot of the same id from the old one.
  for (auto it = slots.begin(); it != slots.end();) {
    if (it->second.use_count() <= 1) {
      dropped.push_back(std::move(it->second));
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
  if (slots.size() >= max_slots) throw std::runtime_error("Too many callback slots.");
}

}  // namespace detail

#define LYTH_SERVER_INSTANTIATE_SIGNATURE(R, ARGS)                                         \
  template class Slot<R ARGS>;                                                             \
  template std::shared_ptr<Velk::Function<R ARGS>> Connection::get_slot<R ARGS>(unsigned long);
LYTH_SERVER_SIGNATURES(LYTH_SERVER_INSTANTIATE_SIGNATURE)
#undef LYTH_SERVER_INSTANTIATE_SIGNATURE

}  // namespace Remote::Server

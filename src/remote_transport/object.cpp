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
    client->releases.release(*client, name, id,
                             record.active && record.client == client.get() ? &record.deletions
                                                                            : nullptr);
  } catch (...) {
    // A release that cannot be reported is dropped; the server frees the object with the
    // connection.
  }
}

std::shared_ptr<Future> Abstract_Adapter::connection_future() const {
  return std::make_shared<Future_Proxy<void>>(client->closed_future);
}

// ---- Releases ---------------------------------------------------------------------------

Releases::Class& Releases::class_of(std::string_view name) {
  for (auto& c : classes_)
    if (c.name == name) return c;
  return classes_.emplace_back(name);
}

Releases::Request::Request(Client& client, std::string_view name)
    : client_(client), class_([&]() -> Class& {
        auto& releases = client.releases;
        std::unique_lock lock(releases.mutex_);
        auto& of = releases.class_of(name);
        // A release being sent goes before this request on the stream. (On a closed
        // connection nothing is sent, and a thread whose send has failed may be the one
        // that calls here, from the report of the failure.)
        releases.sent_.wait(lock, [&] { return of.sending == 0 || !client.is_open(); });
        ++of.outstanding;
        return of;
      }()) {}

Releases::Request::~Request() {
  auto& releases = client_.releases;
  std::vector<unsigned long> ids;
  {
    std::lock_guard lock(releases.mutex_);
    if (--class_.outstanding != 0 || class_.held.empty()) return;
    ids.swap(class_.held);
    ++class_.sending;
  }
  releases.send(client_, class_, ids.data(), ids.size());
}

void Releases::release(Client& client, std::string const& name, unsigned long id,
                       std::vector<std::pair<std::string, unsigned long>>* deletions) {
  // A proxy that a reply made for the object after this one was let go, left to go after
  // the cache's mutex (its destructor takes it).
  std::shared_ptr<Abstract_Adapter> live;
  Class* of = nullptr;
  {
    // Under the cache's mutex, as a reply's new proxy is made and revives its object: the
    // release is then either held back before the proxy is made, and cancelled by it, or
    // it finds the proxy and is not made at all.
    std::lock_guard cache(client.proxy_cache.mutex);
    auto& map = client.proxy_cache.map;
    if (const auto it = map.find(id); it != map.end()) {
      live = it->second.lock();
      if (!live)
        map.erase(it);
      else if (live->name == name)
        return;
    }
    if (!deletions && !client.is_open()) return;
    std::lock_guard lock(mutex_);
    auto& c = class_of(name);
    if (c.outstanding != 0) {
      c.held.push_back(id);
      return;
    }
    if (deletions) {
      deletions->emplace_back(name, id);
      return;
    }
    ++c.sending;
    of = &c;
  }
  send(client, *of, &id, 1);
}

void Releases::revive(Client& client, std::string_view name, unsigned long id) {
  {
    std::lock_guard lock(mutex_);
    for (auto& c : classes_)
      if (c.name == name) {
        if (!c.held.empty()) std::erase(c.held, id);
        break;
      }
  }
  // A release that this thread collected for the reply of the callback it serves has not
  // reached the host, which has just handed the object out again: it goes with the reply.
  // (Another thread's collected releases are out of reach: the host applies them after it
  // has read that reply, and a request of this thread read before then finds the object
  // there.)
  auto& record = pending_deletions();
  if (record.active && record.client == &client)
    std::erase_if(record.deletions,
                  [&](const auto& deletion) { return deletion.second == id && deletion.first == name; });
}

void Releases::send(Client& client, Class& of, const unsigned long* ids,
                    std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) client.send_release(of.name, ids[i]);
  {
    std::lock_guard lock(mutex_);
    --of.sending;
  }
  sent_.notify_all();
}

}  // namespace Remote

#include "remote_transport/object.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"
#include "remote_transport/client.hpp"
#include "remote_transport/interrupt.hpp"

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

namespace {

// The Releases::Requests that live on this thread, of any client.
thread_local unsigned live_requests = 0;

}  // namespace

Releases::Request::Request(Client& client, std::string_view name) : client_(&client) {
  auto& releases = client.releases;
  // Lets an interrupt of this thread's calls (Call_Interrupt) end the wait too. Made, and
  // gone, only without the mutex, which the interrupt takes under the token's own: the
  // lock is declared after it, so it is let go first.
  std::optional<Call_Interrupt::Condition_Watch> watch;
  std::unique_lock lock(releases.mutex_);
  auto& of = releases.class_of(name);
  // Whether this thread has a step of its own to take before the class's requests can end:
  // held back until they do, its request would wait for itself. It keeps a request of its
  // own (the call it makes now runs inside that call's wait: a signal handler that an
  // interrupt runs), it is an I/O thread of the client (it may be the one to read their
  // replies), or it serves a callback request of the client (the host may need its answer
  // to answer them). Asked only when the class's requests wait.
  std::optional<bool> own_step;
  const auto has_own_step = [&] {
    if (!own_step) {
      const auto& record = pending_deletions();
      own_step = live_requests != 0 || detail::is_io_thread_of(&client) ||
                 (record.active && record.client == &client);
    }
    return *own_step;
  };
  // A release being sent goes before this request on the stream, and so do the releases
  // that the class's requests wait for. (On a closed connection nothing is sent, and a
  // thread whose send has failed may be the one that calls here, from the report of the
  // failure.)
  const auto may_go = [&] {
    return !client.is_open() || (of.sending == 0 && (!of.closed || has_own_step()));
  };
  while (!may_go()) {
    if (!watch) {
      lock.unlock();
      watch.emplace(releases.sent_, releases.mutex_);
      lock.lock();
      continue;
    }
    ++releases.waiting_;
    releases.sent_.wait(lock, [&] { return may_go() || watch->interrupted(); });
    --releases.waiting_;
    if (may_go()) break;
    // Interrupted: the decision runs without the mutex (it may call the host itself). Given
    // up on, the request was never sent.
    lock.unlock();
    if (watch->abandons()) throw Call_Abandoned();
    lock.lock();
  }
  ++of.current;
  class_ = &of;
  generation_ = of.generation;
  ++live_requests;
}

Releases::Request::Request(Request&& other) noexcept
    : client_(other.client_),
      class_(std::exchange(other.class_, nullptr)),
      generation_(other.generation_) {}

Releases::Request& Releases::Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    end();
    client_ = other.client_;
    class_ = std::exchange(other.class_, nullptr);
    generation_ = other.generation_;
  }
  return *this;
}

void Releases::Request::end() noexcept {
  if (!class_) return;
  auto& releases = client_->releases;
  auto& of = *std::exchange(class_, nullptr);
  --live_requests;
  std::vector<unsigned long> batch;
  {
    std::lock_guard lock(releases.mutex_);
    --(generation_ == of.generation ? of.current : of.old);
    if (!settle(of, batch)) return;
  }
  releases.send(*client_, of, batch.data(), batch.size());
}

bool Releases::settle(Class& of, std::vector<unsigned long>& batch) {
  // While the old requests last, new ones go unless as many releases as max_held wait.
  if (of.held.empty() || of.old != 0) return false;
  if (of.current != 0) {
    // The requests sent before the releases and still outstanding end, and no new one
    // comes before the releases.
    of.closed = true;
    return false;
  }
  batch.swap(of.held);
  // Requests wait until the batch is on its way (sending).
  of.closed = false;
  ++of.sending;
  return true;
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
    if (c.old + c.current != 0) {
      if (c.held.empty()) {
        // The requests outstanding now are the old ones, which the releases held from
        // now on wait for first.
        c.old += c.current;
        c.current = 0;
        ++c.generation;
      }
      c.held.push_back(id);
      // Enough wait: the batch stops growing (what goes on meanwhile is the requests
      // outstanding, and those of callbacks).
      if (c.held.size() >= max_held) c.closed = true;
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
  bool reopened = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : classes_)
      if (c.name == name) {
        if (!c.held.empty()) {
          std::erase(c.held, id);
          // Nothing waits to be sent: the requests that waited for it go.
          if (c.held.empty() && c.closed) {
            c.closed = false;
            reopened = true;
          }
        }
        break;
      }
  }
  if (reopened) sent_.notify_all();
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

void Releases::closed() {
  // Under the mutex, so that a request that has just found the connection open is asleep
  // by now and wakes.
  { std::lock_guard lock(mutex_); }
  sent_.notify_all();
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

#include "remote_transport/connection.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "remote_transport/protocol.hpp"
#include "remote_transport/server.hpp"

namespace Remote::Server {

namespace {

// The deletions that the last callback answer on this thread carried, kept until
// handle_deletions applies them on the same thread.
std::unique_ptr<JSON::Array>& saved_deletions() {
  thread_local std::unique_ptr<JSON::Array> list;
  return list;
}

// A time-out beyond a century is no limit (the clock could not reach its end).
std::chrono::milliseconds wait_limit(std::int64_t milliseconds) {
  constexpr std::int64_t century = std::int64_t(100) * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(milliseconds > 0 && milliseconds <= century ? milliseconds : 0);
}

// The peer of a connected socket; nothing for one that has none.
std::optional<std::pair<boost::asio::ip::address, unsigned short>> remote_endpoint_of(
    const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  return std::make_pair(peer.address(), peer.port());
}

}  // namespace

// ---- adapters ---------------------------------------------------------------------------

Connection::Abstract_Adapter::~Abstract_Adapter() = default;

namespace {

using Clock = std::chrono::steady_clock;

// A wait is looked at first at once, then after these periods: the first, and twice the
// one before up to the last. A future that becomes ready soon is answered soon, and one
// that takes long costs ten looks a second. Looks at the last period fall on the ticks of
// one clock of that period, for every wait of every connection: many waits then cost
// the server one wake-up per tick, not one each.
constexpr std::chrono::milliseconds first_look_period{1};
constexpr std::chrono::milliseconds last_look_period{100};
// How often a connection probes a peer that nothing else shows to be there while it waits.
constexpr std::chrono::milliseconds probe_period{500};

std::optional<Clock::time_point> deadline_of(const Wait& wait, Clock::time_point now) {
  if (!wait.limit) return std::nullopt;
  return now + std::max(*wait.limit, std::chrono::milliseconds(0));
}

// When a wait looked at `now` is looked at next: after `period` (at the last period, at the
// first tick at least half a period away), or at the end of its time if that comes first.
// (A look at the end that did not answer is repeated after `period`.)
Clock::time_point next_look(Clock::time_point now, std::chrono::milliseconds period,
                            const std::optional<Clock::time_point>& deadline) {
  auto next = now + period;
  if (period >= last_look_period) {
    const auto tick = std::chrono::duration_cast<Clock::duration>(last_look_period);
    const auto earliest = (now + period / 2).time_since_epoch();
    next = Clock::time_point((earliest + tick - Clock::duration(1)) / tick * tick);
  }
  return deadline && *deadline > now ? std::min(next, *deadline) : next;
}

// One look at a wait: the reply body once it answers (its result, or its failure), else
// nothing.
std::optional<JSON::Object> look_once(const Wait& wait, bool due) {
  try {
    std::optional<JSON::Value> result = wait.look(due);
    if (!result) return std::nullopt;
    JSON::Object body;
    body.emplace("result", std::move(*result));
    return body;
  } catch (const std::exception& e) {
    return internal_error_body(e.what());
  } catch (...) {
    return internal_error_body("unknown exception");
  }
}

// The reply body of a wait, waited for on the calling thread.
JSON::Object wait_here(const Wait& wait) {
  const auto deadline = deadline_of(wait, Clock::now());
  for (auto period = first_look_period;; period = std::min(2 * period, last_look_period)) {
    const auto now = Clock::now();
    if (auto body = look_once(wait, deadline && now >= *deadline)) return std::move(*body);
    std::this_thread::sleep_until(next_look(now, period, deadline));
  }
}

}  // namespace

JSON::Object Connection::Abstract_Adapter::call(std::string const& method,
                                                JSON::Value const& params) {
  std::optional<Wait> wait;
  JSON::Object body = call(method, params, wait);
  return wait ? wait_here(*wait) : body;
}

JSON::Object Connection::Abstract_Adapter::call(std::string const& method,
                                                JSON::Value const& params,
                                                std::optional<Wait>& wait) {
  const auto [first, last] = methods.equal_range(method);
  if (first == last) return method_not_found_body(fmt::format("{}.{}", name(), method));
  for (auto it = first; it != last; ++it) {
    try {
      JSON::Object body;
      body.emplace("result", it->second(params));
      return body;
    } catch (detail::Waiting& waiting) {
      wait = std::move(waiting.wait);
      return {};
    } catch (const std::bad_variant_access&) {
      // Not this overload: the parameters do not fit it, the next one may take them.
    } catch (const std::exception& e) {
      return internal_error_body(e.what());
    } catch (...) {
      return internal_error_body("unknown exception");
    }
  }
  return invalid_params_body(params);
}

// ---- life -------------------------------------------------------------------------------

Connection::Connection(Abstract_Instance& owner, boost::asio::ip::tcp::socket socket)
    : detail::Connection_Context{owner.current_context()},
      Peer(std::move(socket), owner.configuration_.limits, owner.current_budget()),
      converter(Self(*this)),
      owner(owner),
      logger_(owner.configuration_.logger),
      timeout_(wait_limit(owner.configuration_.timeout)),
      max_waits_(std::max<std::size_t>(owner.configuration_.limits.max_waiting_requests, 1)),
      waits_timer_(this->socket.get_executor()),
      peer_(remote_endpoint_of(this->socket)) {
  // A client that vanishes without closing (a crashed machine, a cut cable) is found out.
  boost::system::error_code ignored;
  this->socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
}

Connection::~Connection() {
  try {
    close();
  } catch (...) {
  }
}

void Connection::on_close() {
  end_waits();
  {
    Adapter_Table dropped;
    {
      std::lock_guard lock(adapters_mutex);
      dropped.swap(adapters);
    }
    // The objects go here, with no lock held: their destructors may use the connection.
  }
  // Its place is free once it has let go of what its client held (however it closed).
  if (auto self = weak_from_this().lock()) owner.remove(std::move(self));
}

void Connection::failed(const std::string&) {
  if (auto self = weak_from_this().lock()) owner.remove(std::move(self));
}

void Connection::task_failed(const std::string& text) { fail(text); }

// ---- logging ----------------------------------------------------------------------------

void Connection::received(const JSON::Value& message) {
  if (!logger_) return;
  try {
    logger_(this, message, true);
  } catch (const std::exception&) {
    throw;  // closes the connection, as malformed input does
  } catch (...) {
    throw std::runtime_error("The logger failed with an unknown exception.");
  }
}

void Connection::sending(const JSON::Object& message) {
  if (!logger_ || !is_open()) return;
  // Closing makes the write that follows a no-op; a caller waiting for an answer to this
  // message is woken by the close.
  try {
    logger_(this, JSON::Value(message), false);
  } catch (const std::exception& e) {
    fail_later(e.what());
  } catch (...) {
    fail_later("The logger failed with an unknown exception.");
  }
}

// ---- requests from the client -----------------------------------------------------------

std::optional<JSON::Object> Connection::execute(const std::string& method,
                                                const JSON::Value& params, const JSON::Value* id) {
  const auto dot = method.find('.');
  const std::string class_name = dot == std::string::npos ? method : method.substr(0, dot);
  const auto adapter = find_adapter(class_name);
  if (!adapter) return method_not_found_body(method);
  std::optional<Wait> wait;
  auto body =
      adapter->call(dot == std::string::npos ? method : method.substr(dot + 1), params, wait);
  if (!wait) return body;
  return start_wait(adapter, std::move(*wait), id);
}

// ---- requests that wait -----------------------------------------------------------------

struct Connection::Waiting_Request {
  Waiting_Request(Connection& connection, std::shared_ptr<Abstract_Adapter> adapter,
                  JSON::Value id, Wait wait, std::optional<Clock::time_point> deadline,
                  Clock::time_point now)
      : hold(connection),
        adapter(std::move(adapter)),
        id(std::move(id)),
        wait(std::move(wait)),
        deadline(deadline),
        next(next_look(now, first_look_period, deadline)) {}

  // Until it is answered (or dropped), the connection counts the request as unanswered.
  Request_Hold hold;
  // The look refers to its adapter, which closing the connection drops: the request keeps
  // it, and goes in the reverse order of these members.
  std::shared_ptr<Abstract_Adapter> adapter;
  JSON::Value id;
  Wait wait;
  std::optional<Clock::time_point> deadline;
  Clock::time_point next;  // of the next look
  std::chrono::milliseconds period = first_look_period;
  std::uint64_t order = 0;  // of arrival: of two looks due at once, the older goes first
};

namespace {

// The heap's order: the first look due at its front.
template <class Request>
bool looks_later(const std::unique_ptr<Request>& a, const std::unique_ptr<Request>& b) {
  return a->next != b->next ? a->next > b->next : a->order > b->order;
}

}  // namespace

std::optional<JSON::Object> Connection::start_wait(std::shared_ptr<Abstract_Adapter> adapter,
                                                   Wait wait, const JSON::Value* id) {
  const auto now = Clock::now();
  const auto deadline = deadline_of(wait, now);
  // The first look, as any request runs: a wait that needs no waiting (on a future that is
  // ready, or for no time) is answered at once.
  if (auto body = look_once(wait, deadline && now >= *deadline)) return body;
  if (!id) return std::nullopt;  // a notification: nobody waits for its answer
  auto request = std::make_unique<Waiting_Request>(*this, std::move(adapter), *id,
                                                   std::move(wait), deadline, now);
  std::lock_guard lock(waits_mutex_);  // released before a request that is not kept goes
  request->order = waits_made_++;
  if (!keep_waiting(request)) return std::nullopt;
  ++waits_held_;
  hold_for_waits();
  arm_waits();
  return std::nullopt;
}

bool Connection::keep_waiting(std::unique_ptr<Waiting_Request>& request) {
  if (waits_closed_) {
    drop_wait(request);
    return false;
  }
  waits_.push_back(std::move(request));
  std::push_heap(waits_.begin(), waits_.end(), looks_later<Waiting_Request>);
  return true;
}

void Connection::arm_waits() {
  if (waits_closed_ || waits_.empty()) return;
  const auto when = waits_.front()->next;
  if (timer_due_ && *timer_due_ <= when) return;  // it goes off in time
  timer_due_.reset();
  waits_timer_.expires_at(when);  // a later wait that was armed ends aborted
  waits_timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](
                              const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->look_at_waits(generation, static_cast<bool>(error));
  });
  timer_due_ = when;
}

void Connection::hold_for_waits() {
  // Reading pauses while the connection holds the most waits it may, as it does while its
  // replies pile up: a client that sends waits faster than they end is held off.
  const bool hold = waits_held_ >= max_waits_;
  if (hold == held_for_waits_) return;
  held_for_waits_ = hold;
  hold_reading(hold);
}

void Connection::look_at_waits(std::uint64_t generation, bool aborted) {
  const auto now = Clock::now();
  Waiting_List due;
  {
    std::lock_guard lock(waits_mutex_);
    if (generation == timer_generation_) timer_due_.reset();
    if (waits_closed_) return;
    while (!aborted && !waits_.empty() && waits_.front()->next <= now) {
      std::pop_heap(waits_.begin(), waits_.end(), looks_later<Waiting_Request>);
      due.push_back(std::move(waits_.back()));
      waits_.pop_back();
    }
  }
  // The looks run host code (a future's wait_for and get): no lock is held.
  Waiting_List waiting;
  std::vector<std::pair<std::unique_ptr<Waiting_Request>, JSON::Object>> answered;
  bool broken = false;
  for (auto& request : due) {
    if (broken) break;
    try {
      const bool is_due = request->deadline && now >= *request->deadline;
      if (auto body = look_once(request->wait, is_due)) {
        answered.emplace_back(std::move(request), std::move(*body));
      } else {
        request->period = std::min(2 * request->period, last_look_period);
        request->next = next_look(now, request->period, request->deadline);
        waiting.push_back(std::move(request));
      }
    } catch (...) {
      // No memory for the body of its failure: the request cannot be answered.
      broken = true;
      fail_by_exception();
    }
  }
  // A peer whose stream has ended, or is not read, is probed while it has waits.
  bool probing = false;
  try {
    std::lock_guard lock(waits_mutex_);
    if (!waits_closed_) {
      std::size_t kept = 0;
      for (auto& request : waiting)
        if (keep_waiting(request)) ++kept;
      waits_held_ -= due.size() - kept;
      hold_for_waits();
      arm_waits();
      probing = waits_held_ != 0 && now >= next_probe_;
    } else {
      for (auto& request : waiting) drop_wait(request);
    }
  } catch (...) {
    fail_by_exception();  // the waits could not be looked at again
  }
  // A request whose reply was not sent while the connection was open is one that the close
  // dropped, unanswered (a connection once closed stays closed: one still open after the
  // send had it sent).
  Waiting_List unsent;
  for (auto& [request, body] : answered) {
    if (is_open()) {
      try {
        body.emplace("id", std::move(request->id));
        send_reply(std::move(body));
      } catch (...) {
        fail_by_exception();
      }
    }
    if (is_open()) {
      request.reset();  // its hold goes once its reply is sent
      continue;
    }
    try {
      unsent.push_back(std::move(request));
    } catch (...) {
      // No memory to leave it for a stop: it goes here.
    }
  }
  if (!unsent.empty()) {
    std::lock_guard lock(waits_mutex_);
    for (auto& request : unsent) drop_wait(request);
  }
  if (probing && probe()) {
    std::lock_guard lock(waits_mutex_);
    next_probe_ = now + probe_period;
  }
}

void Connection::end_waits() noexcept {
  Waiting_List dropped;  // unanswered, with their holds, adapters and futures, after the lock
  std::lock_guard lock(waits_mutex_);
  waits_closed_ = true;
  dropped.swap(waits_);
  timer_due_.reset();
  try {
    waits_timer_.cancel();
  } catch (...) {
    // Its completion finds the waits closed.
  }
}

void Connection::drop_wait(std::unique_ptr<Waiting_Request>& request) {
  if (!waits_left_to_stop_) return;  // it goes with its holder, after the lock
  try {
    left_for_stop_.push_back(std::move(request));
  } catch (...) {
    // No memory to leave it: it goes on this thread.
  }
}

void Connection::leave_waits_to_stop() noexcept {
  std::lock_guard lock(waits_mutex_);
  waits_left_to_stop_ = true;
}

void Connection::release_waits_left() noexcept {
  Waiting_List released;  // after the lock
  std::lock_guard lock(waits_mutex_);
  released.swap(left_for_stop_);
}

std::shared_ptr<Connection::Abstract_Adapter> Connection::find_adapter(std::string const& name) {
  std::lock_guard lock(adapters_mutex);
  const auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second;
}

void Connection::erase_slot(unsigned long id) {
  std::shared_ptr<Velk::Abstract_Function> slot;  // released after the lock
  std::lock_guard lock(slots_mutex);
  const auto it = slots.find(id);
  if (it == slots.end()) return;
  slot = std::move(it->second);
  slots.erase(it);
}

std::optional<std::pair<boost::asio::ip::address, unsigned short>> Connection::info() const {
  try {
    std::lock_guard lock(socket_mutex);
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return std::make_pair(peer.address(), peer.port());
  } catch (...) {
    return std::nullopt;
  }
}

// ---- callbacks to the client ------------------------------------------------------------

JSON::Value Connection::process_call(JSON::List_Template<JSON::Value> params, bool notification) {
  saved_deletions().reset();
  if (notification) {
    notify("call", std::move(params));
    return JSON::Value();
  }
  // "Connection closed."; while a failure is reported, that failure once the report is over.
  if (!is_open()) responses.throw_closed();
  // On an I/O thread of the server the answer needs another one to read it: refused when
  // every other one already waits in such a call, which would wait for ever.
  std::optional<Remote::detail::Waiting_Call> waiting;
  if (Abstract_Instance::is_io_thread_of(&owner))
    waiting.emplace(owner.waiting_calls_, owner.thread_count_.load());

  JSON::Value answer = request("call", std::move(params), timeout_);
  const auto failure = reply_failure(answer);
  if (auto* map = std::get_if<JSON::Object>(&answer)) {
    const auto deletions = map->find("deletions");
    if (deletions != map->end())
      if (auto* list = std::get_if<JSON::Array>(&deletions->second))
        saved_deletions() = std::make_unique<JSON::Array>(std::move(*list));
  }
  if (failure) {
    handle_deletions();
    throw std::runtime_error(*failure);
  }
  return std::move(std::get<JSON::Object>(answer).find("result")->second);
}

void Connection::handle_deletions() {
  // Taken off the thread first: a deletion that calls back here finds nothing to apply
  // again, only what its own answer brought.
  const std::unique_ptr<JSON::Array> list = std::move(saved_deletions());
  if (!list) return;
  for (const auto& entry : *list) {
    const auto* pair = std::get_if<JSON::Array>(&entry);
    if (!pair || pair->size() != 2) throw std::bad_variant_access();
    const auto* name = std::get_if<std::string>(&pair->front());
    const auto id = to_id(pair->back());
    if (!name || !id) throw std::bad_variant_access();
    if (const auto adapter = find_adapter(*name)) adapter->delete_object(*id);
  }
}

}  // namespace Remote::Server

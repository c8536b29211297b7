#include "remote_transport/connection.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "remote_transport/protocol.hpp"
#include "remote_transport/server.hpp"

namespace Remote::Server {

std::optional<std::uint64_t> release_count(const JSON::Value& value) noexcept {
  const auto count = to_id(value);
  if (!count || *count == 0) return std::nullopt;
  return *count;
}

namespace {

// The deletions that the last callback answer on this thread carried, with their counts
// when the answer had them for every entry, kept until handle_deletions applies them on
// the same thread.
struct Saved_Deletions {
  JSON::Array list;
  JSON::Array counts;  // empty: none counted
};
std::unique_ptr<Saved_Deletions>& saved_deletions() {
  thread_local std::unique_ptr<Saved_Deletions> saved;
  return saved;
}

// The objects that the request running on this thread took as it was read.
thread_local const Connection::Abstract_Adapter::Pins* running_pins = nullptr;

// Makes `pins` those of the request running on this thread while it lives.
class Running_Pins {
 public:
  explicit Running_Pins(const Connection::Abstract_Adapter::Pins& pins) noexcept
      : outer_(running_pins) {
    running_pins = &pins;
  }
  Running_Pins(const Running_Pins&) = delete;
  Running_Pins& operator=(const Running_Pins&) = delete;
  ~Running_Pins() { running_pins = outer_; }

 private:
  const Connection::Abstract_Adapter::Pins* const outer_;
};

// A time-out beyond a century is no limit (the clock could not reach its end).
std::chrono::milliseconds wait_limit(std::int64_t milliseconds) {
  constexpr std::int64_t century = std::int64_t(100) * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(milliseconds > 0 && milliseconds <= century ? milliseconds : 0);
}

// The plain executor of the I/O context that runs a socket (an accepted socket's always is).
boost::asio::io_context::executor_type io_executor_of(boost::asio::ip::tcp::socket& socket) {
  // The target lies inside the executor object: keep that alive while it is copied.
  const auto any = socket.get_executor();
  const auto* executor = any.target<boost::asio::io_context::executor_type>();
  if (!executor) throw std::invalid_argument("A connection's socket runs on an I/O context.");
  return *executor;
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
    Remote::detail::leave_if_forked_here(1);  // a child made in the host's code, as it throws
    return internal_error_body(e.what());
  } catch (...) {
    Remote::detail::leave_if_forked_here(1);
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
      // Not this overload: the parameters do not fit it, the next one may take them. A
      // child made by fork in the host's code ends as that code throws, as for any other
      // exception: its reply would be the parent's.
      Remote::detail::leave_if_forked_here(1);
    } catch (const std::exception& e) {
      Remote::detail::leave_if_forked_here(1);
      return internal_error_body(e.what());
    } catch (...) {
      Remote::detail::leave_if_forked_here(1);
      return internal_error_body("unknown exception");
    }
  }
  return invalid_params_body(params);
}

// ---- life -------------------------------------------------------------------------------

Connection::Connection(Abstract_Instance& owner, boost::asio::ip::tcp::socket socket)
    : detail::Connection_Context(owner.current_context()),
      Peer(std::move(socket), owner.configuration_->limits, owner.current_budget(),
           owner.current_lingering()),
      converter(Self(*this)),
      owner(owner),
      logger_(owner.configuration_->logger),
      timeout_(wait_limit(owner.configuration_->timeout)),
      waits_strand_(io_executor_of(this->socket)),
      waits_timer_(this->socket.get_executor()),
      peer_(remote_endpoint_of(this->socket)) {
  // A client that vanishes without closing (a crashed machine, a cut cable) is found out.
  boost::system::error_code ignored;
  this->socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
}

void Connection::on_close() {
  {
    Adapter_Table dropped;
    {
      std::lock_guard lock(adapters_mutex);
      dropped.swap(adapters);
    }
    // Requests that have not run let go of their objects now, not when their tasks go.
    decltype(pins_) unpinned;
    {
      std::lock_guard lock(pins_mutex_);
      pins_closed_ = true;
      unpinned.swap(pins_);
    }
    if (leaves_to_stop()) {
      std::vector<std::shared_ptr<void>> objects;
      try {
        std::size_t count = dropped.size();
        for (const auto& [params, pins] : unpinned) count += pins.size();
        objects.reserve(count);
        for (auto& [name, adapter] : dropped) objects.push_back(std::move(adapter));
        for (auto& [params, pins] : unpinned)
          for (auto& pin : pins) objects.push_back(std::move(pin.object));
      } catch (...) {
        // No memory to leave them: they go here.
      }
      leave_for_stop(objects);
    }
    // The objects go here, with no lock held: their destructors may use the connection.
  }
  // Then the waits, on their strand, after which the connection leaves the owner's set.
  end_waits();
}

void Connection::leave_owner() noexcept {
  // A stop took it out of the set already; the server may even be gone (the last reference
  // to it went with what the connection let go of, on an I/O thread).
  if (left_to_stop_.load()) return;
  // Its place is free once it has let go of what its client held, however it closed.
  try {
    if (auto self = weak_from_this().lock()) owner.remove(std::move(self));
  } catch (...) {
  }
}

void Connection::failed(const std::string&) {
  // The close has done what a failure needs: the connection leaves the owner's set once it
  // has let go of its waits (close_waits).
}

void Connection::task_failed(const std::string& text) { fail(text); }

// ---- logging ----------------------------------------------------------------------------

void Connection::received(const JSON::Value& message) {
  if (logger_) {
    try {
      logger_(this, message, true);
    } catch (const std::exception&) {
      throw;  // closes the connection, as malformed input does
    } catch (...) {
      throw std::runtime_error("The logger failed with an unknown exception.");
    }
  }
  pin_objects(message);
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
  // The objects it took as it was read, found there by its call; let go as it ends, with
  // its adapter (a call that waits keeps what it took).
  Abstract_Adapter::Pins pins = unpin(params);
  std::shared_ptr<Abstract_Adapter> adapter;
  struct Letting_Go {
    Connection& connection;
    Abstract_Adapter::Pins& pins;
    std::shared_ptr<Abstract_Adapter>& adapter;
    ~Letting_Go() { connection.let_go(pins, adapter); }
  } letting_go{*this, pins, adapter};
  const Running_Pins running(pins);
  const auto dot = method.find('.');
  const std::string class_name = dot == std::string::npos ? method : method.substr(0, dot);
  adapter = find_adapter(class_name);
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
      : counted(connection),
        hold(connection),
        adapter(std::move(adapter)),
        id(std::move(id)),
        wait(std::move(wait)),
        deadline(deadline),
        next(next_look(now, first_look_period, deadline)) {}

  // Counted against the connection's limit of waits until it has gone with all it holds.
  Counted_Wait counted;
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
  // The next older one while it is in a list: among the arrivals, or among those left to a
  // stop (which takes them over without allocating, also when memory has run out).
  Waiting_Request* next_listed = nullptr;
};

namespace {

// The heap's order: the first look due at its front.
template <class Request>
bool looks_later(const std::unique_ptr<Request>& a, const std::unique_ptr<Request>& b) {
  return a->next != b->next ? a->next > b->next : a->order > b->order;
}

// Takes every request of a list (newest first) into ownership, oldest first, and hands each
// to `use`, which must not throw; those that `use` leaves go at once.
template <class Request, class Use>
void take_list(Request* newest, Use&& use) noexcept {
  Request* oldest = nullptr;
  while (newest) {
    Request* next = std::exchange(newest->next_listed, oldest);
    oldest = std::exchange(newest, next);
  }
  while (oldest) {
    std::unique_ptr<Request> request(oldest);
    oldest = std::exchange(request->next_listed, nullptr);
    use(request);
  }
}

}  // namespace

Connection::~Connection() {
  try {
    close();
  } catch (...) {
  }
  // Waits that arrived after the close, for a strand that never took them in, and those
  // left to a stop that never released them.
  take_list(arrivals_.exchange(nullptr, std::memory_order_acquire),
            [](std::unique_ptr<Waiting_Request>&) {});
  take_list(std::exchange(left_waits_, nullptr), [](std::unique_ptr<Waiting_Request>&) {});
}

std::optional<JSON::Object> Connection::start_wait(std::shared_ptr<Abstract_Adapter> adapter,
                                                   Wait wait, const JSON::Value* id) {
  const auto now = Clock::now();
  const auto deadline = deadline_of(wait, now);
  // The first look, as any request runs: a wait that needs no waiting (on a future that is
  // ready, or for no time) is answered at once.
  if (auto body = look_once(wait, deadline && now >= *deadline)) return body;
  if (!id) return std::nullopt;  // a notification: nobody waits for its answer
  arrive(std::make_unique<Waiting_Request>(*this, std::move(adapter), *id, std::move(wait),
                                           deadline, now));
  return std::nullopt;
}

void Connection::arrive(std::unique_ptr<Waiting_Request> request) {
  Waiting_Request* const arrived = request.release();
  Waiting_Request* newest = arrivals_.load(std::memory_order_relaxed);
  do {
    arrived->next_listed = newest;
  } while (!arrivals_.compare_exchange_weak(newest, arrived, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
  // The waits have ended meanwhile: close_waits took the arrivals before this one came, or
  // sees it now and takes it (one of the two does). It goes here, while its request holds
  // the connection, not with the connection's end (after it left the owner's set, with
  // nothing there to call).
  if (waits_ended_.load(std::memory_order_seq_cst)) {
    take_list(arrivals_.exchange(nullptr, std::memory_order_seq_cst),
              [this](std::unique_ptr<Waiting_Request>& request) { let_go(request); });
    return;
  }
  // The first to arrive calls the strand; it takes whatever arrived until it runs.
  if (newest) return;
  try {
    boost::asio::post(*waits_strand_,
                      guarded(weak_from_this(), [](Connection& self) { self.take_arrivals(); }));
  } catch (...) {
    // No memory to call the strand: the waits that arrived meanwhile would wait for ever.
    // They go unanswered (left to a stop under way), and the connection fails.
    take_list(arrivals_.exchange(nullptr, std::memory_order_acquire),
              [this](std::unique_ptr<Waiting_Request>& request) { let_go(request); });
    fail_by_exception();
  }
}

void Connection::take_arrivals() {
  // A wait that cannot be kept (no memory) would never be answered: the connection fails,
  // and that wait and those after it go unanswered, as closing ends the others; let go of,
  // they go to a stop under way like any other.
  std::exception_ptr failure;
  take_list(arrivals_.exchange(nullptr, std::memory_order_acquire),
            [&](std::unique_ptr<Waiting_Request>& request) {
              request->order = waits_made_++;
              if (!failure) {
                try {
                  keep_waiting(request);
                  return;
                } catch (...) {
                  failure = std::current_exception();
                }
              }
              let_go(request);
            });
  try {
    if (failure) std::rethrow_exception(failure);
    arm_waits();
  } catch (...) {
    fail_by_exception();  // a wait could not be kept, or looked at: it would never be answered
  }
}

void Connection::keep_waiting(std::unique_ptr<Waiting_Request>& request) {
  if (waits_ended_.load()) {
    let_go(request);
    return;
  }
  waits_.push_back(std::move(request));  // when it throws, `request` still holds it
  // Closed: kept, no longer looked at, until close_waits ends it after the close's report.
  if (!is_open()) return;
  std::push_heap(waits_.begin(), waits_.end(), looks_later<Waiting_Request>);
  ++waits_held_;
}

void Connection::arm_waits() {
  if (!is_open() || waits_.empty()) return;
  const auto when = waits_.front()->next;
  if (timer_armed_ && waits_timer_->expiry() <= when) return;  // it goes off in time
  // A wait pending for a later expiry ends aborted.
  waits_timer_->expires_at(when);
  timer_armed_ = false;
  waits_timer_->async_wait(boost::asio::bind_executor(
      *waits_strand_,
      guarded(weak_from_this(), [](Connection& self, const boost::system::error_code& error) {
        self.look_at_waits(error);
      })));
  timer_armed_ = true;
}

void Connection::look_at_waits(const boost::system::error_code& error) {
  // Aborted: the timer was set again (for an earlier look), or the waits ended.
  if (error == boost::asio::error::operation_aborted) return;
  const auto now = Clock::now();
  // A completion that had gone off already as the timer was set again finds it set for
  // later: that setting stays armed.
  timer_armed_ = waits_timer_->expiry() > now;
  if (!is_open()) return;  // close_waits drops them
  // The due waits go to the back of the heap's storage, the first due last: nothing is
  // allocated, so the heap cannot be left half taken.
  auto heap_end = waits_.end();
  while (heap_end != waits_.begin() && waits_.front()->next <= now) {
    std::pop_heap(waits_.begin(), heap_end, looks_later<Waiting_Request>);
    --heap_end;
  }
  const auto first_due = static_cast<std::size_t>(heap_end - waits_.begin());
  // The looks run host code (a future's wait_for and get) here, on the strand.
  std::size_t answered = 0;
  try {
    for (auto i = waits_.size(); i-- > first_due;) {
      // Closed meanwhile: the rest are kept, no longer looked at, for close_waits.
      if (!is_open()) break;
      auto& request = waits_[i];
      const bool is_due = request->deadline && now >= *request->deadline;
      auto body = look_once(request->wait, is_due);
      if (!body) {
        request->period = std::min(2 * request->period, last_look_period);
        request->next = next_look(now, request->period, request->deadline);
        continue;
      }
      auto done = std::move(request);
      try {
        if (is_open()) {
          body->emplace("id", std::move(done->id));
          send_reply(std::move(*body));
        }
      } catch (...) {
        // No memory for its reply: it stays, to end unanswered with the others once the
        // connection has failed (below), not here (a stop under way releases them).
        request = std::move(done);
        throw;
      }
      // Closed before its reply went: it ends with the others (close_waits), after the
      // close's report.
      if (!is_open()) {
        request = std::move(done);
        continue;
      }
      ++answered;
      let_go(done);  // its hold goes once its reply is sent
    }
  } catch (...) {
    // No memory for a reply: the request cannot be answered. The connection closes, and
    // close_waits ends the waits.
    fail_by_exception();
    return;
  }
  // Those not answered go back to the heap; if the connection closed, they are kept for
  // close_waits (in no order: nothing looks at them any more).
  const bool open = is_open();
  auto kept = waits_.begin() + static_cast<std::ptrdiff_t>(first_due);
  for (auto i = first_due; i < waits_.size(); ++i) {
    if (!waits_[i]) continue;
    *kept = std::move(waits_[i]);
    ++kept;
    if (open) std::push_heap(waits_.begin(), kept, looks_later<Waiting_Request>);
  }
  waits_.erase(kept, waits_.end());
  if (!open) return;
  waits_held_ -= answered;
  try {
    arm_waits();
    // A peer whose stream has ended, or is not read, is probed while it has waits.
    if (waits_held_ != 0 && now >= next_probe_ && probe()) next_probe_ = now + probe_period;
  } catch (...) {
    fail_by_exception();  // the waits could not be looked at again
  }
}

void Connection::close_waits() noexcept {
  boost::system::error_code ignored;
  waits_timer_->cancel(ignored);
  timer_armed_ = false;
  // This runs after the close's report: a wait that arrives from now on goes at once.
  waits_ended_.store(true, std::memory_order_seq_cst);
  Waiting_List ended;  // unanswered, with their holds, adapters and futures
  // Left to a stop, the held ones stay in the heap: it releases them once its I/O threads
  // have ended.
  if (!leaves_to_stop()) {
    ended.swap(waits_);
    waits_held_ = 0;
  }
  take_list(arrivals_.exchange(nullptr, std::memory_order_seq_cst),
            [this](std::unique_ptr<Waiting_Request>& request) { let_go(request); });
  ended.clear();
  leave_owner();
}

void Connection::end_waits() noexcept {
  // Those that arrived and are not taken in go on the closing thread (or to the stop).
  take_list(arrivals_.exchange(nullptr, std::memory_order_acquire),
            [this](std::unique_ptr<Waiting_Request>& request) { let_go(request); });
  auto weak = weak_from_this();
  if (weak.expired()) {
    // The connection's destructor: no handler of the strand runs for it any more.
    close_waits();
    return;
  }
  try {
    boost::asio::post(*waits_strand_, [weak = std::move(weak)] {
      if (auto self = weak.lock()) self->close_waits();
    });
  } catch (...) {
    // No memory to call the strand: the waits go with the connection, and a look that
    // comes meanwhile finds it closed.
    leave_owner();
  }
}

// ---- what the connection lets go of -----------------------------------------------------

bool Connection::leaves_to_stop() const noexcept {
  return left_to_stop_.load() && !left_released_.load() &&
         !Abstract_Instance::is_stopping_thread_of(&owner);
}

void Connection::let_go(std::unique_ptr<Waiting_Request>& request) noexcept {
  if (request && leaves_to_stop()) leave_for_stop(request);
  request.reset();
}

void Connection::let_go(Abstract_Adapter::Pins& pins,
                        std::shared_ptr<Abstract_Adapter>& adapter) noexcept {
  if ((pins.empty() && !adapter) || !leaves_to_stop()) return;  // they go with the caller
  std::vector<std::shared_ptr<void>> objects;
  try {
    objects.reserve(pins.size() + 1);
    for (auto& pin : pins) objects.push_back(std::move(pin.object));
    if (adapter) objects.push_back(std::move(adapter));
  } catch (...) {
    // No memory to leave them: they go here.
  }
  leave_for_stop(objects);
}

void Connection::let_go_of(std::shared_ptr<void> object) noexcept {
  if (!object || !leaves_to_stop()) return;  // it goes here
  std::vector<std::shared_ptr<void>> objects;
  try {
    objects.push_back(std::move(object));
  } catch (...) {
    return;  // no memory to leave it: it goes here
  }
  leave_for_stop(objects);
}

void Connection::leave_for_stop(std::unique_ptr<Waiting_Request>& request) noexcept {
  std::lock_guard lock(left_mutex_);
  if (left_released_.load()) return;
  // Linked through the request itself: nothing is allocated, so no failure sends it back
  // to the caller's thread.
  Waiting_Request* const left = request.release();
  left->next_listed = std::exchange(left_waits_, left);
}

void Connection::leave_for_stop(std::vector<std::shared_ptr<void>>& objects) noexcept {
  std::lock_guard lock(left_mutex_);
  if (left_released_.load()) return;
  try {
    left_objects_.reserve(left_objects_.size() + objects.size());
  } catch (...) {
    return;  // no memory to leave them: they go on the caller's thread
  }
  for (auto& object : objects) left_objects_.push_back(std::move(object));
  objects.clear();
}

void Connection::leave_to_stop() noexcept { left_to_stop_.store(true); }

void Connection::release_left_to_stop() noexcept {
  // On the stopping thread once the I/O threads have ended: no handler of the strand runs,
  // unless this thread is in one (the last reference to the server went in host code of
  // the strand, and its destruction stops it here): that handler leaves the strand's waits
  // to the connection's end.
  Waiting_List held;
  if (!waits_strand_->running_in_this_thread()) {
    held.swap(waits_);
    waits_held_ = 0;
  }
  Waiting_Request* left_waits = nullptr;
  std::vector<std::shared_ptr<void>> left_objects;
  {
    std::lock_guard lock(left_mutex_);
    left_released_.store(true);
    left_waits = std::exchange(left_waits_, nullptr);
    left_objects.swap(left_objects_);
  }
  // Released with no lock held: their destructors may use the connection and the server.
  left_objects.clear();
  take_list(left_waits, [](std::unique_ptr<Waiting_Request>&) {});
  held.clear();
  take_list(arrivals_.exchange(nullptr, std::memory_order_acquire),
            [](std::unique_ptr<Waiting_Request>&) {});
}

std::shared_ptr<Connection::Abstract_Adapter> Connection::find_adapter(std::string_view name) {
  std::lock_guard lock(adapters_mutex);
  const auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second;
}

// ---- objects of requests read before a release ------------------------------------------

void Connection::pin_objects(const JSON::Value& message) {
  const auto* map = std::get_if<JSON::Object>(&message);
  if (!map) return;
  const auto method = map->find("method");
  const auto params = map->find("params");
  if (method == map->end() || params == map->end()) return;
  const auto* name = std::get_if<std::string>(&method->second);
  const auto dot = name ? name->find('.') : std::string::npos;
  if (dot == std::string::npos) return;
  const auto adapter = find_adapter(std::string_view(*name).substr(0, dot));
  if (!adapter) return;
  Abstract_Adapter::Pins pins;  // what is not kept goes after the lock
  adapter->pin(std::string_view(*name).substr(dot + 1), params->second, pins);
  if (pins.empty()) return;
  std::lock_guard lock(pins_mutex_);
  if (pins_closed_) return;
  pins_[&params->second].swap(pins);
}

Connection::Abstract_Adapter::Pins Connection::unpin(const JSON::Value& params) {
  std::lock_guard lock(pins_mutex_);
  const auto it = pins_.find(&params);
  if (it == pins_.end()) return {};
  Abstract_Adapter::Pins pins = std::move(it->second);
  pins_.erase(it);
  return pins;
}

std::shared_ptr<void> Connection::pinned(const Abstract_Adapter& adapter, unsigned long id) {
  if (const auto* pins = running_pins)
    for (const auto& pin : *pins)
      if (pin.adapter == &adapter && pin.id == id) return pin.object;
  return nullptr;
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
  if (inherited()) return std::nullopt;  // closed in a child made by fork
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
  // In a child made by fork the connection is the parent's: closed there, and its locks are
  // not the child's to take.
  if (inherited()) {
    if (notification) return JSON::Value();
    throw Connection_Closed();
  }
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
      if (auto* list = std::get_if<JSON::Array>(&deletions->second)) {
        auto saved = std::make_unique<Saved_Deletions>();
        saved->list = std::move(*list);
        const auto counts = map->find(deletion_counts_member);
        if (counts != map->end())
          if (auto* numbers = std::get_if<JSON::Array>(&counts->second);
              numbers && numbers->size() == saved->list.size())
            saved->counts = std::move(*numbers);
        saved_deletions() = std::move(saved);
      }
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
  const std::unique_ptr<Saved_Deletions> saved = std::move(saved_deletions());
  if (!saved) return;
  auto count_of = saved->counts.begin();
  for (const auto& entry : saved->list) {
    // An entry without a count lets the object go at once.
    const auto count =
        count_of == saved->counts.end() ? std::nullopt : release_count(*count_of++);
    const auto* pair = std::get_if<JSON::Array>(&entry);
    if (!pair || pair->size() != 2) throw std::bad_variant_access();
    const auto* name = std::get_if<std::string>(&pair->front());
    const auto id = to_id(pair->back());
    if (!name || !id) throw std::bad_variant_access();
    const auto adapter = find_adapter(*name);
    if (!adapter) continue;
    if (count)
      adapter->delete_handed(*id, *count);
    else
      adapter->delete_object(*id);
  }
}

}  // namespace Remote::Server

#include "remote_transport/peer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "VelkIo/core/function.hpp"
#include "remote_transport/protocol.hpp"

namespace Remote {

namespace {

const std::string* method_of(const JSON::Object& message) {
  const auto method = message.find("method");
  return method == message.end() ? nullptr : std::get_if<std::string>(&method->second);
}

// A request or notification: an object whose "method" is a string.
bool is_request(const JSON::Value& message) {
  const auto* map = std::get_if<JSON::Object>(&message);
  return map && method_of(*map);
}

// The release of a remote object: a "{class}.delete" notification.
bool is_release(const JSON::Value& message) {
  const auto& map = std::get<JSON::Object>(message);
  const auto* method = method_of(map);
  return map.find("id") == map.end() && method->ends_with(".delete");
}

// The heap that a request of `n` bytes takes from the C library, as the JSON reader counts
// it: an 8-byte header, rounded up to 16 bytes, 32 at least.
constexpr std::size_t heap_block(std::size_t n) noexcept {
  const std::size_t block = (n + 8 + 15) & ~std::size_t(15);
  return block < 32 ? 32 : block;
}

// The heap that a decoded message holds: its list elements and map members with their
// nodes, and the texts too long for a string's own buffer.
std::size_t held_bytes(const JSON::Value& value) noexcept {
  const auto text = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? heap_block(s.capacity() + 1) : 0;
  };
  std::size_t bytes = 0;
  if (const auto* s = std::get_if<std::string>(&value)) {
    bytes = text(*s);
  } else if (const auto* list = std::get_if<JSON::Array>(&value)) {
    for (const auto& item : *list)
      bytes += heap_block(2 * sizeof(void*) + sizeof(JSON::Value)) + held_bytes(item);
  } else if (const auto* map = std::get_if<JSON::Object>(&value)) {
    for (const auto& [key, item] : *map)
      bytes += heap_block(4 * sizeof(void*) + sizeof(JSON::Object::value_type)) + text(key) +
               held_bytes(item);
  }
  return bytes;
}

// What a posted task holds beside its message: the handler with the message's value, the
// executor's operation around it, the allocator's headers.
constexpr std::size_t task_overhead = 256;

}  // namespace

// ---- I/O threads ------------------------------------------------------------------------

namespace detail {

namespace {
thread_local const void* io_thread_owner = nullptr;
}  // namespace

std::thread start_io_thread(std::shared_ptr<boost::asio::io_context> context, const void* owner) {
  return std::thread([context = std::move(context), owner] {
    io_thread_owner = owner;
    for (;;) {
      try {
        context->run();
        return;  // stopped
      } catch (...) {
        // A failing handler ends only its own task.
      }
    }
  });
}

bool is_io_thread_of(const void* owner) { return io_thread_owner == owner; }

Waiting_Call::Waiting_Call(std::atomic<std::uint64_t>& waiting, std::uint64_t threads)
    : waiting_(waiting) {
  if (waiting_.fetch_add(1) + 1 >= threads) {
    waiting_.fetch_sub(1);
    throw std::runtime_error(fmt::format("No free I/O thread to receive the response: all {} I/O threads "
                                         "would wait; configure more threads.", threads));
  }
}

}  // namespace detail

// ---- life -------------------------------------------------------------------------------

Peer::Peer(Socket socket, const Limits& limits, std::shared_ptr<Shared_Budgets> budgets)
    : socket(std::move(socket)),
      limits_(limits),
      charge_{budgets ? std::shared_ptr<Memory_Budget>(budgets, &budgets->reading) : nullptr},
      send_budget_(budgets ? std::shared_ptr<Memory_Budget>(budgets, &budgets->sending) : nullptr),
      buffer_(std::make_shared<Read_Buffer>(read_size)),
      reader_(limits.max_depth) {
  // Lists and maps are looked at as they grow, strings and numbers (which hold no more than
  // twice their text) after each piece.
  reader_.watch_memory(memory_watch_step, [this](std::size_t pending) { charge(pending); });
  if (this->socket.is_open()) socket_ready();
}

Peer::~Peer() {
  if (close_event_ >= 0) ::close(close_event_);
}

void Peer::socket_ready() {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // writes from callers' threads never block
  open_.store(true, std::memory_order_release);
}

// ---- reading ----------------------------------------------------------------------------

void Peer::read_some() {
  if (weak_peer().expired()) throw std::bad_weak_ptr();
  post_drain();
}

namespace {

struct Wait_Handler {
  std::weak_ptr<Peer> peer;
  void operator()(const boost::system::error_code& error) const {
    if (auto self = peer.lock()) self->readable(error);
  }
};

bool would_block(const boost::system::error_code& error) {
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

}  // namespace

// The requests that one reading session brought. The first is held back to run on the
// reading thread once the session ends (the common case of one request: no hand-over
// between threads); from the second on, all are posted, each as a task of its own, in
// arrival order. A session of a waiting caller posts every request.
class Peer::Batch {
 public:
  Batch(Peer& peer, bool may_hold) : peer_(peer), may_hold_(may_hold) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Whatever is still held back is posted: a session that ends early leaves no request.
  // Without memory to post it the request is lost, and the connection fails with it.
  ~Batch() {
    try {
      release();
    } catch (...) {
      peer_.reading_broke();
    }
  }

  void add(JSON::Value message) {
    if (may_hold_ && !held_ && !several_) {
      held_ = std::move(message);
      return;
    }
    release();
    several_ = true;
    peer_.post_task(std::move(message));
  }
  // Posts the request held back, if any.
  void release() {
    if (!held_) return;
    auto message = std::move(*held_);
    held_.reset();
    several_ = true;
    peer_.post_task(std::move(message));
  }
  bool posted() const noexcept { return several_; }
  std::optional<JSON::Value> take() {
    auto message = std::move(held_);
    held_.reset();
    return message;
  }

 private:
  Peer& peer_;
  const bool may_hold_;
  bool several_ = false;
  std::optional<JSON::Value> held_;
};

void Peer::post_task(JSON::Value message) {
  // Counted from now until the task has run (or failed): a caller's reading stops while
  // the tasks hold too much (tasks_ahead). Only where callers read: elsewhere nobody asks.
  struct Count {
    std::atomic<std::size_t>& posted;
    std::size_t bytes;
    ~Count() {
      if (bytes != 0) posted.fetch_sub(bytes, std::memory_order_relaxed);
    }
  };
  const std::size_t bytes = callers_read() ? task_overhead + held_bytes(message) : 0;
  if (bytes != 0) posted_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  Count count{posted_bytes_, bytes};
  boost::asio::post(socket.get_executor(),
                    [weak = weak_peer(), message = std::move(message), bytes]() mutable {
                      if (auto self = weak.lock()) {
                        const Count count{self->posted_bytes_, bytes};
                        self->run_task(std::move(message));
                      }
                    });
  count.bytes = 0;  // the task gives them back
}

bool Peer::tasks_ahead() const noexcept {
  return posted_bytes_.load(std::memory_order_relaxed) >= limits_.max_read_ahead_bytes;
}

void Peer::leave_reading() {
  drop_reading();
  post_drain();
}

void Peer::post_drain() {
  boost::asio::post(socket.get_executor(), [weak = weak_peer()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void Peer::defer_drain() {
  // On an I/O thread the continuation goes behind what is queued already without waking
  // another thread for it. Asio does not say which thread takes it up: usually this one,
  // once its turn comes, so that a message read in several sessions mostly stays on one
  // thread (its allocations in one arena of the C library), but with several threads one
  // that is awake may take it first.
  boost::asio::defer(socket.get_executor(), [weak = weak_peer()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void Peer::arm() {
  // The wait completes when bytes arrive after it was started, not for bytes already
  // there: every session therefore arms it before its next receive, and ends only with a
  // receive that found nothing.
  if (!is_open() || reading_paused_ || peer_ended_ || wait_armed_.exchange(true)) return;
  socket.async_wait(Socket::wait_read, Wait_Handler{weak_peer()});
}

void Peer::readable(const boost::system::error_code& error) {
  wait_armed_.store(false);
  if (error) {
    read_failed(error, false);
    return;
  }
  drain();
}

namespace detail {

bool Read_Right::take(bool io) noexcept {
  int state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (state == free) {
      if (state_.compare_exchange_weak(state, held, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
      continue;
    }
    if (!io || state == marked) return false;
    if (state_.compare_exchange_weak(state, marked, std::memory_order_relaxed)) return false;
  }
}

bool Read_Right::claim() noexcept {
  int state = free;
  return state_.compare_exchange_strong(state, held, std::memory_order_seq_cst,
                                        std::memory_order_relaxed);
}

bool Read_Right::give() noexcept {
  int state = held;
  if (state_.compare_exchange_strong(state, free, std::memory_order_seq_cst,
                                     std::memory_order_relaxed))
    return true;
  state_.store(held, std::memory_order_relaxed);  // marked: look once more
  return false;
}

void Read_Right::drop() noexcept { state_.store(free, std::memory_order_seq_cst); }

Read_Right::State Read_Right::state() const noexcept {
  return static_cast<State>(state_.load(std::memory_order_relaxed));
}

}  // namespace detail

bool Peer::give_reading() {
  if (!reading_.give()) return false;
  after_reading();
  return true;
}

void Peer::drop_reading() {
  reading_.drop();
  after_reading();
}

void Peer::after_reading() noexcept {
  // A close that came while this thread read could not free what reading holds; it is freed
  // here. (The close marks the connection closed before it tries, and this thread lets go
  // before it looks: one of the two sees the other.)
  if (!open_.load(std::memory_order_seq_cst)) discard_reading();
}

void Peer::discard_reading() noexcept {
  if (!reading_.claim()) return;  // whoever reads frees it when it lets go
  drop_message();
  buffer_.reset();  // never read again: the connection is closed
  reading_.drop();
}

void Peer::drop_message() noexcept {
  reader_.reset();
  partial_bytes_ = 0;
  charge_.give_back();
}

void Peer::reading_broke() noexcept {
  // The connection closes before reading is let go: nobody reads on after the bytes lost.
  fail_by_exception();
  drop_reading();
}

void Peer::fail_by_exception() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      fail_later(e.what());
    } catch (...) {
      fail_later("unknown exception");
    }
  } catch (...) {
    close();  // no memory even for the failure's text: closed without it
  }
}

void Peer::read_failed(const boost::system::error_code& error, bool later) {
  // After a local close the wait ends aborted, or a receive finds the end of file that
  // shutting the socket down produced: only a connection that this error closes has failed.
  // An abort of a connection that is closed already changes nothing: the waiting calls are
  // failed by whoever closed it (a failure only once it is reported).
  if (error == boost::asio::error::operation_aborted) {
    if (is_open()) close();
    return;
  }
  if (error == boost::asio::error::eof && answers_after_peer_end()) {
    peer_ended();
    return;
  }
  if (later)
    fail_later(error.message());
  else
    fail(error.message());
}

Peer::Received Peer::receive(bool arm_first, bool may_wait) {
  Received r;
  std::lock_guard lock(socket_mutex);
  if (!is_open() || peer_ended_) return r;
  // A peer that asks faster than it takes the replies is not read from until it has taken
  // them: its replies are not piled up here. Reading resumes when they drain.
  if (reading_stopped()) {
    reading_paused_ = true;
    return r;
  }
  r.go_on = true;
  if (arm_first) arm();
  r.bytes = socket.read_some(boost::asio::buffer(*buffer_), r.error);
  if (may_wait && would_block(r.error)) {
    // What a caller waits on for more: the socket and the close event.
    r.fd = socket.native_handle();
    if (close_event_ < 0) close_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r.close_event = close_event_;
  }
  return r;
}

void Peer::drain() {
  if (!reading_.take(true)) return;  // the reader looks once more before it lets go
  try {
    read_session(Session::io_thread, nullptr, std::nullopt);
  } catch (...) {
    reading_broke();
  }
}

void Peer::read_until(Shared_Responses::Waiter& waiter,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // While the tasks posted so far wait, whoever posted them reads on after them (an I/O
  // thread's drain comes behind its tasks; a caller that stopped posted one): the reply
  // comes from there.
  if (tasks_ahead()) return;
  if (!reading_.take(false)) return;  // another thread reads and hands the reply over
  try {
    read_session(Session::caller, &waiter, deadline);
  } catch (...) {
    reading_broke();
    throw;
  }
}

void Peer::read_session(Session session, const Shared_Responses::Waiter* waiter,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  Batch batch(*this, session == Session::io_thread);
  bool last = false;  // the last receive found nothing: the next one arms the wait first
  std::size_t taken = 0;
  for (;;) {
    if (session == Session::caller &&
        (waiter->ready() || (deadline && std::chrono::steady_clock::now() >= *deadline))) {
      // The caller is done with what it has read; the stream may go on (a peer that streams
      // notifications never leaves the socket empty), and it is the I/O threads' to read.
      // The session ends the way an I/O thread's does, with the wait armed before a
      // receive; bytes that this receive finds were there before the wait and would not
      // wake it, so an I/O thread is sent on from there.
      session = Session::hand_back;
      last = true;
    }
    if (session != Session::io_thread && tasks_ahead()) {
      // The caller would read on ahead of the tasks it posted, which the I/O threads run no
      // faster than they run: the rest is theirs to read, each read behind the tasks before
      // it, so the socket's flow control holds the peer back instead of this client's
      // memory. The reply comes from them once what is ahead of it is read.
      leave_reading();
      return;
    }
    const Received r = receive(last, session == Session::caller);
    if (!r.go_on) {
      // Paused (or closed). Reading that resumed since this receive posted a drain, which
      // found this session reading and left its mark: look once more, or nobody would.
      if (give_reading()) break;
      continue;
    }
    if (would_block(r.error)) {
      if (session == Session::caller) {
        wait_readable(r.fd, r.close_event, deadline);
        continue;
      }
      // Nothing there, with the wait armed: what comes next wakes an I/O thread (one woken
      // meanwhile left its mark: look once more).
      if (last && give_reading()) break;
      last = true;
      continue;
    }
    // A read that filled the buffer has more behind it: a request held back goes to a task
    // now rather than wait for the rest.
    const bool full = !r.error && r.bytes == buffer_->size();
    if (!take_in(r, batch, session != Session::io_thread)) return;
    if (session == Session::caller) continue;
    if (session == Session::hand_back) {
      drop_reading();
      post_drain();
      break;
    }
    last = false;
    taken += r.bytes;
    if (full) batch.release();
    if (batch.posted() || taken >= max_session_bytes) {
      // The rest is read after the tasks posted so far, and the reads of the other
      // connections, have had their turn, as a read completion would be: a peer that floods
      // requests is read no faster than they run (and their replies, which pause reading,
      // are counted), and one that sends without pause keeps no I/O thread to itself.
      drop_reading();
      defer_drain();
      break;
    }
  }
  // An I/O thread runs the one request it held back itself, once reading has gone on.
  if (auto single = batch.take()) run_task(std::move(*single));
}

bool Peer::take_in(const Received& received, Batch& batch, bool caller) {
  std::optional<std::string> failure;
  if (!received.error) {
    failure = consume(received.bytes, batch, caller);
    if (!failure) return true;
  }
  // Nothing more is read: a message begun before the end of the stream is never complete.
  if (received.error == boost::asio::error::eof) drop_message();
  // This thread keeps the right to read until the connection is closed (or the peer's end
  // is noted): a drain posted meanwhile (by hold_reading or write_done) or a wait that
  // fires must not feed the reader that just threw, nor read past the end. Letting go
  // after the close frees what reading holds.
  struct Letting_Go {
    Peer& peer;
    ~Letting_Go() { peer.drop_reading(); }
  } letting_go{*this};
  batch.release();
  // A caller is no I/O thread: the failure is reported from one.
  if (received.error)
    read_failed(received.error, caller);
  else if (caller)
    fail_later(*failure);
  else
    fail(*failure);
  return false;
}

void Peer::wait_readable(int fd, int close_event,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The close event wakes this wait when the connection closes meanwhile (the socket may
  // be closed and its number given to another file by then). Without one (no descriptor
  // to make it) the wait looks again every tenth of a second.
  pollfd fds[2] = {{fd, POLLIN, 0}, {close_event, POLLIN, 0}};
  long long timeout = close_event < 0 ? 100 : -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
    const long long bounded = std::clamp<long long>(left, 0, 1 << 30);
    timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
  }
  ::poll(fds, 2, static_cast<int>(timeout));
}

std::optional<std::string> Peer::consume(std::size_t bytes, Batch& batch, bool caller) {
  try {
    const char* p = buffer_->data();
    const char* const end = p + bytes;
    while (p != end) {
      const char* const start = p;
      std::optional<JSON::Value> message = reader_.read(p, end);
      partial_bytes_ += static_cast<std::size_t>(p - start);
      if (partial_bytes_ > limits_.max_message_bytes)
        throw std::runtime_error(
            fmt::format("Message exceeds the limit of {} bytes.", limits_.max_message_bytes));
      charge(reader_.pending_bytes());
      if (!message) continue;
      partial_bytes_ = 0;
      received(*message);
      if (!is_request(*message)) {
        // A reply only hands its value to the waiting caller, which never blocks: done
        // here, it saves the waiting caller a hand-over between threads.
        process_input(std::move(*message));
        continue;
      }
      open_requests_.fetch_add(1);  // until its task has run (run_task)
      if (!caller && is_release(*message)) {
        // Applied here, before any later message is looked at: the client may have been
        // handed the same object again by a request sent after the release, and running
        // the release after that request would drop an object the client holds. (Reading
        // resumes once it is applied: a host object whose destructor waits for an answer
        // of this connection's client waits until the call time limit.)
        run_task(std::move(*message));
        continue;
      }
      batch.add(std::move(*message));
    }
  } catch (const std::exception& e) {
    // The reader cannot go on after malformed text; nothing after the fault is looked at.
    return std::string(e.what());
  }
  if (bytes == buffer_->size() && partial_bytes_ > bytes && bytes < max_read_size) {
    try {
      buffer_ = std::make_shared<Read_Buffer>(std::min(2 * bytes, max_read_size));
    } catch (const std::bad_alloc&) {
      // Reading goes on in the buffer it has, only in more pieces.
    }
  }
  return std::nullopt;
}

void Peer::charge(std::size_t pending) {
  if (pending > limits_.max_message_memory)
    throw std::runtime_error(fmt::format("Message exceeds the limit of {} bytes of memory.",
                                         limits_.max_message_memory));
  auto& budget = charge_.budget;
  if (!budget) return;
  const std::size_t counted = pending < Memory_Budget::unit ? 0 : pending;
  if (counted <= charge_.bytes) {
    if (counted < charge_.bytes) budget->used.fetch_sub(charge_.bytes - counted);
    charge_.bytes = counted;
    return;
  }
  const std::size_t grown = counted - charge_.bytes;
  charge_.bytes = counted;
  if (budget->used.fetch_add(grown) + grown > budget->limit)
    throw std::runtime_error(fmt::format(
        "Messages being read on all connections exceed the budget of {} bytes of memory.",
        budget->limit));
}

// ---- handling ---------------------------------------------------------------------------

void Peer::run_task(JSON::Value message) {
  try {
    process_input(std::move(message));
  } catch (const std::exception& e) {
    task_failed(e.what());
  } catch (...) {
    task_failed("unknown exception");
  }
  request_done();
}

void Peer::request_done() noexcept {
  if (open_requests_.fetch_sub(1) == 1) finish_if_done();
}

void Peer::process_input(JSON::Value message) {
  auto* map = std::get_if<JSON::Object>(&message);
  if (!map || map->empty()) return;
  const auto id = map->find("id");
  const bool has_id = id != map->end();
  if (const auto* method = method_of(*map)) {
    const auto params = map->find("params");
    std::optional<JSON::Object> reply;
    if (params != map->end())
      reply = execute(*method, params->second, has_id ? &id->second : nullptr);
    else if (has_id)
      reply = invalid_request_body(message);
    if (!has_id || !reply) return;
    reply->emplace("id", std::move(id->second));
    {
      // The request goes before the reply's text is made: a long message and its long
      // reply are not held at once.
      const JSON::Value request(std::move(message));
    }
    send_message(std::move(*reply), true);
    return;
  }
  if (!has_id) return;
  if (std::holds_alternative<std::monostate>(id->second)) {
    error_without_request(*map);
    return;
  }
  const JSON::Value reply_id = id->second;  // the message moves on whole
  responses.complete(reply_id, std::move(message));
}

// ---- writing ----------------------------------------------------------------------------

void Peer::write(JSON::Object message) { send_message(std::move(message), false); }

void Peer::send_message(JSON::Object message, bool reply) {
  sending(message);
  const JSON::Value value(std::move(message));
  send(std::make_shared<const std::string>(JSON::dump(value)), reply);
}

void Peer::notify(std::string method, JSON::Array params) {
  send_request(std::move(method), std::move(params), std::nullopt);
}

void Peer::send_request(std::string method, JSON::Array params, std::optional<unsigned long> id) {
  if (watches_sent()) {
    write(request_message(std::move(method), std::move(params), id));
    return;
  }
  // Written straight from its parts, in the members' order ("id", "method", "params"): the
  // same text as the message's value would give, without making the value.
  auto text = std::make_shared<std::string>();
  text->reserve(method.size() + 64);
  if (id) {
    char digits[24];
    text->append(R"({"id":)");
    text->append(digits, std::to_chars(digits, digits + sizeof digits, *id).ptr);
    text->append(R"(,"method":)");
  } else {
    text->append(R"({"method":)");
  }
  JSON::dump_string_to(*text, method);
  text->append(R"(,"params":)");
  JSON::dump_to(*text, params);
  text->push_back('}');
  send(std::move(text), false);
}

JSON::Value Peer::request(std::string method, JSON::Array params,
                          std::chrono::milliseconds timeout) {
  // The caller waits on its own stack: the thread that reads the reply fills the waiter and
  // wakes the caller once.
  Shared_Responses::Waiter waiter;
  struct Awaited {
    std::atomic<std::size_t>& count;
    ~Awaited() { count.fetch_sub(1, std::memory_order_seq_cst); }
  };
  awaiting_answer();  // uncounted once the caller is done with it
  const Awaited awaited{awaited_};
  const unsigned long id = responses.push(waiter);
  try {
    send_request(std::move(method), std::move(params), id);
  } catch (...) {
    // Not sent (no memory for its text): the entry goes, unless a close took it already.
    if (!responses.withdraw(id)) waiter.wait();
    throw;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  // While no other thread reads, the caller reads the reply itself, as a plain blocking
  // socket would: no I/O thread stands between the reply and its caller.
  try {
    if (callers_read()) {
      read_until(waiter, deadline);
      // An I/O thread that read meanwhile may have left the rest to a drain queued behind
      // the callbacks it posted, and those may wait for this caller (for a lock it holds
      // during the call) on every I/O thread: while the reply has not come, the caller
      // looks again every caller_look_period and reads itself whenever nobody does.
      for (;;) {
        auto look = std::chrono::steady_clock::now() + caller_look_period;
        if (deadline && *deadline < look) look = *deadline;
        ++callers_waiting_;
        const bool replied = waiter.wait(look);
        --callers_waiting_;
        if (replied) break;
        ++callers_woken_;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        read_until(waiter, deadline);
      }
    }
  } catch (...) {
    // The connection failed with the read; the waiter leaves before its frame does.
    if (!responses.withdraw(id)) waiter.wait();
    throw;
  }
  if (deadline && !waiter.wait(deadline) && responses.withdraw(id))
    throw std::runtime_error("Timed out waiting for response.");
  // Not withdrawn: the reply (or the close) came, or is being handed over.
  waiter.wait();
  return waiter.take();
}

void Peer::send(std::shared_ptr<const std::string> text, bool reply) {
  boost::system::error_code error;
  std::exception_ptr broken;
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;
    const Queued queued{std::move(text), reply};
    if (in_flight_ == 0) {
      // Nothing is being written: the socket takes what it can at once, on this thread,
      // and only a remainder waits for a write of its own, whatever its size.
      std::size_t written = socket.write_some(boost::asio::buffer(*queued.text), error);
      if (error == boost::asio::error::would_block) {
        error = {};
        written = 0;
      }
      if (!error) {
        if (written < queued.text->size()) {
          try {
            front_offset_ = written;
            enqueue(queued);
            start_write();
          } catch (...) {
            // No memory to queue the rest: a message that has not begun on the wire is
            // merely not sent, but one cut on the wire, or a queue that no write takes
            // on, leaves the connection unusable.
            if (written != 0 || !queue_.empty()) broken = std::current_exception();
            front_offset_ = 0;
            if (!broken) throw;
          }
        }
        if (!broken) return;
      }
    } else if (queued_bytes_ + queued.cost() <= 2 * limits_.max_send_queue_bytes) {
      enqueue(queued);
      return;
    }
  }
  if (broken) {
    try {
      std::rethrow_exception(broken);
    } catch (...) {
      fail_by_exception();
      throw;
    }
  }
  if (error) {
    fail_later(error.message());
    return;
  }
  fail_later(
      fmt::format("Send queue exceeds twice the limit of {} bytes: the peer does not read.",
                  limits_.max_send_queue_bytes));
}

void Peer::enqueue(const Queued& queued) {
  queue_.push_back(queued);  // counted once it is there
  queued_bytes_ += queued.cost();
  if (queued.reply) reply_bytes_ += queued.cost();
  recount_queue();
}

void Peer::recount_queue() {
  if (!send_budget_) return;
  const std::size_t counted = queued_bytes_ < Memory_Budget::unit ? 0 : queued_bytes_;
  if (counted > queue_charge_)
    send_budget_->used.fetch_add(counted - queue_charge_);
  else if (counted < queue_charge_)
    send_budget_->used.fetch_sub(queue_charge_ - counted);
  queue_charge_ = counted;
}

bool Peer::over_send_budget() const noexcept {
  // Only a connection whose own replies are counted is held back: reading is what makes
  // replies, and a connection whose queue holds only its callback requests must go on
  // reading their answers.
  return queue_charge_ != 0 && reply_bytes_ >= Memory_Budget::unit &&
         send_budget_->used.load(std::memory_order_relaxed) > send_budget_->limit;
}

void Peer::start_write() {
  // Everything that waits goes out in one write: a stream of small messages costs one
  // system call and one completion per batch, not per message. One write_some at a time,
  // each started under socket_mutex: a composed write would start its next piece from its
  // completion without the lock, where a close on another thread can tear the socket's
  // state down under it.
  in_flight_ = std::min(queue_.size(), max_batch);
  std::vector<std::shared_ptr<const std::string>> texts;
  std::vector<boost::asio::const_buffer> buffers;
  texts.reserve(in_flight_);
  buffers.reserve(in_flight_);
  for (std::size_t i = 0; i < in_flight_; ++i) {
    texts.push_back(queue_[i].text);
    buffers.push_back(boost::asio::buffer(*texts.back()) + (i == 0 ? front_offset_ : 0));
  }
  socket.async_write_some(buffers, [weak = weak_peer(), texts = std::move(texts)](
                                       const boost::system::error_code& error, std::size_t bytes) {
    if (auto self = weak.lock()) self->write_done(error, bytes);
  });
}

void Peer::write_done(const boost::system::error_code& error, std::size_t bytes) {
  bool drained = false;
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;  // closed meanwhile; the queue went with it
    if (!error) {
      // What the write took: whole messages leave the queue, a message cut keeps its place
      // with what is written of it.
      in_flight_ = 0;
      while (bytes != 0) {
        const Queued& front = queue_.front();
        const std::size_t rest = front.text->size() - front_offset_;
        if (bytes < rest) {
          front_offset_ += bytes;
          break;
        }
        bytes -= rest;
        front_offset_ = 0;
        queued_bytes_ -= front.cost();
        if (front.reply) reply_bytes_ -= front.cost();
        queue_.pop_front();
      }
      recount_queue();
      if (!queue_.empty()) start_write();
      // The peer has taken replies: its requests are read again.
      resume_reading();
      drained = queue_.empty() && peer_ended_;
    }
  }
  if (drained)
    finish_if_done();
  else if (error)
    fail(error.message());
}

bool Peer::reading_stopped() const noexcept {
  // A hold of the derived class stops requests, but not the answers that this end waits
  // for: while one of its own requests is outstanding the peer's messages are read (the
  // peer's answer may be what ends the hold, as a host future that needs it).
  return reply_bytes_ >= limits_.max_send_queue_bytes || over_send_budget() ||
         (reading_held_.load(std::memory_order_seq_cst) &&
          awaited_.load(std::memory_order_seq_cst) == 0);
}

void Peer::resume_reading() {
  if (!reading_paused_ || !is_open() || reading_stopped()) return;
  reading_paused_ = false;
  post_drain();  // bytes may be waiting already: they would not wake an armed wait
}

void Peer::hold_reading(bool held) {
  std::lock_guard lock(socket_mutex);
  reading_held_.store(held, std::memory_order_seq_cst);
  resume_reading();
}

void Peer::awaiting_answer() {
  // Counted before the request is sent. A hold set meanwhile sees the count when it next
  // stops reading (both sides use sequentially consistent order), or this sees the hold.
  awaited_.fetch_add(1, std::memory_order_seq_cst);
  if (!reading_held_.load(std::memory_order_seq_cst)) return;
  try {
    std::lock_guard lock(socket_mutex);
    resume_reading();
  } catch (...) {
    awaited_.fetch_sub(1, std::memory_order_seq_cst);  // not sent
    throw;
  }
}

bool Peer::probe() {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open() || !(peer_ended_ || reading_paused_)) return false;
  }
  // Through the send queue, so that it never lands inside a message; the readers of the
  // protocol skip white space between messages.
  static const auto space = std::make_shared<const std::string>(" ");
  send(space, false);
  return true;
}

// ---- closing ----------------------------------------------------------------------------

void Peer::close() { shut_down(); }

bool Peer::shut_down() {
  responses.clear(true);
  if (!close_socket()) return false;
  on_close();
  return true;
}

bool Peer::close_socket() {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return false;
    open_.store(false, std::memory_order_seq_cst);
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    queue_.clear();
    in_flight_ = 0;
    front_offset_ = 0;
    queued_bytes_ = 0;
    reply_bytes_ = 0;
    recount_queue();
    reading_paused_ = false;
    if (close_event_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(close_event_, &one, sizeof one);
    }
  }
  // The message being read, and its charge, go now rather than with the last holder of
  // the connection (a waiting call may hold it for long).
  discard_reading();
  on_socket_closed();
  return true;
}

void Peer::peer_ended() {
  // Nothing more comes from the peer: a callback request that waits for its answer, or one
  // made from now on, would wait for ever.
  responses.clear(true, boost::system::error_code(boost::asio::error::eof).message());
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;
    peer_ended_ = true;
  }
  finish_if_done();
}

void Peer::finish_if_done() noexcept {
  {
    std::lock_guard lock(socket_mutex);
    if (!peer_ended_ || !is_open() || open_requests_.load() != 0 || !queue_.empty()) return;
  }
  // Every reply is written; the peer has what it asked for.
  try {
    fail_later(boost::system::error_code(boost::asio::error::eof).message());
  } catch (...) {
    close();
  }
}

void Peer::report(const std::string& text) noexcept {
  try {
    failed(text);
  } catch (...) {
    // A report that fails changes nothing: the connection is closed already.
  }
}

void Peer::fail(const std::string& text) {
  // The table closes first: a request made from now on is one that the failure ends, and
  // fails once the report is over, so that a caller that learns of the failure from its
  // request finds it reported (and may let go of whatever the report uses). Whoever closes
  // the socket reports (a close before, a failure after the report): two threads may find
  // the same failure at once (a caller that reads, and an I/O thread woken meanwhile), and
  // the one that closed the table first may not be it. Closing the socket runs no host
  // code, so nothing on this thread makes a request before it reports.
  responses.refuse(text);
  if (!close_socket()) return;
  {
    // This thread reports: a request it makes meanwhile (in the error callback) fails at
    // once. The report ends with this scope, and the requests that wait fail.
    const Shared_Responses::Reporting reporting(responses);
    // The first failure's text, or the peer's own reason when it gave one before it ended
    // the connection.
    report(reporting.text(text));
  }
  // What the connection holds for its peer goes once nobody waits for the report: a host
  // object whose destructor calls over the connection finds it closed and fails at once,
  // and no thread that waits for the report can hold what such a destructor needs.
  on_close();
}

void Peer::fail_later(std::string text) {
  if (reports_at_once()) {
    fail(text);
    return;
  }
  responses.clear(true, text);
  if (!close_socket()) return;
  on_close();
  // The peer's own reason, when it gave one before it ended the connection.
  boost::asio::post(socket.get_executor(),
                    [weak = weak_peer(), text = std::move(text), why = responses.failure()] {
                      if (auto self = weak.lock()) self->failed(why ? *why : text);
                    });
}

}  // namespace Remote

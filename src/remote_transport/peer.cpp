#include "remote_transport/peer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "VelkIo/core/close_on_exec.hpp"
#include "VelkIo/core/function.hpp"
#include "VelkIo/json/small_stack.hpp"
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
// nodes, and the texts too long for a string's own buffer. Walked with a stack of its own,
// as the JSON library walks values: a message may nest as deep as the reader lets it.
std::size_t held_bytes(const JSON::Value& value) noexcept {
  const auto text = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? heap_block(s.capacity() + 1) : 0;
  };
  struct Frame {
    const JSON::Value* value;
    JSON::Array::const_iterator item;
    JSON::Object::const_iterator member;
  };
  JSON::detail::Small_Stack<Frame, 32> stack;
  std::size_t bytes = 0;
  // Counts the value's own text, or opens its elements.
  const auto enter = [&](const JSON::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v))
      bytes += text(*s);
    else if (const auto* list = std::get_if<JSON::Array>(&v))
      stack.push({&v, list->begin(), {}});
    else if (const auto* map = std::get_if<JSON::Object>(&v))
      stack.push({&v, {}, map->begin()});
  };
  try {
    enter(value);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (const auto* list = std::get_if<JSON::Array>(frame.value)) {
        if (frame.item == list->end()) {
          stack.pop();
          continue;
        }
        const JSON::Value& item = *frame.item++;
        bytes += heap_block(2 * sizeof(void*) + sizeof(JSON::Value));
        enter(item);
      } else {
        const auto* map = std::get_if<JSON::Object>(frame.value);
        if (frame.member == map->end()) {
          stack.pop();
          continue;
        }
        const auto& [key, item] = *frame.member++;
        bytes += heap_block(4 * sizeof(void*) + sizeof(JSON::Object::value_type)) + text(key);
        enter(item);
      }
    }
  } catch (...) {
    // No memory for the walk's stack: what was counted so far.
  }
  return bytes;
}

// What a posted task holds beside its message: the handler with the message's value, the
// executor's operation around it, the allocator's headers.
constexpr std::size_t task_overhead = 256;

}  // namespace

namespace detail {

namespace {

// A socket on its way to a close that loses nothing it sent (close_lingering), counted
// among the server's lingering sockets from its construction (when there was room) to its
// close. Its wait for bytes and its timer complete on the strand of the lingering sockets;
// the mutex orders them with the start, which runs on the closing thread.
class Lingering_Socket : public std::enable_shared_from_this<Lingering_Socket> {
 public:
  Lingering_Socket(std::shared_ptr<Lingering_Sockets> lingering,
                   boost::asio::ip::tcp::socket::executor_type executor, std::size_t max_bytes)
      : lingering_(std::move(lingering)),
        counted_(lingering_->enter()),
        socket_(executor),
        timer_(executor),
        left_(max_bytes) {}
  Lingering_Socket(const Lingering_Socket&) = delete;
  Lingering_Socket& operator=(const Lingering_Socket&) = delete;
  // A stop of the server destroys the waits without running them: the socket and the count
  // go with them.
  ~Lingering_Socket() {
    {
      const auto listed = Child_Closes::lock();
      copy_.fd = -1;
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    leave();
  }

  // Whether there was room among the lingering sockets.
  bool counted() const noexcept { return counted_; }

  // Takes over the descriptor `fd` of `socket`, recorded in `copy` for the children made
  // by fork: released from it and recorded here in one hold of the list's lock.
  bool take(boost::asio::ip::tcp::socket& socket, Child_Closes& copy, int& fd) noexcept {
    const auto listed = Child_Closes::lock();
    boost::system::error_code error;
    fd = socket.release(error);
    if (error) return false;
    copy_.take(copy);
    return true;
  }

  // Lingers on the descriptor `fd` (closed on failure) of a socket of `protocol`.
  void start(boost::asio::ip::tcp protocol, int fd, std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    boost::system::error_code failure;
    socket_.assign(protocol, fd, failure);
    if (failure) {
      {
        const auto listed = Child_Closes::lock();
        copy_.fd = -1;
        ::close(fd);
      }
      leave();
      return;
    }
    socket_.non_blocking(true, failure);
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, failure);
    try {
      timer_.expires_after(time);
      timer_.async_wait(boost::asio::bind_executor(
          lingering_->strand, [self = shared_from_this()](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) return;  // closed already
            std::lock_guard lock(self->mutex_);
            self->close();
          }));
      wait();
    } catch (...) {
      close();  // no memory to linger: what reached the socket already is what the peer gets
    }
  }

 private:
  void wait() {
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       boost::asio::bind_executor(
                           lingering_->strand,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                             self->readable(error);
                           }));
  }

  void readable(const boost::system::error_code& error) {
    std::lock_guard lock(mutex_);
    if (!socket_.is_open()) return;
    try {
      // One piece, then a wait again: a peer that streams without pause is read no faster
      // than the others' readiness comes round, and the served connections' handlers wait
      // behind at most one piece of each lingering socket. The kernel discards the piece
      // without copying it.
      if (!error) {
        boost::system::error_code failure;
        const std::size_t bytes =
            socket_.receive(boost::asio::buffer(lingering_->dropped), MSG_TRUNC, failure);
        if (failure == boost::asio::error::would_block || failure == boost::asio::error::try_again ||
            (!failure && bytes <= left_)) {
          left_ -= failure ? 0 : bytes;
          wait();
          return;
        }
        // Else the peer's end (or a failure), or too much.
      }
    } catch (...) {
      // No memory for the next wait: closed now.
    }
    close();
  }

  void leave() noexcept {
    if (counted_) lingering_->leave();
    counted_ = false;
  }

  void close() {  // mutex_ held
    // The count goes first: whoever sees the socket closed finds room for the next.
    leave();
    boost::system::error_code ignored;
    timer_.cancel();
    const auto listed = Child_Closes::lock();
    copy_.fd = -1;
    socket_.close(ignored);
  }

  const std::shared_ptr<Lingering_Sockets> lingering_;
  bool counted_;
  std::mutex mutex_;
  Child_Closes copy_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::size_t left_;  // bytes the peer may still send
};

// The close of a socket that does not linger: what the peer sent already is dropped, as
// far as a bounded drain without waiting goes, so that the close does not reset the
// connection for those bytes (those that come later still do). `copy` forgets its number as
// it closes.
void close_at_once(boost::asio::ip::tcp::socket& socket, Child_Closes& copy) noexcept {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> dropped;
  for (std::size_t total = 0; total < max_drained_at_once;) {
    boost::system::error_code failure;
    const std::size_t bytes = socket.receive(boost::asio::buffer(dropped), MSG_TRUNC, failure);
    if (failure) break;
    total += bytes;
  }
  const auto listed = Child_Closes::lock();
  copy.fd = -1;
  socket.close(ignored);
}

}  // namespace

Lingering_Sockets::Lingering_Sockets(std::size_t limit, const boost::asio::any_io_executor& executor)
    : limit(limit), strand(boost::asio::make_strand(executor)) {}

bool Lingering_Sockets::enter() noexcept {
  std::size_t now = count_.load();
  while (now < limit)
    if (count_.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

void Lingering_Sockets::leave() noexcept { count_.fetch_sub(1); }

void close_lingering(boost::asio::ip::tcp::socket& socket, const Limits& limits,
                     std::shared_ptr<Lingering_Sockets> lingering, Child_Closes& copy) noexcept {
  // The descriptor moves, not the socket object: other threads read the executor of a peer's
  // socket without its lock (to post their tasks), and a move would change it under them.
  boost::system::error_code error;
  try {
    if (!lingering)
      lingering = std::make_shared<Lingering_Sockets>(std::numeric_limits<std::size_t>::max(),
                                                      socket.get_executor());
    const auto endpoint = socket.local_endpoint(error);
    if (!error) {
      auto lingers = std::make_shared<Lingering_Socket>(std::move(lingering), socket.get_executor(),
                                                        limits.max_message_bytes);
      int fd = -1;
      if (lingers->counted() && lingers->take(socket, copy, fd)) {
        lingers->start(endpoint.protocol(), fd, limits.linger_time);
        return;
      }
    }
  } catch (...) {
    // No memory to linger: what reached the socket already is what the peer gets.
  }
  close_at_once(socket, copy);
}

Waiting_Call::Waiting_Call(std::atomic<std::uint64_t>& waiting, std::uint64_t threads)
    : waiting_(waiting) {
  if (waiting_.fetch_add(1) + 1 >= threads) {
    waiting_.fetch_sub(1);
    throw std::runtime_error(fmt::format("No free I/O thread to receive the response: all {} I/O threads "
                                         "would wait; configure more threads.", threads));
  }
}

}  // namespace detail

boost::system::error_code Peer::open_socket(const boost::asio::ip::tcp& protocol) {
  boost::system::error_code error;
  const auto listed = detail::Child_Closes::lock();
  Velk::detail::open_close_on_exec(socket, protocol, error);
  if (!error) socket_copy_.fd = socket.native_handle();
  return error;
}

void Peer::close_unready_socket() noexcept {
  const auto listed = detail::Child_Closes::lock();
  socket_copy_.fd = -1;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// ---- life -------------------------------------------------------------------------------

Peer::Peer(Socket socket, const Limits& limits, std::shared_ptr<Shared_Budgets> budgets,
           std::shared_ptr<detail::Lingering_Sockets> lingering)
    : socket(std::move(socket)),
      limits_(limits),
      charge_{budgets ? std::shared_ptr<Memory_Budget>(budgets, &budgets->reading) : nullptr},
      send_budget_(budgets ? std::shared_ptr<Memory_Budget>(budgets, &budgets->sending) : nullptr),
      lingering_(std::move(lingering)),
      buffer_(std::make_shared<Read_Buffer>(read_size)),
      reader_(limits.max_depth),
      forks_seen_(detail::forks()) {
  // Lists and maps are looked at as they grow, strings and numbers (which hold no more than
  // twice their text) after each piece.
  reader_.watch_memory(memory_watch_step, [this](std::size_t pending) { charge(pending); });
  if (!this->socket.is_open()) return;
  {
    // An accepted socket: the server's entry for it (when this thread accepted it) hands its
    // number over to this end's in one hold of the lock.
    const auto listed = detail::Child_Closes::lock();
    socket_copy_.fd = this->socket.native_handle();
    if (auto* accepted = detail::Child_Closes::in_hand(); accepted && accepted->fd == socket_copy_.fd)
      accepted->fd = -1;
  }
  socket_ready();
}

Peer::~Peer() {
  // A socket that was never closed goes here. (A child made by fork lets go of an end of its
  // parent's only once it is closed: one that was open as the child was made is held there
  // for good, by its server's set, by the accepting thread or by a thread of the parent's
  // that used it, and a client of the parent's is never destroyed in a child.)
  const auto listed = detail::Child_Closes::lock();
  if (socket_copy_.fd >= 0) {  // a socket that was never closed goes here, too
    socket_copy_.fd = -1;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  if (close_event_.fd >= 0) ::close(std::exchange(close_event_.fd, -1));
}

void Peer::socket_ready() {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // writes from callers' threads never block
  if (callers_read() && close_event_.fd < 0) {
    const auto listed = detail::Child_Closes::lock();
    close_event_.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  open_.store(true, std::memory_order_release);
}

bool Peer::holds_requests() const {
  std::lock_guard lock(socket_mutex);
  return gate_.is(detail::Read_Gate::waits);
}

// ---- reading ----------------------------------------------------------------------------

void Peer::read_some() {
  if (weak_peer().expired()) throw std::bad_weak_ptr();
  post_drain();
}

namespace {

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
  // the tasks hold too much (tasks_ahead), and a caller that waits is offered its turn once
  // they drop below that. Only where callers read: elsewhere nobody asks.
  struct Count {
    Peer& peer;
    std::size_t bytes;
    bool queued = true;
    void begun() noexcept {
      if (queued) peer.tasks_queued_.fetch_sub(1, std::memory_order_relaxed);
      queued = false;
    }
    ~Count() {
      begun();
      if (bytes == 0) return;
      const std::size_t before = peer.posted_bytes_.fetch_sub(bytes, std::memory_order_seq_cst);
      const std::size_t bound = peer.limits_.max_read_ahead_bytes;
      if (before >= bound && before - bytes < bound) peer.offer_turn();
    }
  };
  const std::size_t bytes = callers_read() ? task_overhead + held_bytes(message) : 0;
  if (bytes != 0) posted_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  tasks_queued_.fetch_add(1, std::memory_order_relaxed);
  Count count{*this, bytes};
  boost::asio::post(socket.get_executor(),
                    guarded(weak_peer(), [message = std::move(message), bytes](Peer& self) mutable {
                      Count count{self, bytes};
                      count.begun();
                      self.run_task(std::move(message));
                    }));
  count.bytes = 0;  // the task gives them back
  count.queued = false;
}

bool Peer::tasks_ahead() const noexcept {
  return posted_bytes_.load(std::memory_order_seq_cst) >= limits_.max_read_ahead_bytes;
}

void Peer::leave_reading(bool deferred) noexcept {
  drop_reading();
  try {
    if (deferred)
      defer_drain();
    else
      post_drain();
  } catch (...) {
    fail_by_exception();  // reading would never go on
  }
}

void Peer::post_drain() {
  boost::asio::post(socket.get_executor(), guarded(weak_peer(), [](Peer& self) { self.drain(); }));
}

void Peer::defer_drain() {
  // On an I/O thread the continuation goes behind what is queued already without waking
  // another thread for it. Asio does not say which thread takes it up: usually this one,
  // once its turn comes, so that a message read in several sessions mostly stays on one
  // thread (its allocations in one arena of the C library), but with several threads one
  // that is awake may take it first.
  boost::asio::defer(socket.get_executor(), guarded(weak_peer(), [](Peer& self) { self.drain(); }));
}

void Peer::arm() {
  // The wait completes when bytes arrive after it was started, not for bytes already
  // there: every session therefore arms it before its next receive, and ends only with a
  // receive that found nothing.
  if (!is_open() || !gate_.arm()) return;
  try {
    socket.async_wait(Socket::wait_read,
                      guarded(weak_peer(), [](Peer& self, const boost::system::error_code& error) {
                        self.readable(error);
                      }));
  } catch (...) {
    gate_.fired();
    throw;
  }
}

void Peer::readable(const boost::system::error_code& error) {
  gate_.fired();
  if (error) {
    read_failed(error, false);
    return;
  }
  if (!callers_read() && tasks_queued_.load(std::memory_order_relaxed) != 0) {
    // The requests read before these bytes start first: the read goes behind their tasks,
    // as a session's own continuation does, so that no request is read while those before
    // it have not begun (the waits' limit counts them as they begin). Where callers read
    // (a client), replies and the end of the stream are read at once, not behind the
    // callbacks queued before them.
    try {
      defer_drain();
    } catch (...) {
      fail_by_exception();  // reading would never go on
    }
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
  return static_cast<State>(state_.load(std::memory_order_seq_cst));
}

bool Read_Gate::reads() const noexcept {
  if (reasons_ & (closed | ended | replies)) return false;
  // Held for the waits: read for the answers due, holding the requests.
  return !(reasons_ & waits) || awaited_ != 0;
}

bool Read_Gate::starts() const noexcept { return !(reasons_ & (closed | replies | waits)); }

Read_Gate::Look Read_Gate::look(bool replies_over, bool caller_ahead) noexcept {
  reasons_ = replies_over ? reasons_ | replies : reasons_ & ~unsigned(replies);
  if (reasons_ & closed) return Look::stop;
  if (caller_ahead) return Look::leave;
  if (reads()) {
    paused_ = false;
    return starts() ? Look::read : Look::hold;
  }
  if (starts() && held_ != 0) {
    paused_ = false;
    return Look::release;
  }
  paused_ = true;
  return Look::stop;
}

bool Read_Gate::resumes(bool read, bool started) noexcept {
  // A reader that stopped here may read now; requests held may start now (whether or not
  // a reader stopped: the one that held them may have let go, waiting for bytes).
  const bool go = (paused_ && !read && reads()) || (held_ != 0 && !started && starts());
  if (go) paused_ = false;
  return go;
}

bool Read_Gate::set(Reason reason, bool on) noexcept {
  const bool read = reads(), started = starts();
  reasons_ = on ? reasons_ | reason : reasons_ & ~unsigned(reason);
  return resumes(read, started);
}

bool Read_Gate::await() noexcept {
  const bool read = reads(), started = starts();
  ++awaited_;
  return resumes(read, started);
}

void Read_Gate::answered() noexcept {
  if (awaited_ != 0) --awaited_;
}

bool Read_Gate::arm() noexcept {
  if (!reads()) return false;
  return !armed_.exchange(true, std::memory_order_acq_rel);
}

void Read_Gate::enter(Turn& turn) noexcept {
  turn.next = nullptr;
  turn.prev = last_;
  turn.listed = true;
  turn.offered = false;
  (last_ ? last_->next : first_) = &turn;
  last_ = &turn;
  turns_.fetch_add(1, std::memory_order_seq_cst);
}

bool Read_Gate::leave(Turn& turn) noexcept {
  if (turn.listed) {
    (turn.prev ? turn.prev->next : first_) = turn.next;
    (turn.next ? turn.next->prev : last_) = turn.prev;
    turn.listed = false;
    turns_.fetch_sub(1, std::memory_order_seq_cst);
  }
  return std::exchange(turn.offered, false);
}

Read_Gate::Turn* Read_Gate::offer(bool ahead) noexcept {
  Turn* const turn = first_;
  if (!turn || !callers_may_read(ahead)) return nullptr;
  leave(*turn);
  turn->offered = true;
  return turn;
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
  if (!open_.load(std::memory_order_seq_cst)) {
    discard_reading();
    return;
  }
  // A caller that waits may read now. (It counted itself before it looked whether anybody
  // reads, and this thread let go before it looks whether anybody waits.)
  offer_turn();
}

void Peer::discard_reading() noexcept {
  if (!reading_.claim()) return;  // whoever reads frees it when it lets go
  // The requests held never start; they count no more as unanswered.
  open_requests_.fetch_sub(held_.size());
  held_.clear();
  held_bytes_ = 0;
  drop_message();  // with the requests held, all that reading had charged goes back
  buffer_.reset();  // never read again: the connection is closed
  reading_.drop();
}

void Peer::drop_message() noexcept {
  reader_.reset();
  partial_bytes_ = 0;
  charge_.count(held_bytes_);  // the requests held, which may still start, stay charged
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
    peer_ended(error.message(), true);
    return;
  }
  if (later)
    fail_later(error.message());
  else
    fail(error.message());
}

Peer::Received Peer::receive(bool arm_first, bool may_wait, bool caller_ahead) {
  using Look = detail::Read_Gate::Look;
  Received r;
  std::lock_guard lock(socket_mutex);
  if (!is_open()) return r;
  gate_.hold(held_.size());
  r.look = gate_.look(replies_over(), caller_ahead);
  if (r.look == Look::release || (r.look == Look::read && !held_.empty())) {
    // The requests held start before anything more is read, a read's worth at a time.
    r.release = true;
    return r;
  }
  if (r.look != Look::read && r.look != Look::hold) return r;
  if (arm_first) arm();
  r.bytes = socket.read_some(boost::asio::buffer(*buffer_), r.error);
  if (may_wait && would_block(r.error)) {
    // What a caller waits on for more: the socket and the close event.
    r.fd = socket.native_handle();
    r.close_event = close_event_.fd;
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
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      const Call_Interrupt* interrupt) {
  // While the tasks posted so far hold too much, whoever posted them reads on after them (an
  // I/O thread's drain comes behind its tasks; a caller that stopped posted one): the reply
  // comes from there, or the caller's turn once they hold less.
  if (tasks_ahead()) return;
  // Another thread reads and hands the reply over, or offers this caller its turn as it
  // lets go.
  if (!reading_.take(false)) return;
  try {
    read_session(Session::caller, &waiter, deadline, interrupt);
  } catch (...) {
    reading_broke();
    throw;
  }
}

void Peer::read_session(Session session, const Shared_Responses::Waiter* waiter,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        const Call_Interrupt* interrupt) {
  using Look = detail::Read_Gate::Look;
  Batch batch(*this, session == Session::io_thread);
  bool last = false;  // the last receive found nothing: the next one arms the wait first
  std::size_t taken = 0;
  for (;;) {
    if (session == Session::caller &&
        (waiter->ready() || (deadline && std::chrono::steady_clock::now() >= *deadline) ||
         (interrupt && interrupt->pending()))) {
      // The caller is done with what it has read (or asks whether its call goes on); the
      // stream may go on (a peer that streams notifications never leaves the socket empty),
      // and it is the I/O threads' to read.
      // The session ends the way an I/O thread's does, with the wait armed before a
      // receive; bytes that this receive finds were there before the wait and would not
      // wake it, so an I/O thread is sent on from there.
      session = Session::hand_back;
      last = true;
    }
    const Received r =
        receive(last, session == Session::caller, session != Session::io_thread && tasks_ahead());
    if (r.look == Look::leave) {
      // The caller would read on ahead of the tasks it posted, which the I/O threads run no
      // faster than they run: the rest is theirs to read, each read behind the tasks before
      // it, so the socket's flow control holds the peer back instead of this client's
      // memory. The reply comes from them once what is ahead of it is read (or the caller's
      // turn, once the tasks hold less).
      leave_reading();
      return;
    }
    std::size_t bytes = 0;
    bool full = false;
    if (r.release) {
      bytes = release_held(batch);
    } else if (r.look == Look::stop) {
      // Paused (or closed). Reading that resumed since this look posted a drain, which
      // found this session reading and left its mark: look once more, or nobody would.
      if (give_reading()) break;
      continue;
    } else if (would_block(r.error)) {
      if (session == Session::caller) {
        wait_readable(r.fd, r.close_event, interrupt ? interrupt->fd() : -1, deadline);
        continue;
      }
      // Nothing there, with the wait armed: what comes next wakes an I/O thread (one woken
      // meanwhile left its mark: look once more).
      if (last && give_reading()) break;
      last = true;
      continue;
    } else {
      // A read that filled the buffer has more behind it: a request held back goes to a
      // task now rather than wait for the rest.
      full = !r.error && r.bytes == buffer_->size();
      if (!take_in(r, batch, session != Session::io_thread)) return;
      bytes = r.bytes;
    }
    if (session == Session::caller) continue;
    if (session == Session::hand_back) {
      leave_reading();
      break;
    }
    last = false;
    taken += bytes;
    if (full) batch.release();
    if (batch.posted() || taken >= max_session_bytes) {
      // The rest is read after the tasks posted so far, and the reads of the other
      // connections, have had their turn, as a read completion would be: a peer that floods
      // requests is read no faster than they run (and their replies, which pause reading,
      // are counted), and one that sends without pause keeps no I/O thread to itself.
      leave_reading(true);
      break;
    }
  }
  // An I/O thread runs the one request it held back itself, once reading has gone on.
  if (auto single = batch.take()) run_task(std::move(*single));
}

bool Peer::take_in(const Received& received, Batch& batch, bool caller) {
  std::optional<Input_Fault> failure;
  if (!received.error) {
    failure = consume(received.bytes, batch, caller,
                      received.look == detail::Read_Gate::Look::hold);
    if (!failure) return true;
  }
  // Malformed text ends what is read of a peer as the end of its stream does: the requests
  // read before it were sent in good faith, and such a peer is still owed their replies.
  // (Input over a cap or a budget still closes the connection at once.)
  const bool ended = received.error == boost::asio::error::eof ||
                     (failure && failure->malformed && answers_after_peer_end());
  if (ended) {
    // Nothing more is read: a message begun before the end is never complete.
    drop_message();
    if (answers_after_peer_end()) {
      // The session goes on to the gate, which reads no more: it starts the requests held
      // once they may, or lets go as every session does, looking once more when a resume
      // came meanwhile (a wait that ended posted a drain, which found this thread reading
      // and left its mark). Dropping the right here would lose that resume, and the
      // requests held would never start.
      peer_ended(failure ? std::move(failure->text) : received.error.message(), !failure);
      return true;
    }
  }
  // This thread keeps the right to read until the connection is closed (or the peer's end
  // is noted): a drain posted meanwhile (by a resume or write_done) or a wait that fires
  // must not feed the reader that just threw, nor read past the end. Letting go after the
  // close frees what reading holds.
  struct Letting_Go {
    Peer& peer;
    ~Letting_Go() { peer.drop_reading(); }
  } letting_go{*this};
  batch.release();
  // A caller is no I/O thread: the failure is reported from one.
  if (received.error)
    read_failed(received.error, caller);
  else if (caller)
    fail_later(failure->text);
  else
    fail(failure->text);
  return false;
}

std::size_t Peer::release_held(Batch& batch) {
  // As much as one read would bring (at least one request), so that the waits that they
  // may become stay within their limit and one read's worth, as those read do.
  std::size_t text = 0;
  for (bool first = true; !held_.empty(); first = false) {
    if (!first && text + held_.front().text > buffer_->size()) break;
    Held request = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= request.bytes;
    text += request.text;
    batch.add(std::move(request.message));
  }
  // Started: what they hold is the tasks', no longer reading's.
  charge_.count(reader_.pending_bytes() + held_bytes_);
  return text;
}

void Peer::wait_readable(int fd, int close_event, int interrupt_event,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The close event wakes this wait when the connection closes meanwhile (the socket may
  // be closed and its number given to another file by then). poll() passes over a
  // negative descriptor: without an interrupt, the third entry waits for nothing.
  pollfd fds[3] = {{fd, POLLIN, 0}, {close_event, POLLIN, 0}, {interrupt_event, POLLIN, 0}};
  int timeout = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  ::poll(fds, 3, timeout);
}

std::optional<Peer::Input_Fault> Peer::consume(std::size_t bytes, Batch& batch, bool caller,
                                                 bool hold) {
  try {
    const char* p = buffer_->data();
    const char* const end = p + bytes;
    while (p != end) {
      const char* const start = p;
      std::optional<JSON::Value> message;
      const auto over_limit = [&] {
        partial_bytes_ += static_cast<std::size_t>(p - start);
        if (partial_bytes_ > limits_.max_message_bytes)
          throw std::runtime_error(
              fmt::format("Message exceeds the limit of {} bytes.", limits_.max_message_bytes));
      };
      try {
        message = reader_.read(p, end);
      } catch (const JSON::Reader::Unexpected& e) {
        // A message whose bytes passed the limit before the fault is over the limit, whatever
        // its text: it is cut at once, not answered as malformed text is.
        over_limit();
        return Input_Fault{e.what(), true};
      }
      over_limit();
      charge(reader_.pending_bytes());
      if (!message) continue;
      const std::size_t text = partial_bytes_;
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
        // of this connection's client waits until the call time limit.) Requests read
        // before it, held ones too, have taken their objects already.
        run_task(std::move(*message));
        continue;
      }
      if (hold) {
        // Read on the way to an answer while the waits are at their limit: it starts once
        // one ends. What such requests hold is bounded; a peer that sends more ahead of its
        // answer is disconnected.
        const std::size_t held = task_overhead + held_bytes(*message);
        if (held_bytes_ + held > limits_.max_read_ahead_bytes)
          throw std::runtime_error(fmt::format(
              "Requests held while the waits are at their limit exceed the read-ahead limit "
              "of {} bytes of memory.",
              limits_.max_read_ahead_bytes));
        held_.push_back(Held{std::move(*message), text, held});
        held_bytes_ += held;
        // Counted with what this connection reads against the budget that all connections
        // share: held ones that would pass it disconnect the peer as a message would.
        charge(reader_.pending_bytes());
        continue;
      }
      batch.add(std::move(*message));
    }
  } catch (const std::exception& e) {
    // Nothing after the fault is looked at: the reader cannot go on after malformed text.
    return Input_Fault{e.what()};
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
  if (charge_.count(pending + held_bytes_))
    throw std::runtime_error(fmt::format(
        "Messages being read on all connections exceed the budget of {} bytes of memory.",
        charge_.budget->limit));
}

// ---- handling ---------------------------------------------------------------------------

void Peer::run_task(JSON::Value message) {
  try {
    process_input(std::move(message));
  } catch (const std::exception& e) {
    detail::leave_if_forked_here(1);
    task_failed(e.what());
  } catch (...) {
    detail::leave_if_forked_here(1);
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
    if (params != map->end()) {
      reply = execute(*method, params->second, has_id ? &id->second : nullptr);
      // A child made by fork in what the request ran (a host's code, a callback) sends no
      // reply on its parent's connection.
      detail::leave_if_forked_here(0);
    } else if (has_id)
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
  const bool reply = map->find("result") != map->end() || map->find("error") != map->end();
  if (reply && std::holds_alternative<std::monostate>(id->second)) {
    error_without_request(*map);
    return;
  }
  const JSON::Value reply_id = id->second;  // the message moves on whole
  bool late = false;
  if (responses.complete(reply_id, std::move(message), late)) {
    // The reply of a call given up on: what it names is handled on the I/O threads, not by
    // the thread that reads (which may be a caller waiting for its own reply).
    if (late) post_late_reply(*to_id(reply_id));
    return;
  }
  if (reply) return;
  // Neither a request (no "method" text) nor a reply, and it names no request that waits
  // here: its sender may wait for an answer, which says what was wrong.
  auto body = invalid_request_body(message);
  body.emplace("id", reply_id);
  send_message(std::move(body), true);
}

// ---- writing ----------------------------------------------------------------------------

void Peer::write(JSON::Object message) {
  if (inherited()) return;  // the connection is the parent's: see inherited()
  send_message(std::move(message), false);
}

void Peer::send_message(JSON::Object message, bool reply) {
  sending(message);
  const JSON::Value value(std::move(message));
  send(std::make_shared<const std::string>(JSON::dump(value)), reply);
}

void Peer::notify(std::string method, JSON::Array params) {
  if (inherited()) return;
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

void Peer::post_late_reply(unsigned long id) {
  try {
    boost::asio::post(socket.get_executor(),
                      guarded(weak_peer(), [id](Peer& self) { self.responses.run_late(id); }));
  } catch (...) {
    // No memory for the task: the reply stays with the table, which drops it as it closes.
  }
}

JSON::Value Peer::request(std::string method, JSON::Array params,
                          std::chrono::milliseconds timeout) {
  if (inherited()) throw Connection_Closed();
  // The caller waits on its own stack: the thread that reads the reply fills the waiter and
  // wakes the caller once.
  Shared_Responses::Waiter waiter;
  struct Awaited {
    Peer& peer;
    ~Awaited() { peer.answer_taken(); }
  };
  awaiting_answer();  // until the caller is done with it
  const Awaited awaited{*this};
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
  const auto over = [&] {
    return waiter.ready() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  };
  // While no other thread reads, the caller reads the reply itself, as a plain blocking
  // socket would: no I/O thread stands between the reply and its caller. While another
  // thread reads, it sleeps until its reply comes or its turn: an I/O thread that read
  // meanwhile may have left the rest to a drain queued behind the callbacks it posted, and
  // those may wait for this caller (for a lock it holds during the call) on every I/O
  // thread; the caller then reads on past them. An interrupt of the thread's calls wakes
  // it wherever it waits, and it asks whether to go on.
  Call_Interrupt::Watch watch(waiter);
  bool abandoned = false;
  // What the decision threw: the call is given up on as when it says so, and this is what
  // the caller gets instead of Call_Abandoned.
  std::exception_ptr decided;
  try {
    const bool reads = callers_read() && close_event_.fd >= 0;
    Caller_Turn turn;
    turn.waiter = &waiter;
    while (!over()) {
      try {
        abandoned = watch.abandons();
      } catch (...) {
        decided = std::current_exception();
        abandoned = true;
      }
      if (abandoned) break;
      if (!reads) {
        waiter.wait_turn(deadline);  // never offered a turn: it is not listed
        continue;
      }
      read_until(waiter, deadline, watch.token());
      if (!over()) await_turn(turn, deadline);
    }
  } catch (...) {
    // The connection failed with the read; the waiter leaves before its frame does.
    if (!responses.withdraw(id)) waiter.wait();
    throw;
  }
  // The caller gives the request up; its reply, when it comes, goes to what the caller left
  // for it. Unless the reply (or the close) is being handed over already: then it is taken.
  if (abandoned) {
    auto late = Call_Interrupt::Watch::late_reply();
    if (responses.abandon(id, late)) {
      if (decided) std::rethrow_exception(decided);
      throw Call_Abandoned();
    }
    if (decided) {
      // The reply is here already: the caller still gets what the decision threw, and the
      // reply goes where a late one would.
      waiter.wait();
      try {
        Shared_Responses::hand_late(late, waiter.take());
      } catch (...) {
        // The close took it: dropped, as a late reply would be.
      }
      std::rethrow_exception(decided);
    }
  }
  if (deadline && !waiter.ready() && responses.withdraw(id))
    throw std::runtime_error("Timed out waiting for response.");
  // Not withdrawn: the reply (or the close) came, or is being handed over.
  waiter.wait();
  return waiter.take();
}

bool Peer::await_turn(Caller_Turn& turn,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard lock(socket_mutex);
    gate_.enter(turn);
    // Counted before it looks: a thread that let go of reading before it was counted saw
    // nobody to offer the turn to, and this caller sees the reading free.
    if (reading_.state() == detail::Read_Right::free && gate_.callers_may_read(tasks_ahead())) {
      gate_.leave(turn);
      return true;
    }
  }
  const auto woken = turn.waiter->wait_turn(deadline);
  const bool offered = leave_turn(turn);
  if (woken == Shared_Responses::Waiter::Woken::turn) {
    callers_woken_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Its reply came, its time is up or its call was interrupted before it took the turn it
  // was offered: the next caller's turn (a call that goes on after the interrupt looks
  // for its own turn again).
  if (offered) offer_turn();
  return false;
}

bool Peer::leave_turn(Caller_Turn& turn) noexcept {
  // Its place goes before its frame: an offer finds only callers that are there.
  std::lock_guard lock(socket_mutex);
  return gate_.leave(turn);
}

void Peer::offer_turn() noexcept {
  if (gate_.turns() == 0) return;
  try {
    std::lock_guard lock(socket_mutex);
    offer_turn_locked();
  } catch (...) {
    // A lock that cannot be taken: the callers wait for their replies.
  }
}

void Peer::offer_turn_locked() noexcept {
  if (reading_.state() != detail::Read_Right::free) return;  // its holder offers as it lets go
  if (auto* turn = gate_.offer(tasks_ahead())) static_cast<Caller_Turn*>(turn)->waiter->offer();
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
  socket.async_write_some(
      buffers, guarded(weak_peer(), [texts = std::move(texts)](Peer& self,
                                                             const boost::system::error_code& error,
                                                             std::size_t bytes) {
        self.write_done(error, bytes);
      }));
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
      drained = queue_.empty() && gate_.is(detail::Read_Gate::ended);
    }
  }
  if (drained)
    finish_if_done();
  else if (error)
    fail(error.message());
}

bool Peer::replies_over() const noexcept {
  return reply_bytes_ >= limits_.max_send_queue_bytes || over_send_budget();
}

void Peer::reopen(detail::Read_Gate::Reason reason, bool on) {
  if (!is_open()) return;
  // The replies' level is looked at again with it: the shared budget may have room now.
  const bool replies = gate_.set(detail::Read_Gate::replies, replies_over());
  if (!(gate_.set(reason, on) || replies)) return;
  post_drain();  // bytes may be waiting already: they would not wake an armed wait
  offer_turn_locked();
}

void Peer::resume_reading() { reopen(detail::Read_Gate::replies, replies_over()); }

void Peer::awaiting_answer() {
  // Counted before the request is sent: a peer held for the waits is read for its answer.
  std::lock_guard lock(socket_mutex);
  const bool replies = gate_.set(detail::Read_Gate::replies, replies_over());
  const bool read = gate_.await() || replies;
  if (!read) return;
  try {
    post_drain();
  } catch (...) {
    gate_.answered();  // not sent
    throw;
  }
  offer_turn_locked();
}

void Peer::answer_taken() noexcept {
  try {
    std::lock_guard lock(socket_mutex);
    gate_.answered();
  } catch (...) {
    // A lock that cannot be taken: the peer is read as if the answer were still due.
  }
}

std::size_t Peer::max_waits() const noexcept {
  return std::max<std::size_t>(limits_.max_waiting_requests, 1);
}

void Peer::recount_waits() noexcept {
  if (!is_open()) return;  // nothing more is read
  try {
    // The count is read under the lock: whichever thread changed it last sets the gate by
    // what it is then.
    std::lock_guard lock(socket_mutex);
    reopen(detail::Read_Gate::waits, waits_.load(std::memory_order_seq_cst) >= max_waits());
  } catch (...) {
    fail_by_exception();  // no memory for the drain: reading would never go on
  }
}

Peer::Counted_Wait::Counted_Wait(Peer& peer) noexcept : peer_(&peer) {
  if (peer.waits_.fetch_add(1, std::memory_order_seq_cst) + 1 >= peer.max_waits())
    peer.recount_waits();
}

Peer::Counted_Wait::~Counted_Wait() {
  if (peer_->waits_.fetch_sub(1, std::memory_order_seq_cst) >= peer_->max_waits())
    peer_->recount_waits();
}

bool Peer::probe() {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open() || !(gate_.is(detail::Read_Gate::ended) || gate_.paused())) return false;
  }
  // Through the send queue, so that it never lands inside a message; the readers of the
  // protocol skip white space between messages.
  // Never destroyed: I/O threads of a server still running while the program exits read it.
  static const auto& space =
      *new std::shared_ptr<const std::string>(std::make_shared<const std::string>(" "));
  send(space, false);
  return true;
}

// ---- closing ----------------------------------------------------------------------------

void Peer::close() {
  // In a child made by fork, whatever closing takes (the table's and the socket's mutexes,
  // the reactor's) a thread of the parent's may have held as the process forked, and
  // closing through the I/O library would take the socket out of the reactor that parent
  // and child share. The child's copies of the descriptors went as it was made; the numbers
  // may name files of the child's own by now.
  if (inherited()) return;
  shut_down();
}

bool Peer::shut_down() {
  responses.clear(true);
  if (!close_socket()) return false;
  on_close();
  return true;
}

bool Peer::close_socket(bool linger) {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return false;
    open_.store(false, std::memory_order_seq_cst);
    // A child made by fork meanwhile finds the socket open and recorded, or closed with its
    // record cleared (or, lingering, recorded by the lingering socket).
    if (linger) {
      detail::close_lingering(socket, limits_, lingering_, socket_copy_);
    } else {
      const auto listed = detail::Child_Closes::lock();
      socket_copy_.fd = -1;
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    queue_.clear();
    in_flight_ = 0;
    front_offset_ = 0;
    queued_bytes_ = 0;
    reply_bytes_ = 0;
    recount_queue();
    gate_.set(detail::Read_Gate::closed, true);
    if (close_event_.fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(close_event_.fd, &one, sizeof one);
    }
  }
  // The message being read, its charge and the requests held go now rather than with the
  // last holder of the connection (a waiting call may hold it for long).
  discard_reading();
  on_socket_closed();
  return true;
}

void Peer::peer_ended(std::string why, bool stream_ended) {
  // Nothing more comes from the peer: a callback request that waits for its answer, or one
  // made from now on, would wait for ever.
  responses.clear(true, why);
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;
    // Nothing more is read; the requests held still start once they may.
    gate_.set(detail::Read_Gate::ended, true);
    input_end_ = std::move(why);
    input_unread_ = !stream_ended;
  }
  finish_if_done();
}

void Peer::finish_if_done() noexcept {
  try {
    std::string why;
    bool unread;
    {
      std::lock_guard lock(socket_mutex);
      if (!gate_.is(detail::Read_Gate::ended) || !is_open() || open_requests_.load() != 0 ||
          !queue_.empty())
        return;
      why = input_end_;
      unread = input_unread_;
    }
    // Every reply is written; the peer has what it asked for. After malformed text it may
    // still be sending: the socket lingers, so that those bytes do not reset the connection
    // before the replies have reached the peer.
    fail_later(std::move(why), unread);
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

void Peer::fail_later(std::string text, bool linger) {
  if (reports_at_once()) {
    fail(text);
    return;
  }
  responses.clear(true, text);
  if (!close_socket(linger)) return;
  on_close();
  // The peer's own reason, when it gave one before it ended the connection.
  boost::asio::post(socket.get_executor(),
                    guarded(weak_peer(), [text = std::move(text), why = responses.failure()](
                                             Peer& self) { self.failed(why ? *why : text); }));
}

}  // namespace Remote

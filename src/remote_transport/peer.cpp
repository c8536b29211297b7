#include "remote_transport/peer.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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
    throw std::runtime_error("No free I/O thread to receive the response.");
  }
}

}  // namespace detail

// ---- life -------------------------------------------------------------------------------

Peer::Peer(Socket socket, const Limits& limits)
    : socket(std::move(socket)),
      limits_(limits),
      buffer_(std::make_shared<Read_Buffer>(read_size)),
      reader_(limits.max_depth) {
  if (this->socket.is_open()) socket_ready();
}

Peer::~Peer() = default;

void Peer::socket_ready() {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // writes from callers' threads never block
  open_.store(true, std::memory_order_release);
}

// ---- reading ----------------------------------------------------------------------------

void Peer::read_some() {
  if (weak_peer().expired()) throw std::bad_weak_ptr();
  std::lock_guard lock(socket_mutex);
  start_read(false);
}

namespace {

// The completion of one read. Every read after the first continues the one before it: a
// read whose bytes are there already completes on the thread that asked for it, without
// waking another one (a long message arrives in many reads).
struct Read_Handler {
  std::weak_ptr<Peer> peer;
  std::shared_ptr<Peer::Read_Buffer> buffer;
  bool continuation;

  void operator()(const boost::system::error_code& error, std::size_t bytes) const {
    if (auto self = peer.lock()) self->handle_read(error, bytes);
  }
  friend bool asio_handler_is_continuation(Read_Handler* handler) {
    return handler->continuation;
  }
};

}  // namespace

void Peer::start_read(bool continuation) {
  if (!is_open()) return;
  socket.async_read_some(boost::asio::buffer(*buffer_),
                         Read_Handler{weak_peer(), buffer_, continuation});
}

void Peer::handle_read(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // After a local close the read ends aborted, or with the end of file that shutting
    // the socket down produced: only a connection that this error closes has failed.
    if (error != boost::asio::error::operation_aborted) fail(error.message());
    else close();
    return;
  }
  const auto weak = weak_peer();
  auto post = [&](JSON::Value message) {
    boost::asio::post(socket.get_executor(), [weak, message = std::move(message)]() mutable {
      if (auto self = weak.lock()) self->run_task(std::move(message));
    });
  };
  // A read that brings one request runs it on this thread once the next read is armed; of
  // several, each runs in a task of its own, in arrival order. Either way reading goes on
  // while requests run: one may wait for another message's reply, which only a further
  // read can bring.
  std::optional<JSON::Value> single;
  bool several = false;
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
      if (!message) continue;
      partial_bytes_ = 0;
      received(*message);
      if (!is_request(*message)) {
        // A reply only hands its value to the waiting caller, which never blocks: done
        // here, it saves the waiting caller a hand-over between threads.
        process_input(std::move(*message));
        continue;
      }
      if (is_release(*message)) {
        // Applied here, before any later message is looked at: the client may have been
        // handed the same object again by a request sent after the release, and running
        // the release after that request would drop an object the client holds. (Reading
        // resumes once it is applied: a host object whose destructor waits for an answer
        // of this connection's client waits until the call time limit.)
        run_task(std::move(*message));
        continue;
      }
      if (single) {
        post(std::move(*single));
        single.reset();
        several = true;
      }
      if (several)
        post(std::move(*message));
      else
        single = std::move(message);
    }
  } catch (const std::exception& e) {
    // The reader cannot go on after malformed text; nothing after the fault is looked at.
    if (single) post(std::move(*single));
    fail(e.what());
    return;
  }
  {
    std::lock_guard lock(socket_mutex);
    if (bytes == buffer_->size() && partial_bytes_ > bytes && bytes < max_read_size)
      buffer_ = std::make_shared<Read_Buffer>(std::min(2 * bytes, max_read_size));
    // A peer that asks faster than it takes the replies is not read from until it has
    // taken them: its replies are not piled up here.
    if (reply_bytes_ >= limits_.max_send_queue_bytes)
      reading_paused_ = true;
    else
      start_read(true);
  }
  if (single) run_task(std::move(*single));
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
}

void Peer::process_input(JSON::Value message) {
  auto* map = std::get_if<JSON::Object>(&message);
  if (!map || map->empty()) return;
  const auto id = map->find("id");
  const bool has_id = id != map->end();
  if (const auto* method = method_of(*map)) {
    const auto params = map->find("params");
    JSON::Object reply;
    if (params != map->end())
      reply = execute(*method, params->second, has_id);
    else if (has_id)
      reply = invalid_request_body(message);
    if (!has_id) return;
    reply.emplace("id", id->second);
    send_message(std::move(reply), true);
    return;
  }
  if (!has_id) return;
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
  const unsigned long id = responses.push(waiter);
  try {
    send_request(std::move(method), std::move(params), id);
  } catch (...) {
    // Not sent (no memory for its text): the entry goes, unless a close took it already.
    if (!responses.withdraw(id)) waiter.wait();
    throw;
  }
  if (timeout.count() > 0 &&
      !waiter.wait(std::chrono::steady_clock::now() + timeout) && responses.withdraw(id))
    throw std::runtime_error("Timed out waiting for response.");
  // Not withdrawn: the reply (or the close) came, or is being handed over.
  waiter.wait();
  return waiter.take();
}

void Peer::send(std::shared_ptr<const std::string> text, bool reply) {
  boost::system::error_code error;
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
          front_offset_ = written;
          enqueue(queued);
          start_write();
        }
        return;
      }
    } else if (queued_bytes_ + queued.cost() <= 2 * limits_.max_send_queue_bytes) {
      enqueue(queued);
      return;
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
  queued_bytes_ += queued.cost();
  if (queued.reply) reply_bytes_ += queued.cost();
  queue_.push_back(queued);
}

void Peer::start_write() {
  // Everything that waits goes out in one write: a stream of small messages costs one
  // system call and one completion per batch, not per message.
  in_flight_ = std::min(queue_.size(), max_batch);
  std::vector<std::shared_ptr<const std::string>> texts;
  std::vector<boost::asio::const_buffer> buffers;
  texts.reserve(in_flight_);
  buffers.reserve(in_flight_);
  for (std::size_t i = 0; i < in_flight_; ++i) {
    texts.push_back(queue_[i].text);
    buffers.push_back(boost::asio::buffer(*texts.back()) + (i == 0 ? front_offset_ : 0));
  }
  front_offset_ = 0;
  boost::asio::async_write(socket, buffers,
                           [weak = weak_peer(), texts = std::move(texts)](
                               const boost::system::error_code& error, std::size_t) {
                             if (auto self = weak.lock()) self->write_done(error);
                           });
}

void Peer::write_done(const boost::system::error_code& error) {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;  // closed meanwhile; the queue went with it
    if (!error) {
      for (std::size_t i = 0; i < in_flight_; ++i) {
        queued_bytes_ -= queue_[i].cost();
        if (queue_[i].reply) reply_bytes_ -= queue_[i].cost();
      }
      queue_.erase(queue_.begin(), queue_.begin() + in_flight_);
      in_flight_ = 0;
      if (!queue_.empty()) start_write();
      // The peer has taken replies: its requests are read again.
      if (reading_paused_ && reply_bytes_ < limits_.max_send_queue_bytes) {
        reading_paused_ = false;
        start_read(false);
      }
      return;
    }
  }
  fail(error.message());
}

// ---- closing ----------------------------------------------------------------------------

void Peer::close() { shut_down(); }

bool Peer::shut_down() {
  responses.clear(true);
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return false;
    open_.store(false, std::memory_order_release);
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    queue_.clear();
    in_flight_ = 0;
    front_offset_ = 0;
    queued_bytes_ = 0;
    reply_bytes_ = 0;
    reading_paused_ = false;
  }
  on_close();
  return true;
}

void Peer::fail(const std::string& text) {
  if (shut_down()) failed(text);
}

void Peer::fail_later(std::string text) {
  if (!shut_down()) return;
  boost::asio::post(socket.get_executor(), [weak = weak_peer(), text = std::move(text)] {
    if (auto self = weak.lock()) self->failed(text);
  });
}

}  // namespace Remote

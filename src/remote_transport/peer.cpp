#include "remote_transport/peer.hpp"

#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "remote_transport/protocol.hpp"

namespace Remote {

Peer::Peer(Socket socket, const Limits& limits)
    : socket(std::move(socket)),
      limits_(limits),
      buffer_(std::make_shared<std::array<char, read_size>>()),
      reader_(limits.max_depth) {
  if (this->socket.is_open()) socket_ready();
}

Peer::~Peer() = default;

void Peer::socket_ready() {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  open_.store(true, std::memory_order_release);
}

// ---- reading ----------------------------------------------------------------------------

void Peer::read_some() {
  if (weak_peer().expired()) throw std::bad_weak_ptr();
  std::lock_guard lock(socket_mutex);
  start_read();
}

void Peer::start_read() {
  if (!is_open()) return;
  socket.async_read_some(boost::asio::buffer(*buffer_),
                         [weak = weak_peer(), buffer = buffer_](
                             const boost::system::error_code& error, std::size_t bytes) {
                           if (auto self = weak.lock()) self->handle_read(error, bytes);
                         });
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
      // Never handled inline: a message may wait for another message's reply, which only
      // a further read can bring.
      boost::asio::post(socket.get_executor(), [weak, message = std::move(*message)]() mutable {
        if (auto self = weak.lock()) self->process_input(std::move(message));
      });
    }
  } catch (const std::exception& e) {
    // The reader cannot go on after malformed text; nothing after the fault is looked at.
    fail(e.what());
    return;
  }
  std::lock_guard lock(socket_mutex);
  start_read();
}

// ---- handling ---------------------------------------------------------------------------

void Peer::process_input(JSON::Value message) {
  auto* map = std::get_if<JSON::Object>(&message);
  if (!map || map->empty()) return;
  const auto id = map->find("id");
  const bool has_id = id != map->end();
  const auto method = map->find("method");
  if (method != map->end() && std::holds_alternative<std::string>(method->second)) {
    const auto params = map->find("params");
    JSON::Object reply;
    if (params != map->end())
      reply = execute(std::get<std::string>(method->second), params->second, has_id);
    else if (has_id)
      reply = invalid_request_body(message);
    if (!has_id) return;
    reply.emplace("id", id->second);
    write(reply);
    return;
  }
  if (!has_id) return;
  if (auto promise = responses.pop(id->second)) promise->set_value(std::move(message));
}

// ---- writing ----------------------------------------------------------------------------

void Peer::write(const JSON::Object& message) {
  sending(message);
  std::ostringstream text;
  JSON::Writer(text, true)(message);
  send(std::make_shared<const std::string>(std::move(text).str()));
}

void Peer::notify(std::string method, JSON::Array params) {
  write(request_message(std::move(method), std::move(params)));
}

JSON::Value Peer::request(std::string method, JSON::Array params,
                          std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<JSON::Value>>();
  auto reply = promise->get_future();
  const unsigned long id = responses.push(std::move(promise));
  write(request_message(std::move(method), std::move(params), id));
  if (timeout.count() > 0 && reply.wait_for(timeout) != std::future_status::ready &&
      responses.pop(id))
    throw std::runtime_error("Timed out waiting for response.");
  // Not withdrawn: the reply (or the close) came in between.
  return reply.get();
}

void Peer::send(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;
    if (queue_.empty()) {
      queue_.push_back(std::move(text));
      start_write();
      return;
    }
    if (waiting_bytes_ + text->size() <= limits_.max_send_queue_bytes) {
      waiting_bytes_ += text->size();
      queue_.push_back(std::move(text));
      return;
    }
  }
  fail_later(fmt::format("Send queue exceeds the limit of {} bytes: the peer does not read.",
                         limits_.max_send_queue_bytes));
}

void Peer::start_write() {
  auto text = queue_.front();
  boost::asio::async_write(socket, boost::asio::buffer(*text),
                           [weak = weak_peer(), text](const boost::system::error_code& error,
                                                      std::size_t) {
                             if (auto self = weak.lock()) self->write_done(error);
                           });
}

void Peer::write_done(const boost::system::error_code& error) {
  {
    std::lock_guard lock(socket_mutex);
    if (!is_open()) return;  // closed meanwhile; the queue went with it
    if (!error) {
      queue_.pop_front();
      if (!queue_.empty()) {
        waiting_bytes_ -= queue_.front()->size();
        start_write();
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
    waiting_bytes_ = 0;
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

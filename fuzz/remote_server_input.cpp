// Fuzz target for what a server connection reads: the input is one client's side of the
// stream, sent over loopback to a running server whose test adapter echoes, adds
// (overloads), fails, hands out host objects, calls the client back and holds requests
// that wait. The server must survive anything: no crash, no hang; once the stream ends the
// connection is closed and leaves the server's set, and another client is still served.
//
// The input's first byte may choose how the client plays (test_support::Stream_Manner): one
// that stops reading, one that vanishes. The server holds few waits and little to send, so
// that short inputs reach its holds: "Test.wait" [ms, value] waits at most a few
// milliseconds here, and "Test.fill" [bytes] answers that many bytes (at most 64 KiB), so
// that a client that does not read fills the send queue and the server's send budget. Its
// read limits are small too: the text of one message (64 KiB; the target's options,
// remote_server_input.options, let inputs be longer) and the budget of the messages being
// read on all connections (128 KiB of memory as decoded), which one message of a short
// input passes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/socket_base.hpp>

#include "remote_transport/raw_server.hpp"
#include "remote_transport/test_server.hpp"
#include "support/loopback.hpp"
#include "support/stream_exchange.hpp"

namespace {

using transport_test::Raw_Client;
using transport_test::Test_Instance;

// The longest that a request waits here: every look of a wait is reached within it, and an
// input of many waits stays cheap.
constexpr long long longest_wait_ms = 5;
constexpr std::size_t largest_fill = std::size_t(64) << 10;

class Fuzz_Instance : public Test_Instance {
 public:
  ~Fuzz_Instance() override {
    try {
      stop();
    } catch (...) {
    }
  }

  std::shared_ptr<Remote::Server::Connection> create_connection(
      boost::asio::ip::tcp::socket socket) override {
    // A small socket buffer: replies that the client does not read stay in the send queue.
    socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    auto connection = Test_Instance::create_connection(std::move(socket));
    auto& methods = adapter_of(*connection)->methods;
    const auto wait = methods.find("wait");
    wait->second = [waits = std::move(wait->second)](const JSON::Value& params) {
      JSON::Value shortened = params;
      if (auto* list = std::get_if<JSON::Array>(&shortened); list && !list->empty())
        if (auto* ms = std::get_if<JSON::Number>(&list->front());
            ms && *ms > JSON::Number(longest_wait_ms))
          list->front() = longest_wait_ms;
      return waits(shortened);
    };
    adapter_of(*connection)->add("fill", [](const JSON::Value& params) {
      const auto& list = params.get<JSON::Array>();
      if (list.size() != 1) throw std::bad_variant_access();
      const auto bytes = std::min<unsigned long long>(list.front().get<unsigned long long>(),
                                                      largest_fill);
      return [bytes] { return JSON::Value(std::string(bytes, 'x')); };
    });
    return connection;
  }
};

Fuzz_Instance& server() {
  static Fuzz_Instance instance;
  static const bool started = [] {
    auto c = transport_test::loopback_configuration(3);
    c.timeout = 50;  // the input never answers a callback in time
    c.limits.max_message_bytes = 1 << 16;
    c.limits.max_depth = 64;
    c.limits.max_waiting_requests = 4;
    // Reading pauses at the budget (a queue is counted from 64 KiB on) before the
    // connection's own cap, and the connection is dropped at twice its cap.
    c.limits.max_send_queue_bytes = std::size_t(1) << 20;
    c.send_memory_budget = std::size_t(64) << 10;
    c.message_memory_budget = std::size_t(128) << 10;
    instance.track_connections = false;
    instance.start(c);
    return true;
  }();
  (void)started;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& instance = server();
  static Raw_Client canary("127.0.0.1", instance.port());

  // A client that stops reading leaves its replies unread until the server has let go of
  // the waits it began (each ends within a few milliseconds): with waits read before
  // requests whose replies fill the queue, the server then finds its send queue over the
  // budget and goes on holding the reading that the waits held.
  test_support::play_client_stream(instance.port(), 1, data, size, [&] {
    while (instance.waits.now.load() != 0) std::this_thread::yield();
  });

  // Only the canary stays connected, and it is served.
  if (!test_support::eventually([&] { return instance.connections().size() == 1; })) std::abort();
  canary.send(R"({"id":1,"method":"Test.echo","params":["canary"]})");
  if (canary.receive() != R"({"id":1,"result":["canary"]})") std::abort();
  return 0;
}

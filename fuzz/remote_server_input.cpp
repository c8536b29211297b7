// Fuzz target for what a server connection reads: the input is one client's side of the
// stream, sent over loopback to a running server whose test adapter echoes, adds
// (overloads), fails, hands out host objects, calls the client back and holds requests
// that wait. The server must survive anything: no crash, no hang; once the stream ends the
// connection is closed and leaves the server's set, and another client is still served.
//
// The input's first byte may choose how the client plays (test_support::Stream_Manner): one
// that stops reading, one that vanishes, one beside a client that holds much of the
// server's reading budget, one that the server has no place for. The server's limits are
// small, so that short inputs reach them: it holds few waits ("Test.wait" [ms, value] waits
// at most a few milliseconds here, as "Test.sleep" sleeps, and "Test.hold" and
// "Test.latched" answer at once), so that a few waits at once stop its reading until one
// ends; it has little to send ("Test.fill" [bytes] answers that many bytes, at most
// 64 KiB), so that a client that does not read fills the send queue and the server's send
// budget; it takes three connections at once (the canary's, the input's and one more). Its
// read limits: the text of one message (64 KiB; the target's options,
// remote_server_input.options, let inputs be longer), the memory one message holds as
// decoded (384 KiB, which a list of some five thousand numbers passes), and the budget of
// the messages being read on all connections (512 KiB), which one message of a short input
// passes beside the other client's.
//
// The input may answer the server's callback requests ("Test.callback" [slot id, ...]):
// "@?" in it stands for the id of the next callback request that the server sent (its JSON
// text, waited for while a request sent before the mark has no reply yet; null when none
// comes), so that an answer can carry "deletions" and their "deletion_counts" (released
// through the adapter's delete_handed). An answer sent in one piece with the request that
// calls back is mostly read before the server has sent its callback request, and then
// answers nothing. An input without a mark is sent as it is, in one piece.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The longest that a request waits or sleeps here: every look of a wait is reached within
// it, and an input of many waits stays cheap.
constexpr long long longest_wait_ms = 5;
constexpr std::size_t largest_fill = std::size_t(64) << 10;

// What the other clients of a manner know of the server: its request, the share of the
// reading budget that the crowd takes (its text fits one read; the 212 KiB left are passed
// before the 384 KiB that one message may hold, as the memory of a message is looked at
// every 256 KiB as it grows and at the end of every piece read), and the places left beside
// the canary's.
const test_support::Server_Room room{R"({"id":1,"method":"Test.echo","params":[1]})",
                                     std::size_t(300) << 10, 2};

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
    // "Test.wait" and "Test.sleep" [ms, ...] take at most longest_wait_ms.
    for (const char* name : {"wait", "sleep"}) {
      const auto method = methods.find(name);
      method->second = [call = std::move(method->second)](const JSON::Value& params) {
        JSON::Value shortened = params;
        if (auto* list = std::get_if<JSON::Array>(&shortened); list && !list->empty())
          if (auto* ms = std::get_if<JSON::Number>(&list->front());
              ms && *ms > JSON::Number(longest_wait_ms))
            list->front() = longest_wait_ms;
        return call(shortened);
      };
    }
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
    c.limits.max_message_memory = std::size_t(384) << 10;
    c.limits.max_depth = 64;
    c.limits.max_waiting_requests = 4;
    // Reading pauses at the budget (a queue is counted from 64 KiB on) before the
    // connection's own cap, and the connection is dropped at twice its cap.
    c.limits.max_send_queue_bytes = std::size_t(1) << 20;
    c.send_memory_budget = std::size_t(64) << 10;
    c.message_memory_budget = std::size_t(512) << 10;
    c.max_connections = 3;
    instance.track_connections = false;
    // "Test.hold" and "Test.latched" answer at once: they wait for a test to let them go,
    // and nothing here would (an input would keep an I/O thread, or its connection, for
    // ever).
    instance.holds.open();
    instance.latch_open = true;
    instance.start(c);
    return true;
  }();
  (void)started;
  return instance;
}

// Plays the input as test_support::play_client_stream does, but that each "@?" in it goes
// out as the id of the server's next callback request: the text before it is sent, then
// the answers are read until such a request is there, every request sent has its reply, or
// the server closes.
void play(std::uint16_t port, const std::uint8_t* data, std::size_t size,
          const std::function<void()>& unread) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (whole.find("@?") == std::string_view::npos) {
    test_support::play_client_stream(port, 1, room, data, size, unread);
    return;
  }
  test_support::Marked_Stream stream(port, 1, room, data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = input.find("@?", from);
    stream.send(
        input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    // A callback request comes before the reply of the request that made it (or that
    // request's time is up: it is answered then).
    std::optional<std::string> id;
    while (!(id = stream.answered.next_call()) && stream.open && !stream.asked.broken() &&
           !stream.answered.broken() && stream.asked.unanswered(stream.answered)) {
      test_support::wait_for_events(stream.fd, POLLIN);
      stream.take();
    }
    stream.send(id ? *id : "null");
    from = at + 2;
  }
  stream.end(unread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& instance = server();
  static Raw_Client canary("127.0.0.1", instance.port());

  // A client that stops reading leaves its replies unread until the server has let go of
  // the waits it began (each ends within a few milliseconds): with waits read before
  // requests whose replies fill the queue, the server then finds its send queue over the
  // budget and goes on holding the reading that the waits held.
  play(instance.port(), data, size, [&] {
    while (instance.waits.now.load() != 0) std::this_thread::yield();
  });

  // Only the canary stays connected, and it is served.
  if (!test_support::eventually([&] { return instance.connections().size() == 1; })) std::abort();
  // What the others held of the shared budgets must all come back, before the next
  // input's crowd counts on the room.
  if (!test_support::budgets_come_back(*instance.budgets())) std::abort();
  canary.send(R"({"id":1,"method":"Test.echo","params":["canary"]})");
  if (canary.receive() != R"({"id":1,"result":["canary"]})") std::abort();
  return 0;
}

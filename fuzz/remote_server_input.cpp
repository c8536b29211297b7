// Fuzz target for what a server connection reads: the input is one client's side of the
// stream, sent over loopback to a running server whose test adapter echoes, adds
// (overloads), fails, hands out host objects and calls the client back. The server must
// survive anything: no crash, no hang; once the stream ends the connection is closed and
// leaves the server's set, and another client is still served.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote_transport/raw_server.hpp"
#include "remote_transport/test_server.hpp"
#include "support/loopback.hpp"
#include "support/stream_exchange.hpp"

namespace {

using transport_test::Raw_Client;
using transport_test::Test_Instance;

Test_Instance& server() {
  static Test_Instance instance;
  static const bool started = [] {
    auto c = transport_test::loopback_configuration(3);
    c.timeout = 50;  // the input never answers a callback in time
    c.limits.max_message_bytes = 1 << 16;
    c.limits.max_depth = 64;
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

  // Each input from a loopback address of its own, 127.1.x.y in turn.
  static std::uint32_t inputs = 0;
  const std::uint32_t n = inputs++ % (1u << 16);
  const auto source = "127.1." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
  const int fd = test_support::connect_to("127.0.0.1", instance.port(), source);
  if (fd < 0) { perror("connect_to"); std::abort(); }
  test_support::exchange(fd, data, size);
  ::shutdown(fd, SHUT_WR);  // the end of the stream closes the server's connection
  test_support::drain(fd);
  ::close(fd);

  // Only the canary stays connected, and it is served.
  if (!test_support::eventually([&] { return instance.connections().size() == 1; })) std::abort();
  canary.send(R"({"id":1,"method":"Test.echo","params":["canary"]})");
  if (canary.receive() != R"({"id":1,"result":["canary"]})") std::abort();
  return 0;
}

// Fuzz target for the server half of the remote objects: the input is one client's side of
// the stream, sent over loopback to a launcher that publishes the test host. Whatever the
// messages name (methods, overloads, object ids, addresses, slot ids, futures), the server
// must answer or refuse without crashing or hanging; once the stream ends the connection
// closes, and another client is still served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote_objects/server/launcher.hpp"
#include "remote_transport/raw_server.hpp"
#include "support/loopback.hpp"
#include "support/stream_exchange.hpp"
#include "support/test_host.hpp"

namespace {

struct Published {
  Published() {
    Remote::Server::Configuration c;
    c.threads = 3;
    c.timeout = 50;  // futures that never settle, callbacks nobody answers
    c.endpoints = {{"127.0.0.1", 0}};
    c.limits.max_message_bytes = 1 << 16;
    c.limits.max_depth = 64;
    launcher.create(host.application());
    launcher.start(c);
  }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }
  // Scripts that reach the less common results.
  void script() {
    host.script("Lyth.start", JSON::Object{{"pending", "never"}});
    host.script("Value.trigger", JSON::Object{{"error", "failed"}});
    host.script("Lyth.active_measurement", JSON::Value());
    host.fail("Lyth.system_info", "the host failed");
    host.fail("Lyth.create_measurement", "", true);
  }

  test_host::Host host;
  Remote::Server::Launcher<Remote::Application> launcher;
};

Published& published() {
  static Published instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = published();
  static transport_test::Raw_Client canary("127.0.0.1", p.port());
  p.script();

  test_support::play_client_stream(p.port(), 2, data, size);

  if (!test_support::eventually([&] { return p.launcher.status().connections.size() == 1; }))
    std::abort();
  canary.send(R"({"id":1,"method":"Lyth.power_up","params":[0]})");
  if (canary.receive() != R"({"id":1,"result":null})") std::abort();
  // What the input made the host keep goes with it.
  p.host.reset();
  return 0;
}

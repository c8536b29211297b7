// A host program that keeps its running server in a function-local static and returns from
// main while a client of its own calls it: the exit destroys the statics made after the
// server's while the server's I/O threads still serve those calls, until the server's own
// static goes and stops it. What the threads of the server and of the client read on the
// way must outlive that destruction: the tables of the dispatch and of the proxies, the
// type names of property trees, the white space of the server's probes.
//
// The statics of this program hold the order of the exit, which destroys them in the
// reverse order of their making:
//   caller   made first, so it goes last: joins the calling thread, whose calls fail once
//            the server has stopped;
//   served   the test host's application, published on loopback; the server goes here;
//   checks   made before the first call and the first probe, so it goes after every
//            static that those made: it lets the calls run one more round, has the server
//            probe a client that ends its half of the stream now, and waits for both.
// It exits with status 0 and prints nothing when all went well; otherwise a sanitizer
// report, or a line saying what went wrong and status 1. Arguments are ignored (the test
// script passes GoogleTest's to every program that it runs under ThreadSanitizer).
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <variant>

#include "VelkIo/json/json.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_objects/server/launcher.hpp"
#include "remote_transport/raw_server.hpp"
#include "support/gate.hpp"
#include "support/loopback.hpp"
#include "support/test_host.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Gate;
using transport_test::Raw_Client;

// Globals, made before main: they outlive every function-local static.
Gate first_round;        // the calls have made what they use
Gate exit_began;         // main has returned: the checks run
Gate round_during_exit;  // a round that began after exit_began has ended (or the calls have)
Gate stop_expected;      // from here on the server may go, and the calls fail
Gate calls_ended;        // the calling thread has let go of its client

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "served_through_exit: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// One round of calls: each names objects in its arguments or its result (of three
// classes), and property trees cross both ways.
void call_round(Remote::Application& lyth) {
  const auto device = lyth.device("cam");
  lyth.reset(device);
  const auto measurement = lyth.measurement("m");
  measurement->activate(measurement->configuration("c"));
  lyth.clone_measurement(measurement);
  OProp tree;
  tree["gain"] = OProp(2.5);
  lyth.set_parameters_("p", tree);
  lyth.parameters_("p");
}

// Calls the host in rounds until a call fails, which may happen only once the server is
// allowed to go; the text of an earlier failure is returned.
std::string keep_calling(std::uint16_t port) {
  std::string failure;
  try {
    Remote::lyth::Client::Configuration c;
    c.host = "127.0.0.1";
    c.port = port;
    const auto lyth = Remote::lyth::get_application(c);
    for (;;) {
      const bool exiting = exit_began.opens_within(0ms);
      call_round(*lyth);
      first_round.open();
      if (exiting) round_during_exit.open();
    }
  } catch (const std::exception& e) {
    if (!stop_expected.opens_within(0ms)) failure = e.what();
  }
  // Nothing waits for a round that will not come.
  first_round.open();
  round_during_exit.open();
  calls_ended.open();
  return failure;
}

struct Caller {
  ~Caller() {
    if (!calls_ended.opens()) fail("the calls did not end once the server had stopped");
    thread.join();
    if (!failure.empty()) fail("a call failed while the server ran: " + failure);
  }
  std::thread thread;
  std::string failure;  // the thread's, read once it has ended
};

struct Served {
  Served() {
    host.set_recording(false);
    // Its future stays pending: a "Future.get" on it waits as long as the connection.
    host.script("Lyth.start", JSON::parse(R"({"pending": "held"})"));
    Remote::Server::Configuration c;
    c.threads = 4;
    c.timeout = 0;  // the waits have no limit
    c.endpoints = {{"127.0.0.1", 0}};
    launcher.create(host.application());
    launcher.start(c);
  }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }

  test_host::Host host;  // outlives the server
  Remote::Server::Launcher<Remote::Application> launcher;
};

std::string request(const std::string& method, const std::string& params, int id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" +
         params + "}";
}

// Has the server hold a wait of `client` on the host's pending future.
void hold_wait(Raw_Client& client) {
  client.send(request("Lyth.start", "[0,0]", 1));
  const std::string text = client.receive();
  const JSON::Value reply = JSON::parse(text.empty() ? "null" : text);
  const auto* map = std::get_if<JSON::Object>(&reply);
  if (!map || !map->count("result")) fail("Lyth.start answered " + text);
  client.send(request("Future.get", "[" + JSON::dump(map->at("result")) + "]", 2));
}

// Ends the client's half of the stream: the server, which holds its wait, probes it.
void end_half(Raw_Client& client) {
  if (::shutdown(client.fd(), SHUT_WR) != 0) fail("shutdown failed");
}

// Whether the server's probe (white space) reaches `client` before a step's time is up.
bool probed(Raw_Client& client) {
  while (test_support::wait_readable(client.fd())) {
    char c;
    const ssize_t n = ::recv(client.fd(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == ' ') return true;
  }
  return false;
}

// Made before any call or probe of the server, so that it goes after what they made.
class Exit_Checks {
 public:
  explicit Exit_Checks(std::uint16_t port) : early_("127.0.0.1", port), late_("127.0.0.1", port) {
    if (!early_.connected() || !late_.connected()) fail("cannot connect to the server");
  }
  Exit_Checks(const Exit_Checks&) = delete;
  Exit_Checks& operator=(const Exit_Checks&) = delete;

  // Both clients wait; the early one ends its half, and its first probe is seen.
  void before_exit() {
    hold_wait(early_);
    hold_wait(late_);
    end_half(early_);
    if (!probed(early_)) fail("the server never probed the client that ended its half");
  }

  ~Exit_Checks() {
    exit_began.open();
    end_half(late_);
    if (!probed(late_)) fail("the server never probed the client that ended its half in the exit");
    if (!round_during_exit.opens()) fail("no round of calls ended in the exit");
    stop_expected.open();
  }

 private:
  Raw_Client early_, late_;
};

}  // namespace

int main() {
  static Caller caller;
  static Served served;
  static Exit_Checks checks(served.port());
  caller.thread = std::thread([port = served.port()] { caller.failure = keep_calling(port); });
  if (!first_round.opens()) fail("the first round of calls never ended");
  checks.before_exit();
  return 0;  // the calls go on
}

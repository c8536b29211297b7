// lyth_fork_host static|local
//
// A host program for tests of what a child made by fork does to its parent's server. It
// publishes the test host's application (support/test_host.hpp) on 127.0.0.1, on a spare
// port (outside the range the system hands out of its own accord, so that a restart finds
// it free unless a socket of this program's holds it), through a launcher that lives in a
// function-local static ("static") or in a local of main ("local"), and writes one line,
// {"port": N}. Then it reads one command per line from its standard input and answers
// each with one line of JSON:
//   handler-exit N  from now on a call of the application's version() forks in its
//                   handler, on an I/O thread of the server; the child calls std::exit(N)
//                   there (the static destructors run), and the call answers the child's
//                   pid as its text. {"result": null}
//   fork-exit N     the main thread forks; the child calls std::exit(N). {"child": END}
//   fork-return N   the main thread forks; the child returns N from main, which lets go of
//                   the locals of main (the "local" launcher), then of the statics.
//                   {"child": END}
//   worker          the main thread forks a worker, which waits until end-worker, then
//                   ends with status 1 if it holds a socket of the server's port
//                   (listening or accepted), else 0. {"result": pid}
//   end-worker      lets the worker end. {"child": END}
//   wait PID        waits for the child PID. {"child": END}
//   restart         stops the server and starts it again on the same port; while
//                   another socket holds the port (a copy of the test beside this one that
//                   picked it), tries again until the tests' bound for a peer.
//                   {"result": port}, or {"error": text}
// END is "exit N", "signal N", or "hung" when the child had not ended within the tests'
// bound (it is killed then). The program ends at the end of its input, by returning from
// main.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "VelkIo/json/json.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/forked.hpp"
#include "support/loopback.hpp"
#include "support/test_host.hpp"

namespace {

using test_support::forked_child;

void say(const JSON::Value& value) { std::cout << JSON::dump(value) << std::endl; }

void say_end(pid_t pid) { say(JSON::Value(JSON::Object{{"child", test_support::end_of(pid)}})); }

// The test host's application, published on loopback.
struct Served {
  Served() {
    configuration.threads = 4;
    launcher.create(host.application());
    const bool started = test_support::on_a_spare_port([&](std::uint16_t port) {
      configuration.endpoints = {{"127.0.0.1", port}};
      return start();
    });
    if (!started) throw std::runtime_error("no spare port could be bound");
  }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }

  // Starts the server on the configured port; false where another socket holds it.
  bool start() {
    try {
      launcher.start(configuration);
      return true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::address_in_use) throw;
      return false;
    }
  }

  test_host::Host host;
  Remote::Server::Launcher<Remote::Application> launcher;
  Remote::Server::Configuration configuration;  // of a start on the same port
};

Served& static_served() {
  static Served served;
  return served;
}

std::optional<int> number(std::string_view text) {
  int n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The commands of the program; the status main returns with in a child that returns.
std::optional<int> serve(Served& served) {
  pid_t worker = -1;
  int worker_holds = -1;  // the write end of the pipe that the worker waits on
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string_view word = std::string_view(line).substr(0, space);
    const std::string_view rest =
        space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
    const auto n = number(rest);
    if (word == "handler-exit" && n) {
      served.host.on("Lyth.version", [status = *n](const test_host::Call&) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          forked_child = true;
          std::exit(status);
        }
        return JSON::Value(std::to_string(pid));
      });
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
    } else if ((word == "fork-exit" || word == "fork-return") && n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        forked_child = true;
        if (word == "fork-exit") std::exit(*n);
        return *n;
      }
      say_end(pid);
    } else if (line == "worker") {
      int pipe[2];
      if (::pipe2(pipe, O_CLOEXEC) != 0) {
        say(JSON::Value(JSON::Object{{"error", "no pipe"}}));
        continue;
      }
      const std::uint16_t port = served.port();
      worker = ::fork();
      if (worker == 0) {
        forked_child = true;
        ::close(pipe[1]);
        char byte;
        while (::read(pipe[0], &byte, 1) > 0) {
        }
        ::_exit(test_support::holds_socket_of(port, test_support::Port_Of::local) ? 1 : 0);
      }
      ::close(pipe[0]);
      worker_holds = pipe[1];
      say(JSON::Value(JSON::Object{{"result", static_cast<long>(worker)}}));
    } else if (line == "end-worker" && worker > 0) {
      ::close(worker_holds);
      say_end(worker);
      worker = -1;
    } else if (word == "wait" && n) {
      say_end(*n);
    } else if (line == "restart") {
      try {
        served.launcher.stop();
        const bool started = test_support::eventually([&] { return served.start(); });
        say(started ? JSON::Value(JSON::Object{{"result", served.port()}})
                    : JSON::Value(JSON::Object{{"error", "the port stayed taken"}}));
      } catch (const std::exception& e) {
        say(JSON::Value(JSON::Object{{"error", e.what()}}));
      }
    } else {
      say(JSON::Value(JSON::Object{{"error", "unknown command: " + line}}));
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "static" && mode != "local") {
    std::cerr << "usage: lyth_fork_host static|local\n";
    return 2;
  }
  std::optional<Served> local;
  Served& served = mode == "static" ? static_served() : local.emplace();
  say(JSON::Value(JSON::Object{{"port", served.port()}}));
  if (const auto status = serve(served)) return *status;
  return 0;
}

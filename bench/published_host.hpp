// The test host's application published on loopback by a server of this library, for the
// benchmarks that drive it with raw requests: "Lyth.version" answers "1.0.0" and nothing is
// recorded. `script` adds what a benchmark needs before the server starts.
#pragma once

#include <cstdint>
#include <utility>

#include "remote_objects/server/launcher.hpp"
#include "support/test_host.hpp"

namespace bench_peers {

struct Published_Host {
  template <class Script>
  Published_Host(std::uint64_t threads, Script&& script) {
    host.set_recording(false);
    host.script("Lyth.version", "1.0.0");
    std::forward<Script>(script)(host);
    Remote::Server::Configuration c;
    c.threads = threads;
    c.endpoints = {{"127.0.0.1", 0}};
    launcher.create(host.application());
    launcher.start(c);
  }
  explicit Published_Host(std::uint64_t threads) : Published_Host(threads, [](test_host::Host&) {}) {}
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }

  test_host::Host host;
  Remote::Server::Launcher<Remote::Application> launcher;
};

}  // namespace bench_peers

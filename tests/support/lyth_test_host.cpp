// lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]
//
// The test host (support/test_host.hpp) published on 127.0.0.1:PORT (0: a port the system
// chooses) for tests that run the client in another process, and for trying the server by
// hand. Each Wire.method=JSON argument scripts a result. Once listening it writes one line,
// {"port": N}, to its standard output; then it reads one command per line from its
// standard input and answers each with one line of JSON: the commands of
// test_host::Host::command, and
//   status    {"result": {"running": bool, "created": bool, "connections": ["addr:port"]}}
//   quit      {"result": null}, then stops (as the end of the input does).
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "VelkIo/json/json.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/test_host.hpp"

namespace {

void say(const JSON::Value& value) { std::cout << JSON::dump(value) << std::endl; }

int usage() {
  std::cerr << "usage: lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  test_host::Host host;
  Remote::Server::Configuration configuration;
  configuration.threads = 4;
  configuration.timeout = 10000;
  try {
    const unsigned long port = std::stoul(argv[1]);
    if (port > 65535) return usage();
    configuration.endpoints = {{"127.0.0.1", static_cast<int>(port)}};
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if ((arg == "--threads" || arg == "--timeout") && i + 1 < argc) {
        const auto n = std::stoll(argv[++i]);
        if (arg == "--threads")
          configuration.threads = static_cast<std::uint64_t>(n);
        else
          configuration.timeout = n;
        continue;
      }
      const auto equals = arg.find('=');
      if (equals == std::string::npos) return usage();
      host.script(arg.substr(0, equals), JSON::parse(arg.substr(equals + 1)));
    }
  } catch (const std::exception& e) {
    std::cerr << "lyth_test_host: " << e.what() << "\n";
    return usage();
  }

  Remote::Server::Launcher<Remote::Application> launcher;
  try {
    launcher.create(host.application());
    launcher.start(configuration);
  } catch (const std::exception& e) {
    std::cerr << "lyth_test_host: " << e.what() << "\n";
    return 1;
  }
  say(JSON::Value(JSON::Object{{"port", launcher.listening_endpoints().at(0).port()}}));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") {
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
      break;
    }
    if (line == "status") {
      const auto status = launcher.status();
      JSON::Array connections(status.connections.begin(), status.connections.end());
      say(JSON::Value(JSON::Object{
          {"result", JSON::Value(JSON::Object{{"running", status.running},
                                              {"created", status.created},
                                              {"connections", std::move(connections)}})}}));
      continue;
    }
    say(host.command(line));
  }
  launcher.destroy();
  return 0;
}

// lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]
//
// The test host (support/test_host.hpp) published on 127.0.0.1:PORT (0: a port the system
// chooses) for tests that run the client in another process, and for trying the server by
// hand. Each Wire.method=JSON argument scripts a result. Once listening it writes one line,
// {"port": N}, to its standard output; then it reads one command per line from its
// standard input and answers each with one line of JSON: the commands of
// test_host::Host::command, and
//   status    {"result": {"running": bool, "created": bool, "connections": ["addr:port"]}}
//   stack LABEL TYPE S0 [S1 ...]
//             Stack:LABEL gets samples of its own in a shared-memory segment of this
//             process: element type TYPE (a stack type code), sizes S0, S1, ..., byte i
//             holding i % 251; its type(), shape() and share() answer them.
//             {"result": segment name}
//   spawn COMMAND
//             runs the command on a thread of its own and answers {"result": null} at
//             once (its own answer is dropped): callbacks that a test fires this way may
//             run at the same time as others.
//   repeat N COMMAND
//             runs the command N times (benchmarks: callbacks fired in a row) and answers
//             the last answer
//   record on|off
//             whether calls are journaled (off for benchmarks: the journal only grows)
//   quit      {"result": null}, then stops (as the end of the input does).
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/json/json.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/test_host.hpp"

namespace {

void say(const JSON::Value& value) { std::cout << JSON::dump(value) << std::endl; }

int usage() {
  std::cerr << "usage: lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]\n";
  return 2;
}

// Stacks with samples in shared memory, by object name ("Stack:s1").
class Shared_Stacks {
 public:
  explicit Shared_Stacks(test_host::Host& host) : host_(host) {}

  JSON::Value add(std::string const& arguments) {
    std::istringstream words(arguments);
    std::string label;
    unsigned long type = 0;
    words >> label >> type;
    std::vector<std::size_t> shape;
    for (unsigned long size; words >> size;) shape.push_back(size);
    const std::size_t element = velk_dt_get_size(static_cast<int>(type));
    if (label.empty() || shape.empty() || element == 0)
      throw std::invalid_argument("usage: stack LABEL TYPE S0 [S1 ...]");
    std::size_t bytes = element;
    for (auto size : shape)
      if (size == 0 || bytes > (std::size_t(1) << 32) / size)
        throw std::invalid_argument("A test stack has 1 to 4 GiB of samples.");
      else
        bytes *= size;
    auto samples = std::make_shared<Velk::Array>(bytes);
    for (std::size_t i = 0; i < bytes; ++i) samples->data()[i] = static_cast<std::uint8_t>(i % 251);
    const std::string name = samples->share();
    std::lock_guard lock(mutex_);
    if (stacks_.empty()) answer_for_stacks();
    stacks_["Stack:" + label] = {static_cast<unsigned>(type), std::move(shape), std::move(samples)};
    return JSON::Value(name);
  }

 private:
  struct Entry {
    unsigned type;
    std::vector<std::size_t> shape;
    std::shared_ptr<Velk::Array> samples;
  };

  void answer_for_stacks() {
    host_.on("Stack.type", [this](test_host::Call const& call) {
      const auto* entry = find(call.object);
      return JSON::Value(entry ? entry->type : 0u);
    });
    host_.on("Stack.shape", [this](test_host::Call const& call) {
      const auto* entry = find(call.object);
      return entry ? Remote::wire::write(entry->shape) : JSON::Value(JSON::Array());
    });
    host_.on("Stack.share", [this](test_host::Call const& call) {
      const auto* entry = find(call.object);
      return JSON::Value(entry ? std::string(entry->samples->share()) : std::string());
    });
  }

  Entry const* find(std::string const& object) {
    std::lock_guard lock(mutex_);
    const auto it = stacks_.find(object);
    return it == stacks_.end() ? nullptr : &it->second;
  }

  test_host::Host& host_;
  std::mutex mutex_;
  std::map<std::string, Entry> stacks_;  // entries are never removed
};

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

  Shared_Stacks stacks(host);
  std::vector<std::thread> spawned;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("spawn ")) {
      spawned.emplace_back([&host, command = line.substr(6)] { host.command(command); });
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
      continue;
    }
    if (line == "record on" || line == "record off") {
      host.set_recording(line == "record on");
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
      continue;
    }
    if (line.starts_with("repeat ")) {
      std::istringstream words(line.substr(7));
      unsigned long count = 0;
      words >> count;
      std::string command;
      std::getline(words >> std::ws, command);
      JSON::Value answer(JSON::Object{{"result", JSON::Value()}});
      for (unsigned long i = 0; i < count; ++i) answer = host.command(command);
      say(answer);
      continue;
    }
    if (line.starts_with("stack ")) {
      try {
        say(JSON::Value(JSON::Object{{"result", stacks.add(line.substr(6))}}));
      } catch (const std::exception& e) {
        say(JSON::Value(JSON::Object{{"error", std::string(e.what())}}));
      }
      continue;
    }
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
  for (auto& thread : spawned) thread.join();
  return 0;
}

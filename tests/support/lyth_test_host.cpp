// lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]
//
// The test host (support/test_host.hpp) published on 127.0.0.1:PORT (0: a port the system
// chooses) for tests that run the client in another process, and for trying clients by
// hand; its usage text below says what a user needs. Each Wire.method=JSON argument
// scripts a result. Once listening it writes one line, {"port": N}, to its standard
// output; then it reads one command per line from its standard input and answers each
// with one line of JSON, until "quit" or the end of its input: the commands of
// test_host::Host::command, and
//   status    {"result": {"running": bool, "created": bool, "connections": ["addr:port"]}}
//   stack LABEL TYPE S0 [S1 ...]
//             Stack:LABEL gets samples of its own in a shared-memory segment of this
//             process: element type TYPE (a stack type code), sizes S0, S1, ..., byte i
//             holding i % 251; its type(), shape() and share() answer them, after a
//             reset too. {"result": segment name}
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
// A command that is none of these is refused with all of them; one of these without what
// it takes with its usage.
// Bad arguments print the usage and end the program with status 2.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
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

constexpr char usage_text[] = R"(usage: lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]
       lyth_test_host --help

A fake host application for trying clients: it listens on 127.0.0.1:PORT (0: a free port
the system chooses), records every call and answers each with what a script set, else a
default (version() "16.3", 0, "", [], objects made on first use). Each Wire.method=JSON
scripts a result, e.g. 'Lyth.measurement_names=["overview"]'.

Once listening it prints {"port": N}, then reads one command per line from its standard
input and prints one line of JSON for each, {"result": ...} or {"error": ...}. It stops at
"quit" or at the end of its input. Started in the background of a shell (&) it has no
input: in a script it exits at once, and an interactive shell stops it, its server with
it, as soon as it reads. In the background, keep its input open instead:
    sleep infinity | lyth_test_host 12345 &

  --threads N    the server's I/O threads (1 to 256, default 4)
  --timeout MS   how long a callback request waits for the client (default 10000, 0: ever)

Commands (KEY: Wire.method, e.g. Lyth.version or Device.get; NAME: an object, e.g.
Device:cam or Stack:active_stack, as device("cam") and active_stack() make them):
  script KEY JSON      calls of KEY answer JSON (an object: its label; a future: {"value": v})
  fail KEY TEXT        calls of KEY fail with TEXT
  unscript KEY         calls of KEY answer the default again
  stack LABEL TYPE S0 [S1 ...]  Stack:LABEL gets samples in shared memory (TYPE 4: uint16)
  fire SIGNAL [LIST]   calls the callbacks of SIGNAL (measurement_cb, ...) with LIST's items
  connected SIGNAL     the callbacks connected to SIGNAL
  resolve LABEL JSON   the future scripted {"pending": "LABEL"} becomes ready with JSON
  reject LABEL TEXT    the future scripted {"pending": "LABEL"} fails with TEXT
  journal              every call recorded so far
  clear                empties the journal
  record on|off        whether calls are recorded
  alive NAME           whether the object still lives
  release NAME         the host lets go of the object
  reset                forgets scripts, journal, callbacks, objects and futures
  status               whether the server runs, and its connections
  spawn COMMAND        runs COMMAND on a thread of its own and answers at once
  repeat N COMMAND     runs COMMAND N times and answers the last answer
  quit                 stops
A command, KEY, SIGNAL, LABEL or TYPE that the host does not know is refused with those it
knows, a command without what it takes with its usage. An empty line answers null.
)";

static_assert(std::string_view(test_host::default_version) == "16.3", "the usage names it");

// The program's own commands, each with what it takes, beside those of the host
// (test_host::command_usages).
constexpr std::string_view own_usages[] = {"stack LABEL TYPE S0 [S1 ...]", "record on|off",
                                           "status", "spawn COMMAND", "repeat N COMMAND", "quit"};

std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// The answer to a line whose command the host does not run: the usage of one of the
// program's own that lacks what it takes, else the refusal of a command that is none of
// them, which lists them all; nothing for a command of the host.
std::optional<JSON::Value> not_the_hosts(std::string_view line) {
  const auto word = first_word(line);
  const auto error = [](std::string text) {
    return JSON::Value(JSON::Object{{"error", std::move(text)}});
  };
  for (auto usage : own_usages)
    if (first_word(usage) == word) return error("usage: " + std::string(usage));
  std::string commands;
  for (auto usage : test_host::command_usages) {
    if (first_word(usage) == word) return std::nullopt;
    commands += std::string(first_word(usage)) + ", ";
  }
  // A blank line is the host's too: it answers it with null.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  for (auto usage : own_usages) commands += std::string(first_word(usage)) + ", ";
  commands.resize(commands.size() - 2);
  return error("Unknown command: " + std::string(word) + "; the commands: " + commands + ".");
}

int usage(std::string const& why) {
  std::cerr << "lyth_test_host: " << why << "\n" << usage_text;
  return 2;
}

// The whole of `text` as a number from `low` to `high`; nothing when it is not one.
template <class N>
std::optional<N> number(std::string_view text, N low, N high) {
  N n{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n < low || n > high) return std::nullopt;
  return n;
}

// The type codes of stack samples, as the refusal of another lists them.
constexpr int sample_types[] = {velk_dt_uint8,  velk_dt_int8,   velk_dt_uint16,       velk_dt_int16,
                                velk_dt_uint32, velk_dt_int32,  velk_dt_uint64,       velk_dt_int64,
                                velk_dt_single, velk_dt_double, velk_dt_cplx_single, velk_dt_cplx_double};

// Stacks with samples in shared memory, by object name ("Stack:s1").
class Shared_Stacks {
 public:
  explicit Shared_Stacks(test_host::Host& host) : host_(host) {}

  JSON::Value add(std::string const& arguments) {
    std::istringstream words(arguments);
    std::string label, type_word;
    words >> label >> type_word;
    std::vector<std::string> size_words;
    for (std::string word; words >> word;) size_words.push_back(word);
    if (label.empty() || type_word.empty() || size_words.empty())
      throw std::invalid_argument("usage: stack LABEL TYPE S0 [S1 ...]");
    const auto type = number<unsigned>(type_word, 1, std::numeric_limits<int>::max());
    const std::size_t element = type ? velk_dt_get_size(static_cast<int>(*type)) : 0;
    if (element == 0) {
      std::string known;
      for (int code : sample_types)
        known += (known.empty() ? "" : ", ") + std::to_string(code) + " (" + velk_dt_get_name(code) + ")";
      throw std::invalid_argument("No stack type " + type_word + "; the types: " + known + ".");
    }
    // A refused size is named: one that is no count of samples, or sizes that together
    // hold too much (a size beyond 2^64 among them).
    constexpr char limit[] = " A test stack has 1 to 4 GiB of samples.";
    std::vector<std::size_t> shape;
    std::size_t bytes = element;
    for (auto const& word : size_words) {
      std::size_t size = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), size);
      if (end != word.data() + word.size() || error == std::errc::invalid_argument ||
          (error == std::errc() && size == 0))
        throw std::invalid_argument("The size " + word + " is not a whole number from 1." + limit);
      if (error == std::errc::result_out_of_range || bytes > (std::size_t(1) << 32) / size) {
        std::string sizes;
        for (auto const& w : size_words) sizes += (sizes.empty() ? "" : " ") + w;
        throw std::invalid_argument("The sizes " + sizes + " of " +
                                    velk_dt_get_name(static_cast<int>(*type)) +
                                    " samples make more than 4 GiB." + limit);
      }
      bytes *= size;
      shape.push_back(size);
    }
    auto samples = std::make_shared<Velk::Array>(bytes);
    for (std::size_t i = 0; i < bytes; ++i) samples->data()[i] = static_cast<std::uint8_t>(i % 251);
    const std::string name = samples->share();
    std::lock_guard lock(mutex_);
    if (stacks_.empty()) answer_for_stacks();
    stacks_["Stack:" + label] = {*type, std::move(shape), std::move(samples)};
    return JSON::Value(name);
  }

  // The answers are scripts of the host, which its reset forgets; the stacks stay.
  void answer_again() {
    std::lock_guard lock(mutex_);
    if (!stacks_.empty()) answer_for_stacks();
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
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (auto arg : args)
    if (arg == "--help" || arg == "-h") {
      std::cout << usage_text;
      return 0;
    }
  if (args.empty()) return usage("no PORT");
  test_host::Host host;
  Remote::Server::Configuration configuration;
  configuration.threads = 4;
  configuration.timeout = 10000;
  const auto port = number<int>(args[0], 0, 65535);
  if (!port) return usage("the port is a number from 0 to 65535, not \"" + std::string(args[0]) + "\"");
  configuration.endpoints = {{"127.0.0.1", *port}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--threads" || arg == "--timeout") {
      const auto value = i + 1 < args.size() ? args[++i] : std::string_view();
      if (arg == "--threads") {
        const auto threads = number<std::uint64_t>(value, 1, 256);
        if (!threads) return usage("--threads takes a number from 1 to 256");
        configuration.threads = *threads;
      } else {
        const auto timeout = number<std::int64_t>(value, 0, std::numeric_limits<std::int64_t>::max());
        if (!timeout) return usage("--timeout takes a number of milliseconds");
        configuration.timeout = *timeout;
      }
      continue;
    }
    const auto equals = arg.find('=');
    if (arg.starts_with("-") || equals == std::string_view::npos)
      return usage("neither an option nor Wire.method=JSON: \"" + std::string(arg) + "\"");
    // As the command "script" takes it, which refuses a method the host does not have.
    const auto answer = host.command("script " + std::string(arg.substr(0, equals)) + " " +
                                     std::string(arg.substr(equals + 1)));
    const auto& members = answer.get<JSON::Object>();
    if (const auto error = members.find("error"); error != members.end())
      return usage(std::string(arg) + ": " + error->second.get<std::string>());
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
  // The host's own commands.
  const auto host_command = [&host, &stacks](std::string const& command) {
    auto answer = host.command(command);
    if (command == "reset") stacks.answer_again();
    return answer;
  };
  std::vector<std::thread> spawned;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("spawn ")) {
      spawned.emplace_back([&host_command, command = line.substr(6)] { host_command(command); });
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
      for (unsigned long i = 0; i < count; ++i) answer = host_command(command);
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
    if (auto refused = not_the_hosts(line)) {
      say(*refused);
      continue;
    }
    say(host_command(line));
  }
  launcher.destroy();
  for (auto& thread : spawned) thread.join();
  return 0;
}

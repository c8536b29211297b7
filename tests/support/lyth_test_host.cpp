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
//             reset too. {"result": segment name}. Where shared memory has no room for
//             them, the answer is that error, and the stack stays with its samples
//             private: each share() of a client is answered the error of its own attempt.
//   spawn COMMAND
//             runs the host's command on a thread of its own and answers {"result": null}
//             at once (its own answer is dropped): callbacks that a test fires this way
//             may run at the same time as others. At most max_spawned (256) run at once;
//             beyond them spawn is refused. The thread of a command is joined once the
//             command has ended.
//   repeat N COMMAND
//             runs the host's command N times, 1 to max_repeat (benchmarks: callbacks
//             fired in a row), and answers the last answer
//   record on|off
//             whether calls are journaled (off for benchmarks: the journal only grows)
//   quit      {"result": null}, then stops (as the end of the input does): the server
//             first, which fails the callbacks that spawned commands wait for, then it
//             waits for the spawned commands, then lets the application go, and its stacks
//             with their shared-memory segments.
// SIGTERM, SIGINT and SIGHUP stop it as quit does (without an answer), once the command
// that runs has ended (a repeat after its current run), and it then ends by that signal,
// so that whoever started it sees it ended so; a second one ends it at once. A signal
// that was ignored when it started stays ignored (nohup keeps it running).
// A command that is none of these is refused with all of them; one of these without what
// it takes with its usage. The blanks around a line do not count, and what a refusal
// quotes of it shows control bytes and bytes that are no UTF-8 as escapes: every answer
// is one line of JSON in UTF-8, and the program hears the next line after it.
// Bad arguments print the usage and end the program with status 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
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
#include <utility>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/json/json.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/test_host.hpp"

namespace {

using test_host::shown;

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
SIGTERM, SIGINT (Ctrl-C) and SIGHUP stop it as "quit" does, its shared memory removed, and
it then ends by that signal (status 143, 130 or 129 in a shell); a second one ends it at
once, as it stands.

  --threads N    the server's I/O threads (1 to 256, default 4)
  --timeout MS   how long a callback request waits for the client (default 10000, 0: ever)

Commands (KEY: Wire.method, e.g. Lyth.version or Device.get; NAME: an object, e.g.
Device:cam or Stack:active_stack, as device("cam") and active_stack() make them):
  script KEY JSON      calls of KEY answer JSON (an object: its label; a future: {"value": v})
  fail KEY TEXT        calls of KEY fail with TEXT
  unscript KEY         calls of KEY answer the default again
  stack LABEL TYPE S0 [S1 ...]  Stack:LABEL gets samples in shared memory (TYPE 4: uint16)
  fire SIGNAL [LIST]   calls the callbacks of SIGNAL (measurement_cb, ...) with LIST's items;
                       one whose client has gone answers {"expired": true} and is dropped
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
  repeat N COMMAND     runs COMMAND N times (N: 1 to 1000000) and answers the last answer
  quit                 stops
spawn and repeat run the commands of the host: all of these but stack, record, status,
spawn, repeat and quit. At most 256 spawned commands run at once; spawn refuses more until
one has ended. A command, KEY, SIGNAL, LABEL or TYPE that the host does not know is
refused with those it knows; a command without what it takes, or with JSON that does not
read or text after its JSON, with its usage. Blanks around a command do not count, and an
empty line answers null.
)";

static_assert(std::string_view(test_host::default_version) == "16.3", "the usage names it");

// How often repeat runs its command at most: enough for any benchmark, and a count that
// a slip of the keyboard makes huge still ends.
constexpr unsigned long max_repeat = 1000000;
static_assert(max_repeat == 1000000, "the usage names it");

// How many spawned commands run at once at most: more than tests fire at the same time,
// and few enough threads for any machine, whatever a script sends.
constexpr std::size_t max_spawned = 256;
static_assert(max_spawned == 256, "the usage names it");

// The program's own commands, each with what it takes, beside those of the host
// (test_host::command_usages).
constexpr std::string_view spawn_usage = "spawn COMMAND", repeat_usage = "repeat N COMMAND";
constexpr std::string_view own_usages[] = {"stack LABEL TYPE S0 [S1 ...]", "record on|off", "status",
                                           spawn_usage, repeat_usage, "quit"};

std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// What follows the first word of `text`, without the blanks around it.
std::string_view after_word(std::string_view text) {
  const auto space = text.find(' ');
  return space == std::string_view::npos ? std::string_view() : test_host::trimmed(text.substr(space + 1));
}

JSON::Value refused(std::string text) { return JSON::Value(JSON::Object{{"error", std::move(text)}}); }

// The command words of `usages`, as refusals list them: "script, fail, ...".
template <class Usages>
std::string words_of(Usages const& usages) {
  std::string words;
  for (std::string_view usage : usages) test_host::append_listed(words, ", ", first_word(usage));
  return words;
}

bool the_hosts(std::string_view word) {
  return std::ranges::any_of(test_host::command_usages,
                             [word](std::string_view usage) { return first_word(usage) == word; });
}

// The answer to a line (trimmed) whose command the host does not run: the usage of one of
// the program's own that lacks what it takes, else the refusal of a command that is none
// of them, which lists them all; nothing for a command of the host, or an empty line,
// which the host answers with null.
std::optional<JSON::Value> not_the_hosts(std::string_view line) {
  const auto word = first_word(line);
  if (line.empty() || the_hosts(word)) return std::nullopt;
  for (auto usage : own_usages)
    if (first_word(usage) == word) return refused("usage: " + std::string(usage));
  return refused("Unknown command: " + shown(word) + "; the commands: " + words_of(test_host::command_usages) +
                 ", " + words_of(own_usages) + ".");
}

// The refusal of a COMMAND that spawn or repeat (`usage`) does not run: they run the
// host's commands alone (the program's own would stop it, nest without end, or race its
// shutdown on a spawned thread).
std::optional<JSON::Value> not_for_the_host(std::string_view usage, std::string_view command) {
  const auto word = first_word(command);
  if (the_hosts(word)) return std::nullopt;
  return refused(std::string(first_word(usage)) + " takes one of the host's commands (" +
                 words_of(test_host::command_usages) + "), not " + shown(word) +
                 "; usage: " + std::string(usage));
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
        test_host::append_listed(known, ", ", std::to_string(code) + " (" + velk_dt_get_name(code) + ")");
      throw std::invalid_argument("No stack type " + shown(type_word) + "; the types: " + known + ".");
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
        throw std::invalid_argument("The size " + shown(word) + " is not a whole number from 1." + limit);
      if (error == std::errc::result_out_of_range || bytes > (std::size_t(1) << 32) / size) {
        std::string sizes;
        for (auto const& w : size_words) test_host::append_listed(sizes, " ", shown(w));
        throw std::invalid_argument("The sizes " + sizes + " of " +
                                    velk_dt_get_name(static_cast<int>(*type)) +
                                    " samples make more than 4 GiB." + limit);
      }
      bytes *= size;
      shape.push_back(size);
    }
    auto samples = std::make_shared<Velk::Array>(bytes);
    std::uint8_t* const data = samples->data();
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    {
      // The stack that had the label goes after the lock (it may hold the last of its
      // segment) and before the new samples take their room in shared memory; an answer
      // being made from it keeps it until then.
      Entry replaced;
      std::lock_guard lock(mutex_);
      if (stacks_.empty()) answer_for_stacks();
      replaced = std::exchange(stacks_["Stack:" + label], Entry{*type, std::move(shape), samples});
    }
    // A stack whose samples find no room in shared memory stays, its samples private, as a
    // host's stack does until a client asks for them: each share() then fails as this does.
    return JSON::Value(std::string(samples->share()));
  }

  // The answers are scripts of the host, which its reset forgets; the stacks stay.
  void answer_again() {
    std::lock_guard lock(mutex_);
    if (!stacks_.empty()) answer_for_stacks();
  }

 private:
  struct Entry {
    unsigned type = 0;
    std::vector<std::size_t> shape;
    std::shared_ptr<Velk::Array> samples;
  };

  void answer_for_stacks() {
    host_.on("Stack.type", [this](test_host::Call const& call) {
      const auto entry = find(call.object);
      return JSON::Value(entry ? entry->type : 0u);
    });
    host_.on("Stack.shape", [this](test_host::Call const& call) {
      const auto entry = find(call.object);
      return entry ? Remote::wire::write(entry->shape) : JSON::Value(JSON::Array());
    });
    host_.on("Stack.share", [this](test_host::Call const& call) {
      const auto entry = find(call.object);
      return JSON::Value(entry ? std::string(entry->samples->share()) : std::string());
    });
  }

  // A copy of the stack's entry: the console may give the label a new stack at any moment,
  // and the copy keeps the samples it names alive until the answer is made.
  std::optional<Entry> find(std::string const& object) {
    std::lock_guard lock(mutex_);
    const auto it = stacks_.find(object);
    if (it == stacks_.end()) return std::nullopt;
    return it->second;
  }

  test_host::Host& host_;
  std::mutex mutex_;
  std::map<std::string, Entry> stacks_;  // entries are never removed
};

// The threads of spawned commands. Each is joined once its command has ended (at the next
// spawn, or by end()), so that the program holds at most max_spawned of them however many
// commands were spawned.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { end(); }

  // Runs `command` on a thread of its own; false, and nothing runs, while max_spawned
  // commands run already. std::system_error when no thread can be started.
  bool start(std::function<void()> command) {
    std::lock_guard lock(mutex_);
    join_ended();
    if (threads_.size() >= max_spawned) return false;
    const auto place = threads_.emplace(threads_.end());
    try {
      *place = std::thread([this, place, command = std::move(command)] {
        command();
        std::lock_guard lock(mutex_);
        ended_.push_back(place);
        changed_.notify_all();
      });
    } catch (...) {
      threads_.erase(place);
      throw;
    }
    return true;
  }

  // Waits until every spawned command has ended, and joins their threads. Every command of
  // the host ends by itself once the server has stopped: the callbacks that fire calls then
  // fail at once, and a future that one returns is waited for 5 s at most.
  void end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_.size() == threads_.size(); });
    join_ended();
  }

 private:
  // Joins the threads whose commands have ended (mutex_ held). Each said so under the lock
  // as its last step and takes it no more: it has only to return.
  void join_ended() {
    for (const auto place : ended_) {
      place->join();
      threads_.erase(place);
    }
    ended_.clear();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::thread> threads_;                        // not yet joined
  std::vector<std::list<std::thread>::iterator> ended_;  // of threads_, whose commands ended
};

// ---- the end signals ----------------------------------------------------------------------
// SIGTERM, SIGINT and SIGHUP end the program as "quit" does. Their handler only notes the
// first of them and writes a byte to a pipe, which the console's wait watches beside the
// standard input; the main thread then stops everything as at quit, and ends by that signal
// once all is let go (end_by_signal). The handler puts the default action back for all
// three, so that a second one ends the program at once, in whatever it waits for.

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr char const* end_signal_names[] = {"SIGTERM", "SIGINT", "SIGHUP"};
static_assert(std::atomic<int>::is_always_lock_free, "the handler sets it");
std::atomic<int> end_signal{0};   // the first that came, 0 before
int end_pipe[2] = {-1, -1};       // the handler writes to [1]; the console watches [0]
bool handled[std::size(end_signals)] = {};  // whose handler is ours

extern "C" void on_end_signal(int number) {
  const int saved = errno;
  int none = 0;
  end_signal.compare_exchange_strong(none, number);
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(end_pipe[1], &byte, 1);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (std::size_t i = 0; i < std::size(end_signals); ++i)
    if (handled[i]) ::sigaction(end_signals[i], &fallback, nullptr);
  errno = saved;
}

// Handles the end signals that were not ignored when the program started (nohup's HUP, or
// INT in a script's background job, stay ignored). An error's text when it cannot.
std::optional<std::string> handle_end_signals() {
  if (::pipe2(end_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::string("no pipe for the end signals: ") + std::strerror(errno);
  struct sigaction ours {};
  ours.sa_handler = on_end_signal;
  ours.sa_flags = SA_RESTART;  // the server's threads go on with what they wait for
  sigfillset(&ours.sa_mask);
  for (std::size_t i = 0; i < std::size(end_signals); ++i) {
    struct sigaction found {};
    if (::sigaction(end_signals[i], nullptr, &found) != 0 || found.sa_handler == SIG_IGN) continue;
    handled[i] = true;
    if (::sigaction(end_signals[i], &ours, nullptr) != 0) {
      handled[i] = false;
      return std::string("no handler for ") + end_signal_names[i] + ": " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

// Ends the program by the end signal that came, if one came, as it would have ended
// without a handler: its parent sees it ended by that signal.
void end_by_signal() {
  const int number = end_signal.load();
  if (number == 0) return;
  std::cout.flush();
  ::signal(number, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, number);
  ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(number);
}

// The lines of the standard input, read as they come, while the console also waits for
// an end signal.
class Console {
 public:
  // The next line, without its newline (a last line without one too); nothing at the end
  // of the input, or once an end signal has come (the lines read after it are dropped).
  std::optional<std::string> line() {
    for (;;) {
      if (end_signal.load() != 0) return std::nullopt;
      if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (ended_) {
        if (buffered_.empty()) return std::nullopt;
        return std::exchange(buffered_, std::string());
      }
      pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {end_pipe[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno != EINTR) ended_ = true;
        continue;
      }
      if (watched[0].revents == 0) continue;  // the signal's byte: the check above ends
      char chunk[4096];
      const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0)
        buffered_.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        ended_ = true;  // the end of the input, or an input that cannot be read
    }
  }

 private:
  std::string buffered_;  // read, not yet handed out
  bool ended_ = false;
};

// The program, until quit, the end of its input or an end signal; its exit status.
int serve(std::vector<std::string_view> const& args);

}  // namespace

int main(int argc, char** argv) {
  const int status = serve(std::vector<std::string_view>(argv + 1, argv + argc));
  end_by_signal();
  return status;
}

namespace {

int serve(std::vector<std::string_view> const& args) {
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

  if (const auto failure = handle_end_signals()) {
    std::cerr << "lyth_test_host: " << *failure << "\n";
    return 1;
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
  const auto host_command = [&host, &stacks](std::string_view command) {
    auto answer = host.command(command);
    if (command == "reset") stacks.answer_again();
    return answer;
  };
  Spawned spawned;
  Console console;
  while (const auto input = console.line()) {
    const auto line = test_host::trimmed(*input);
    const auto word = first_word(line);
    const auto rest = after_word(line);
    if (word == "spawn" && !rest.empty()) {
      if (auto refusal = not_for_the_host(spawn_usage, rest)) {
        say(*refusal);
        continue;
      }
      try {
        if (!spawned.start([&host_command, command = std::string(rest)] { host_command(command); })) {
          say(refused("Spawned commands run at most " + std::to_string(max_spawned) +
                      " at once; spawn again once one has ended."));
          continue;
        }
      } catch (const std::system_error& e) {
        say(refused(std::string("No thread for the spawned command: ") + e.what()));
        continue;
      }
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
      continue;
    }
    if (line == "record on" || line == "record off") {
      host.set_recording(line == "record on");
      say(JSON::Value(JSON::Object{{"result", JSON::Value()}}));
      continue;
    }
    if (word == "repeat" && !after_word(rest).empty()) {
      const auto count_word = first_word(rest);
      const auto command = after_word(rest);
      const auto count = number<unsigned long>(count_word, 1, max_repeat);
      if (!count) {
        say(refused("The count " + shown(count_word) + " is not a whole number from 1 to " +
                    std::to_string(max_repeat) + "; usage: " + std::string(repeat_usage)));
        continue;
      }
      if (auto refusal = not_for_the_host(repeat_usage, command)) {
        say(*refusal);
        continue;
      }
      // An end signal cuts it short: the program ends after the current run.
      JSON::Value answer;
      for (unsigned long i = 0; i < *count && end_signal.load() == 0; ++i) answer = host_command(command);
      say(answer);
      continue;
    }
    if (word == "stack" && !rest.empty()) {
      try {
        say(JSON::Value(JSON::Object{{"result", stacks.add(std::string(rest))}}));
      } catch (const std::exception& e) {
        say(refused(e.what()));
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
    if (auto refusal = not_the_hosts(line)) {
      say(*refusal);
      continue;
    }
    say(host_command(line));
  }
  // Spawned commands use the server's connections until they end: the server stops first,
  // which fails at once the callbacks that they wait for (with --timeout 0 a client could
  // hold them for ever), and goes once they have ended.
  launcher.stop();
  spawned.end();
  launcher.destroy();
  return 0;
}

}  // namespace

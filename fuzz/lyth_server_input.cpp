// Fuzz target for the server half of the remote objects: the input is one client's side of
// the stream, sent over loopback to a launcher that publishes the test host. Whatever the
// messages name (methods, overloads, object ids, addresses, slot ids, futures), the server
// must answer or refuse without crashing or hanging; once the stream ends the connection
// closes, and another client is still served.
//
// The ids of host objects are process addresses, which no input can know. So "@N" in the
// input stands for the result of the request whose id is the integer N: the client waits
// for that reply before it sends on, and sends its "result" there (null when the request
// failed, when its reply never comes, or when no request of that id was sent). So an input
// can call methods of the objects the host handed out ("Value.get" on what "Lyth.value_at"
// answered), wait on a host's own future ("Future.get" on what "Promise.get_future"
// answered), settle it through its promise, and release it while a wait holds it. Besides,
// the input plays the host's part where a client cannot:
//   "@+label", "@-label"  the host resolves (with the text "label") or rejects (with the
//                         text "rejected") its pending future "label": "start" of
//                         Lyth.start, "hook" of Lyth.call_hook, "async" of
//                         Value.set_async (each pending until then);
//   "@!signal"            the host fires its signal (a name of fire_table() below) on a
//                         thread of its own: each callback of that signal that the input
//                         connected sends a callback request, which waits for the client's
//                         answer (an input fires at most 32 times; later marks do nothing);
//   "@?"                  the id of the next callback request that the server sent (waited
//                         for while a firing still runs; null when none comes), so that the
//                         input can answer it, with "deletions" or as a vanished slot.
// The input's first byte may choose how the client plays (test_support::Stream_Manner):
// one that stops reading, one that vanishes, one beside a client that holds much of the
// server's reading budget, one that the server has no place for. The server's limits are
// small, so that short inputs reach them. It holds four waits at once (a "Future.get" on a
// future that never settles waits until the call time-out, 50 ms): no request after them
// starts until one ends, and while the host waits for the client's answer to a callback
// request ("@!signal") the server reads on all the same and holds the requests it reads,
// until their memory passes the read-ahead limit (256 KiB) and it disconnects the client.
// Its read limits: the text of one message (64 KiB; the target's options,
// lyth_server_input.options, let inputs be longer than a message may be), the memory one
// message holds as decoded (384 KiB) and the budget of the messages being read on all
// connections (512 KiB), which one message passes beside the other client's. It takes
// three connections at once (the canary's, the input's and one more).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    c.limits.max_message_memory = std::size_t(384) << 10;
    c.limits.max_depth = 64;
    c.limits.max_waiting_requests = 4;
    c.limits.max_read_ahead_bytes = std::size_t(256) << 10;
    c.message_memory_budget = std::size_t(512) << 10;
    c.max_connections = 3;
    launcher.create(host.application());
    launcher.start(c);
  }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }
  // Scripts that reach the less common results.
  void script() {
    host.script("Lyth.start", JSON::Object{{"pending", "start"}});
    host.script("Lyth.call_hook", JSON::Object{{"pending", "hook"}});
    host.script("Value.set_async", JSON::Object{{"pending", "async"}});
    host.script("Value.trigger", JSON::Object{{"error", "failed"}});
    host.script("Lyth.active_measurement", JSON::Value());
    host.fail("Lyth.system_info", "the host failed");
    host.fail("Lyth.create_measurement", "", true);
  }

  test_host::Host host;
  Remote::Server::Launcher<Remote::Application> launcher;
};

// What the other clients of a manner know of the server: its request, the share of the
// reading budget that the crowd takes (its text fits one read; the 212 KiB left are passed
// before the 384 KiB that one message may hold, as the memory of a message is looked at
// every 256 KiB as it grows and at the end of every piece read), and the places left beside
// the canary's.
const test_support::Server_Room room{R"({"id":1,"method":"Lyth.version","params":[0]})",
                                     std::size_t(300) << 10, 2};

Published& published() {
  static Published instance;
  return instance;
}

// What the host passes when it fires each signal: every callback of that signal that the
// input connected is called with these arguments. A future that a hook callback answers
// is looked at once, and read when it is ready.
using Fire = std::function<void(test_host::Host&)>;

template <class Sig, class... A>
Fire fire_of(std::string signal, A... args) {
  return [signal = std::move(signal), args...](test_host::Host& host) {
    for (const auto& slot : host.slots<Sig>(signal)) {
      try {
        if constexpr (std::is_same_v<typename Velk::Function<Sig>::result_type,
                                     std::shared_ptr<Remote::Future>>) {
          const auto future = (*slot)(args...);
          if (future && future->wait_for(0) == Remote::Future::Status::Ready) future->get();
        } else {
          (*slot)(args...);
        }
      } catch (const std::exception&) {
        // The client's refusal, a vanished slot, the connection's end, the time limit.
      }
    }
  };
}

const std::map<std::string, Fire, std::less<>>& fire_table() {
  static const std::map<std::string, Fire, std::less<>> table{
      {"measurement_cb", fire_of<void()>("measurement_cb")},
      {"connect", fire_of<void()>("connect")},
      {"begin", fire_of<void()>("begin")},
      {"end", fire_of<void()>("end")},
      {"measurement_notification_cb",
       fire_of<Velk::Ignore_Result()>("measurement_notification_cb")},
      {"query_cb", fire_of<std::string(Remote::Query const&)>(
                       "query_cb", Remote::Query{"m", "q", Remote::Query::question,
                                                 {"Yes", "No"}, {{"a", "b"}}})},
      {"error_notification_cb",
       fire_of<Velk::Ignore_Result(Remote::Error)>("error_notification_cb", Remote::Error{})},
      {"hook_cb", fire_of<Remote::HookCbSignature>("hook_cb", Remote::HookCbAction::Run,
                                                   JSON::Value(JSON::Object{{"a", 1}}))},
      {"trevix", fire_of<JSON::Value(JSON::Value)>("trevix", JSON::Value("t"))},
      {"signal0", fire_of<void(JSON::Value)>("signal0", JSON::Value(1))},
      {"signal1", fire_of<JSON::Value(JSON::Value)>("signal1", JSON::Value(2))},
      {"notification_cb", fire_of<Velk::Ignore_Result(int)>("notification_cb", 1)},
  };
  return table;
}

// The firings of one input, each on a thread of its own. Whoever waits for their callback
// requests learns from `event()` (readable) that one of them ended.
class Firings {
 public:
  // An input may fire this often: each firing holds a thread until its callbacks are
  // answered or their time is up.
  static constexpr std::size_t most = 32;

  Firings() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (event_ < 0) std::abort();
  }
  ~Firings() {
    join();
    ::close(event_);
  }

  // Whether the input may fire once more.
  bool room() const { return threads_.size() < most; }
  void start(const Fire& fire, test_host::Host& host) {
    ++running_;
    threads_.emplace_back([this, &fire, &host] {
      fire(host);
      --running_;
      const std::uint64_t one = 1;
      if (::write(event_, &one, sizeof one) != sizeof one) std::abort();
    });
  }
  bool running() const { return running_.load() != 0; }
  int event() const { return event_; }
  void clear_event() {
    std::uint64_t count;
    while (::read(event_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  const int event_;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// The word of letters, digits and underscores at `at` of `input`.
std::string_view word_at(std::string_view input, std::size_t at) {
  std::size_t end = at;
  while (end < input.size() &&
         (std::isalnum(static_cast<unsigned char>(input[end])) || input[end] == '_'))
    ++end;
  return input.substr(at, end - at);
}

// Plays the input: its text up to each "@..." goes out as it is, then what the mark stands
// for.
void play(test_host::Host& host, std::uint16_t port, Firings& firings, const std::uint8_t* data,
          std::size_t size) {
  test_support::Marked_Stream stream(port, 2, room, data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Whether `input[at]` begins a mark; its kind is the character after the '@'.
  auto is_mark = [&](std::size_t at) {
    if (at + 1 >= input.size()) return false;
    const char kind = input[at + 1];
    return std::isdigit(static_cast<unsigned char>(kind)) || kind == '+' || kind == '-' ||
           kind == '!' || kind == '?';
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t at = input.find('@', from);
    while (at != std::string_view::npos && !is_mark(at)) at = input.find('@', at + 1);
    stream.send(
        input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    const char kind = input[at + 1];
    if (kind == '+' || kind == '-') {
      const auto label = word_at(input, at + 2);
      if (label == "start" || label == "hook" || label == "async") {
        try {
          if (kind == '+')
            host.resolve(std::string(label), JSON::Value(std::string(label)));
          else
            host.reject(std::string(label), "rejected");
        } catch (const std::logic_error&) {
          // Settled already.
        }
      }
      from = at + 2 + label.size();
      continue;
    }
    if (kind == '!') {
      const auto signal = word_at(input, at + 2);
      const auto& table = fire_table();
      if (const auto it = table.find(signal); it != table.end() && firings.room())
        firings.start(it->second, host);
      from = at + 2 + signal.size();
      continue;
    }
    if (kind == '?') {
      // A firing that runs sends its request soon, or ends.
      std::optional<std::string> id;
      while (!(id = stream.answered.next_call()) && stream.open && !stream.answered.broken() &&
             firings.running()) {
        pollfd fds[2] = {{stream.fd, POLLIN, 0}, {firings.event(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno != EINTR) std::abort();
          continue;
        }
        if (fds[1].revents) firings.clear_event();
        if (fds[0].revents) stream.take();
      }
      stream.send(id ? *id : "null");
      from = at + 2;
      continue;
    }
    std::size_t end = at + 1;
    long long id = 0;
    for (; end < input.size() && std::isdigit(static_cast<unsigned char>(input[end])); ++end)
      if (end - at <= 18) id = id * 10 + (input[end] - '0');
    // The server answers every request it read, or closes.
    while (stream.open && stream.asked.find(id) && !stream.asked.broken() &&
           !stream.answered.broken() && !stream.answered.find(id)) {
      test_support::wait_for_events(stream.fd, POLLIN);
      stream.take();
    }
    const std::string* result = stream.answered.find(id);
    stream.send(result ? *result : "null");
    from = end;
  }
  stream.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = published();
  static transport_test::Raw_Client canary("127.0.0.1", p.port());
  p.script();

  Firings firings;
  play(p.host, p.port(), firings, data, size);

  if (!test_support::eventually([&] { return p.launcher.status().connections.size() == 1; }))
    std::abort();
  // What the others held of the shared budgets must all come back, before the next
  // input's crowd counts on the room.
  if (!test_support::budgets_come_back(*p.launcher.instance->budgets())) std::abort();
  canary.send(R"({"id":1,"method":"Lyth.power_up","params":[0]})");
  if (canary.receive() != R"({"id":1,"result":null})") std::abort();
  // What the input made the host keep goes with it; the futures it left pending fail, so
  // that no firing waits on them.
  p.host.reset();
  firings.join();
  return 0;
}

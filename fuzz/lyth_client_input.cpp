// Fuzz target for the client half of the remote objects: a fake host plays the server's
// side of the connection of a real client made by Remote::lyth::get_application. While
// calls of every kind of result wait for their replies on threads of their own, the
// input's messages arrive: replies to those calls (results of any shape, errors) and
// callback requests for the callbacks the client exported (queries, error records, hook
// actions, notifications, a callback that releases a proxy), and whatever else. The client
// must decode or refuse each of them without crashing, and afterwards it must still serve
// the connection: a callback request is still answered, and a well-formed reply still
// reaches the call that waits for it.
//
// The input is JSON text, a sequence of messages; each goes out as its compact text (the
// bytes of the stream are the concern of remote_client_input). The calls get the ids 0, 1,
// ... in the order of the list below; in a callback request a first parameter n below the
// number of callbacks names the n-th callback of the list below.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "VelkIo/json/slot.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_transport/protocol.hpp"
#include "support/fuzz_fail.hpp"
#include "support/loopback.hpp"

namespace {

using JSON::Value;

// The input's nesting is held below the client's own limit, so that every message the
// harness sends is one the client takes.
constexpr std::size_t max_depth = 64;

using test_support::fail;

// The fake host's end of the connection: sends text while it reads what the client
// writes, and finds the client's messages.
class Host_End {
 public:
  explicit Host_End(int fd) : fd_(fd) {}
  ~Host_End() { ::close(fd_); }

  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      const int n = ::poll(&p, 1, test_support::peer_wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) fail("the client takes no input");
      if (p.revents & POLLIN) {
        if (!receive()) fail("the client closed the connection");
      } else if (p.revents & POLLOUT) {
        const ssize_t sent = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) fail("the client closed the connection");
        done += static_cast<std::size_t>(sent);
      } else {
        fail("the connection failed");
      }
    }
  }

  // The first message the client wrote that `match` accepts (the ones before it are
  // dropped); the harness fails when none comes.
  template <class Match>
  Value next(Match match, const char* what) {
    for (;;) {
      while (!messages_.empty()) {
        Value message = std::move(messages_.front());
        messages_.pop_front();
        if (match(message)) return message;
      }
      if (!test_support::wait_readable(fd_) || !receive()) fail(what);
    }
  }

 private:
  bool receive() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    const char* p = buffer;
    const char* const end = buffer + n;
    while (p != end)
      if (auto message = reader_.read(p, end)) messages_.push_back(std::move(*message));
    return true;
  }

  int fd_;
  JSON::Reader reader_;
  std::deque<Value> messages_;
};

const Value* member(const Value& message, const char* key) {
  const auto* map = std::get_if<JSON::Object>(&message);
  if (!map) return nullptr;
  const auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// A request of the client (its id and call name) or a reply to the host (its id).
std::optional<unsigned long> request_id(const Value& message) {
  const auto* id = member(message, "id");
  if (!id || !member(message, "method")) return std::nullopt;
  return Remote::to_id(*id);
}

// A callback that takes its arguments as JSON, as the Python module's callbacks do.
struct Echo_Slot : JSON::Slot<Value(Value)> {
  Value call(Value const& args) const override { return args; }
};

// The input's messages, as far as they read, with the callbacks' numbers replaced by
// their slot ids. A message that carries the harness's own id is left out.
std::vector<Value> messages_of(const std::uint8_t* data, std::size_t size,
                               const std::vector<Value>& slots, const Value& reserved) {
  std::vector<Value> messages;
  JSON::Reader reader(max_depth);
  const char* p = reinterpret_cast<const char*>(data);
  const char* const end = p + size;
  try {
    while (p != end)
      if (auto message = reader.read(p, end)) messages.push_back(std::move(*message));
  } catch (const std::exception&) {
    // The rest does not read.
  }
  std::vector<Value> kept;
  for (auto& message : messages) {
    if (const auto* id = member(message, "id"); id && *id == reserved) continue;
    if (auto* map = std::get_if<JSON::Object>(&message)) {
      const auto method = map->find("method");
      const auto params = map->find("params");
      auto* list = params == map->end() ? nullptr : std::get_if<JSON::Array>(&params->second);
      if (method != map->end() && method->second == Value("call") && list && !list->empty())
        if (const auto n = Remote::to_id(list->front()); n && *n < slots.size())
          list->front() = slots[*n];
    }
    kept.push_back(std::move(message));
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint16_t port = 0;
  static const int listener = test_support::listen_loopback(8, port);

  Remote::lyth::Client::Configuration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = port;
  configuration.threads = 3;
  // The report may come after this function has let the client go: it owns its count.
  auto failures = std::make_shared<std::atomic<int>>(0);
  configuration.notifier = [failures](const std::string&) { ++*failures; };
  auto lyth = Remote::lyth::get_application(configuration);
  // The client's own connection: one that another program made to the port is dropped.
  const int fd = test_support::accept_own(listener);
  if (fd < 0) fail("accept");
  Host_End host(fd);
  const auto client = dynamic_cast<Remote::Abstract_Adapter&>(*lyth).client;

  // The callbacks the host may call, exported without a request.
  auto query = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [](Remote::Query const& q) { return q.message_ + q.id_; });
  auto error = std::make_shared<Velk::Function<Velk::Ignore_Result(Remote::Error)>>(
      [](Remote::Error) {});
  auto hook = std::make_shared<Velk::Function<Remote::HookCbSignature>>(
      [&client](Remote::HookCbAction action, Value const&) -> std::shared_ptr<Remote::Future> {
        if (action == Remote::HookCbAction::Initialize) return nullptr;
        return Remote::make_proxy<Remote::Future>(*client, Value(9ul));
      });
  auto plain = std::make_shared<Velk::Function<void()>>([] {});
  auto notified = std::make_shared<Velk::Function<Velk::Ignore_Result(int)>>([](int) {});
  auto echo = std::make_shared<Echo_Slot>();
  auto releasing = std::make_shared<Velk::Function<void()>>(
      [&client] { Remote::make_proxy<Remote::Device>(*client, Value(5ul)).reset(); });
  const std::vector<Value> slots{
      client->pack(query),    client->pack(error),
      client->pack(hook),     client->pack(plain),
      client->pack(notified), client->pack(std::shared_ptr<Velk::Function<Value(Value)>>(echo)),
      client->pack(releasing)};

  // Calls of every kind of result, each waiting for its reply, with the ids 0, 1, ...
  const auto stack = Remote::make_proxy<Remote::Stack>(*client, Value(7ul));
  const auto future = Remote::make_proxy<Remote::Future>(*client, Value(9ul));
  const auto measurement = Remote::make_proxy<Remote::Measurement>(*client, Value(11ul));
  const std::vector<std::function<void()>> calls{
      [&] { lyth->version(); },
      [&] { lyth->device("cam"); },
      [&] { lyth->devices(); },
      [&] { lyth->start(); },
      [&] { lyth->system_info(); },
      [&] { lyth->measurement_names(); },
      [&] { lyth->parameters_("p"); },
      [&] { lyth->power_status(); },
      [&] { lyth->query(Remote::Query{"m", "q", Remote::Query::question, {"yes"}, {{"a", "b"}}}); },
      [&] { lyth->call_hook("h", Remote::HookAction(0), Value()); },
      [&] { lyth->acquire_measurement_gui_lock(); },
      [&] { lyth->value_at("v"); },
      [&] { stack->lengths(); },
      [&] { stack->xy_col_positions(0); },
      [&] { stack->shape(); },
      [&] { stack->tag_("t"); },
      [&] { future->get(); },
      [&] { future->wait_for(5); },
      [&] { measurement->configuration(0); },
  };
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    callers.emplace_back([&call = calls[i]] {
      try {
        call();
      } catch (const std::exception&) {
        // Refused results, the host's errors, the connection's end.
      }
    });
    host.next([i](const Value& m) { return request_id(m) == i; }, "a call sends no request");
  }

  const Value barrier("barrier");
  std::string text;
  // Messages apart, as any writer sets them: two numbers side by side would be one token.
  for (const auto& message : messages_of(data, size, slots, barrier)) {
    text += JSON::dump(message);
    text += ' ';
  }
  host.send(text);

  // Whatever came, the client still answers a callback request...
  host.send(JSON::dump(Value(JSON::Object{{"id", barrier}, {"method", Value("call")},
                                          {"params", Value(JSON::Array{slots[3]})}})));
  const Value answer = host.next(
      [&](const Value& m) { return !member(m, "method") && member(m, "id") && *member(m, "id") == barrier; },
      "a callback request after the input is not answered");
  if (!member(answer, "result") || member(answer, "error")) fail("a callback request failed");
  // ... and a well-formed reply reaches its call.
  std::string version;
  std::thread last([&] {
    try {
      version = lyth->version();
    } catch (const std::exception& e) {
      version = e.what();
    }
  });
  const Value request = host.next(
      [&](const Value& m) {
        const auto id = request_id(m);
        return id && *id >= calls.size() && *member(m, "method") == Value("Lyth.version");
      },
      "a call after the input sends no request");
  host.send(JSON::dump(
      Value(JSON::Object{{"id", *member(request, "id")}, {"result", Value("after")}})));
  last.join();
  if (version != "after") fail("a reply after the input does not reach its call");
  if (*failures != 0 || !client->is_open()) fail("the client closed the connection");

  // The calls that still wait end with the connection.
  client->stop(false);
  for (auto& caller : callers) caller.join();
  return 0;
}

// Fuzz target for the client half of the remote objects: a fake host plays the server's
// side of the connection of a real client made by Remote::lyth::get_application. While
// calls of every kind of result wait for their replies on threads of their own, the
// input's messages arrive: replies to those calls (results of any shape, errors) and
// callback requests for the callbacks the client exported (queries, error records, hook
// actions, notifications, a callback that releases a proxy), and whatever else. The client
// must decode or refuse each of them without crashing, and afterwards it must still serve
// the connection: a callback request is still answered, and a well-formed reply still
// reaches the call that waits for it. A message nested deeper than the client takes (its
// reader's limit; the harness reads one level more) ends the connection instead: it goes
// out last, and the client must report the failure once, close the connection and end the
// calls that wait. The other messages may nest up to the client's limit.
//
// The input is JSON text, a sequence of messages; each goes out as its compact text (the
// bytes of the stream are the concern of remote_client_input). A reply whose id is an
// integer n below the number of calls of the list below (a few chosen calls first, then
// every remote method of every proxy class in its registration order, one call each)
// answers the n-th call: the calls that the input answers are made before it is sent, each
// in the order of its first reply, and their replies carry the ids the client gave them.
// In a callback request a first parameter n below the number of callbacks names the n-th
// callback of the list below.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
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

// The nesting of lists and maps that the client reads; the harness reads one level more,
// so that an input reaches the client's limit.
constexpr std::size_t client_depth = JSON::Reader::default_max_depth;

using test_support::fail;

// The fake host's end of the connection: sends text while it reads what the client
// writes, and finds the client's messages.
class Host_End {
 public:
  explicit Host_End(int fd) : fd_(fd) {}
  ~Host_End() { ::close(fd_); }

  void send(const std::string& text) {
    if (!transmit(text)) fail("the client closed the connection");
  }

  // Sends a message that the client refuses, which it may stop reading half way, and
  // reads until the client has closed the connection.
  void send_refused(const std::string& text) {
    if (!transmit(text)) return;
    while (test_support::wait_readable(fd_))
      if (!receive()) return;
    fail("the client does not close the connection after a message it refuses");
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
  // Sends `text` while it reads what the client writes; false when the connection ends
  // before the client has taken all of it.
  bool transmit(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      const int n = ::poll(&p, 1, test_support::peer_wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) fail("the client takes no input");
      if (p.revents & POLLIN) {
        if (!receive()) return false;
      } else if (p.revents & POLLOUT) {
        const ssize_t sent = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
      } else {
        return false;
      }
    }
    return true;
  }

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

// The nesting of lists and maps in `value` (0 for a scalar), as the reader counts it.
std::size_t nesting(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    const auto [v, level] = open.back();
    open.pop_back();
    if (const auto* list = std::get_if<JSON::Array>(v)) {
      deepest = std::max(deepest, level);
      for (const auto& item : *list) open.emplace_back(&item, level + 1);
    } else if (const auto* map = std::get_if<JSON::Object>(v)) {
      deepest = std::max(deepest, level);
      for (const auto& member : *map) open.emplace_back(&member.second, level + 1);
    }
  }
  return deepest;
}

// A callback that takes its arguments as JSON, as the Python module's callbacks do.
struct Echo_Slot : JSON::Slot<Value(Value)> {
  Value call(Value const& args) const override { return args; }
};

// The input's messages, as far as they read, with the callbacks' numbers replaced by
// their slot ids. A message that carries the harness's own id is left out. The first
// message beyond the client's limit is the last (`refused`): the client reads nothing
// after it.
std::vector<Value> messages_of(const std::uint8_t* data, std::size_t size,
                               const std::vector<Value>& slots, const Value& reserved,
                               bool& refused) {
  std::vector<Value> messages;
  JSON::Reader reader(client_depth + 1);
  const char* p = reinterpret_cast<const char*>(data);
  const char* const end = p + size;
  try {
    while (p != end)
      if (auto message = reader.read(p, end)) messages.push_back(std::move(*message));
  } catch (const std::exception&) {
    // The rest does not read.
  }
  std::vector<Value> kept;
  refused = false;
  for (auto& message : messages) {
    if (refused) break;
    if (const auto* id = member(message, "id"); id && *id == reserved) continue;
    refused = nesting(message) > client_depth;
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

// The harness's proxies, one of each class that a call or argument needs, with ids of
// their own (5 is the id that the releasing callback makes and drops a proxy of).
struct Proxies {
  std::shared_ptr<Remote::Device> device;
  std::shared_ptr<Remote::Measurement> measurement;
  std::shared_ptr<Remote::Configuration> configuration;
  std::shared_ptr<Remote::Stack> stack;
  std::shared_ptr<Remote::PhotonStream> photon_stream;
  std::shared_ptr<Remote::Object> object;
  std::shared_ptr<Remote::Value> value;
  std::shared_ptr<Remote::MeasurementGuiLock> gui_lock;
  std::shared_ptr<Remote::Future> future;
  std::shared_ptr<Remote::Promise> promise;

  // A value for every parameter type of the interfaces: a proxy of this client for an
  // object, a callback that does nothing, null for an address, else the value-initialised
  // value.
  template <class P>
  std::decay_t<P> argument() const {
    using D = std::decay_t<P>;
    if constexpr (Remote::Shared_Pointer<D>::value) {
      using Y = typename D::element_type;
      if constexpr (std::is_base_of_v<Velk::Abstract_Function, Y>) {
        return nothing(static_cast<Y*>(nullptr));
      } else if constexpr (std::is_same_v<Y, Remote::Device>) {
        return device;
      } else if constexpr (std::is_same_v<Y, Remote::Measurement>) {
        return measurement;
      } else {
        static_assert(std::is_same_v<Y, Remote::Configuration>, "an object argument of no proxy");
        return configuration;
      }
    } else {
      return D{};
    }
  }

  template <class R, class... A>
  static std::shared_ptr<Velk::Function<R(A...)>> nothing(Velk::Function<R(A...)>*) {
    return std::make_shared<Velk::Function<R(A...)>>([](A...) -> R { return R(); });
  }
};

// Adds one call per remote method of X, made on `proxy` with the arguments of `proxies`.
template <class X>
struct Lister {
  std::shared_ptr<X> proxy;
  const Proxies* proxies;
  std::vector<std::function<void()>>* calls;

  template <class R, class... P>
  void visit(char const* name, R (X::*method)(P...)) {
    add<P...>(name, method);
  }
  template <class R, class... P>
  void visit(char const* name, R (X::*method)(P...) const) {
    add<P...>(name, method);
  }
  template <class... P, class Method>
  void add(char const* name, Method method) {
    if (std::string_view(name) == "connection_future") return;  // local, no remote call
    calls->push_back([proxy = proxy, proxies = proxies, method] {
      [[maybe_unused]] const Proxies& values = *proxies;  // none for a method without parameters
      ((*proxy).*method)(values.argument<P>()...);
    });
  }
};

template <class X>
void list_calls(std::shared_ptr<X> proxy, const Proxies& proxies,
                std::vector<std::function<void()>>& calls) {
  Remote::Mirror<X>::accept_(Lister<X>{std::move(proxy), &proxies, &calls});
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

  const Value barrier("barrier");
  // Calls of every kind of result, each waiting for its reply once the input answers it.
  Proxies proxies;
  proxies.stack = Remote::make_proxy<Remote::Stack>(*client, Value(7ul));
  proxies.future = Remote::make_proxy<Remote::Future>(*client, Value(9ul));
  proxies.measurement = Remote::make_proxy<Remote::Measurement>(*client, Value(11ul));
  proxies.device = Remote::make_proxy<Remote::Device>(*client, Value(21ul));
  proxies.configuration = Remote::make_proxy<Remote::Configuration>(*client, Value(23ul));
  proxies.photon_stream = Remote::make_proxy<Remote::PhotonStream>(*client, Value(25ul));
  proxies.object = Remote::make_proxy<Remote::Object>(*client, Value(27ul));
  proxies.value = Remote::make_proxy<Remote::Value>(*client, Value(29ul));
  proxies.gui_lock = Remote::make_proxy<Remote::MeasurementGuiLock>(*client, Value(31ul));
  proxies.promise = Remote::make_proxy<Remote::Promise>(*client, Value(33ul));
  const auto& stack = proxies.stack;
  const auto& future = proxies.future;
  const auto& measurement = proxies.measurement;
  std::vector<std::function<void()>> calls{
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
  list_calls<Remote::Application>(lyth, proxies, calls);
  list_calls<Remote::Device>(proxies.device, proxies, calls);
  list_calls<Remote::Measurement>(proxies.measurement, proxies, calls);
  list_calls<Remote::Configuration>(proxies.configuration, proxies, calls);
  list_calls<Remote::Stack>(proxies.stack, proxies, calls);
  list_calls<Remote::PhotonStream>(proxies.photon_stream, proxies, calls);
  list_calls<Remote::Object>(proxies.object, proxies, calls);
  list_calls<Remote::Value>(proxies.value, proxies, calls);
  list_calls<Remote::MeasurementGuiLock>(proxies.gui_lock, proxies, calls);
  list_calls<Remote::Promise>(proxies.promise, proxies, calls);

  std::vector<std::thread> callers;
  // The id of each call made, by its place in the list.
  std::map<unsigned long, Value> made;
  std::set<unsigned long> made_ids;
  auto make = [&](unsigned long n) -> const Value& {
    const auto [it, fresh] = made.try_emplace(n);
    if (!fresh) return it->second;
    callers.emplace_back([&call = calls[n]] {
      try {
        call();
      } catch (const std::exception&) {
        // Refused results, the host's errors, the connection's end.
      }
    });
    const Value request = host.next([](const Value& m) { return request_id(m).has_value(); },
                                    "a call sends no request");
    it->second = *member(request, "id");
    made_ids.insert(*request_id(request));
    return it->second;
  };
  bool refusing;
  auto messages = messages_of(data, size, slots, barrier, refusing);
  for (auto& message : messages) {
    auto* map = std::get_if<JSON::Object>(&message);
    if (!map || map->find("method") != map->end()) continue;
    const auto id = map->find("id");
    if (id == map->end()) continue;
    const auto n = Remote::to_id(id->second);
    if (!n || *n >= calls.size()) continue;
    const Value& given = make(*n);
    // The reply keeps the kind of number its id was written as.
    const auto* number = std::get_if<JSON::Number>(&id->second);
    id->second =
        number && number->index() == 0 ? Value(static_cast<double>(*Remote::to_id(given))) : given;
  }

  std::string text;
  // Messages apart, as any writer sets them: two numbers side by side would be one token.
  for (std::size_t k = 0; k + refusing < messages.size(); ++k) {
    text += JSON::dump(messages[k]);
    text += ' ';
  }
  host.send(text);
  if (refusing) {
    host.send_refused(JSON::dump(messages.back()));
    // The failure is reported before the calls it ends fail.
    for (auto& caller : callers) caller.join();
    if (!test_support::eventually([&] { return *failures != 0 && !client->is_open(); }))
      fail("the client does not report a message it refuses");
    if (*failures != 1) fail("the client reports a refused message more than once");
    client->stop(false);
    return 0;
  }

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
        return id && !made_ids.contains(*id) &&
               *member(m, "method") == Value("Lyth.version");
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

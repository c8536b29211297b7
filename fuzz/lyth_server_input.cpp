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
// can wait on a host's own future ("Future.get" on what "Promise.get_future" answered),
// settle it through its promise, and release it while a wait holds it. The input's first
// byte may choose how the client plays (test_support::Stream_Manner); the server holds few
// waits, so that short inputs reach its hold.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
    c.limits.max_depth = 64;
    c.limits.max_waiting_requests = 4;
    launcher.create(host.application());
    launcher.start(c);
  }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }
  // Scripts that reach the less common results.
  void script() {
    host.script("Lyth.start", JSON::Object{{"pending", "never"}});
    host.script("Value.trigger", JSON::Object{{"error", "failed"}});
    host.script("Lyth.active_measurement", JSON::Value());
    host.fail("Lyth.system_info", "the host failed");
    host.fail("Lyth.create_measurement", "", true);
  }

  test_host::Host host;
  Remote::Server::Launcher<Remote::Application> launcher;
};

Published& published() {
  static Published instance;
  return instance;
}

// The integer ids of the messages of one side of the stream, read as they go by: on the
// client's side the requests (which the server answers, each once, unless it closes), on
// the server's side the results of its replies.
class Ids {
 public:
  explicit Ids(bool replies) : replies_(replies) {}

  void feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    try {
      while (!broken_ && p != end)
        if (auto value = reader_.read(p, end)) take(*value);
    } catch (const std::exception&) {
      broken_ = true;  // the server closes on what it cannot read
    }
  }
  bool broken() const { return broken_; }
  const std::string* find(long long id) const {
    const auto it = found_.find(id);
    return it == found_.end() ? nullptr : &it->second;
  }

 private:
  void take(const JSON::Value& value) {
    const auto* map = std::get_if<JSON::Object>(&value);
    if (!map) return;
    const auto id = map->find("id");
    const auto method = map->find("method");
    const bool request = method != map->end() && std::holds_alternative<std::string>(method->second);
    if (id == map->end() || request == replies_) return;
    const auto* number = std::get_if<JSON::Number>(&id->second);
    if (!number || number->index() == 0) return;
    const long long n = number->index() == 1 ? std::get<1>(*number)
                                             : static_cast<long long>(std::get<2>(*number));
    std::string result = "null";
    if (replies_) {
      const auto it = map->find("result");
      if (it != map->end()) result = JSON::dump(it->second);
    }
    found_.emplace(n, std::move(result));  // the first of an id counts
  }

  bool replies_;
  bool broken_ = false;
  JSON::Reader reader_;
  std::map<long long, std::string> found_;
};

// Plays the input: its text up to each "@N" goes out as it is, then the result of request N.
void play(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  const auto manner = test_support::take_manner(data, size);
  const int fd = test_support::connect_client_stream(port, 2);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Ids asked(false), answered(true);
  std::string received;
  bool open = true;
  auto send = [&](std::string_view text) {
    asked.feed(text);
    test_support::exchange(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                           manner.lazy, &received);
    answered.feed(received);
    received.clear();
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t at = input.find('@', from);
    while (at != std::string_view::npos &&
           (at + 1 == input.size() || !std::isdigit(static_cast<unsigned char>(input[at + 1]))))
      at = input.find('@', at + 1);
    send(input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    std::size_t end = at + 1;
    long long id = 0;
    for (; end < input.size() && std::isdigit(static_cast<unsigned char>(input[end])); ++end)
      if (end - at <= 18) id = id * 10 + (input[end] - '0');
    // The server answers every request it read, or closes.
    while (open && asked.find(id) && !asked.broken() && !answered.broken() && !answered.find(id)) {
      test_support::wait_for_events(fd, POLLIN);
      open = test_support::take_some(fd, false, &received);
      answered.feed(received);
      received.clear();
    }
    const std::string* result = answered.find(id);
    send(result ? *result : "null");
    from = end;
  }
  test_support::end_client_stream(fd, manner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = published();
  static transport_test::Raw_Client canary("127.0.0.1", p.port());
  p.script();

  play(p.port(), data, size);

  if (!test_support::eventually([&] { return p.launcher.status().connections.size() == 1; }))
    std::abort();
  canary.send(R"({"id":1,"method":"Lyth.power_up","params":[0]})");
  if (canary.receive() != R"({"id":1,"result":null})") std::abort();
  // What the input made the host keep goes with it.
  p.host.reset();
  return 0;
}

// The remote-call client beside the bare socket it runs on.
//
// An answering server in this process reads requests with the JSON reader and answers
// each with {"id", "result"}. Two ways of talking to it:
//  - Client: Remote::Client::call, the request written through the send queue, the reply
//    read by an I/O thread and handed to the waiting caller.
//  - Raw: the same request text written with send() and the reply read with recv() on the
//    calling thread, with no threads, queue or parsing on the client side: the floor that
//    the loopback round trip sets.
// Both ways run in turn in one benchmark, so each figure stands beside its peer's from the
// same run: round trips one at a time (latency, with the context switches per call) and
// notifications one after another (the cost of making the text and sending it; the
// server drains them).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "loopback_peers.hpp"
#include "remote_transport/client.hpp"
#include "support/loopback.hpp"

namespace {

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts connections and answers every request on them. One thread serves them all
// (poll over the listening socket and the connections), so that the client's calls and
// the raw socket's wake the same server thread.
class Answering_Server {
 public:
  Answering_Server() : listen_(test_support::listen_loopback(8, port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Answering_Server() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    int fd;
    std::unique_ptr<JSON::Reader> reader = std::make_unique<JSON::Reader>();
  };

  void run() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{listen_, POLLIN, 0});
      for (const auto& c : connections) fds.push_back(pollfd{c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // shut down
      for (std::size_t i = fds.size() - 1; i > 0; --i)
        if (fds[i].revents && !serve(connections[i - 1])) {
          ::close(connections[i - 1].fd);
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) break;
        no_delay(fd);
        connections.push_back(Connection{fd});
      }
    }
    for (const auto& c : connections) ::close(c.fd);
  }

  // Answers what one read brings; false when the connection ends.
  static bool serve(Connection& connection) {
    char buffer[8192];
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    const char* p = buffer;
    const char* end = buffer + n;
    std::string replies;
    while (p != end)
      if (auto message = connection.reader->read(p, end)) {
        const auto& map = std::get<JSON::Object>(*message);
        const auto id = map.find("id");
        if (id == map.end()) continue;  // a notification
        replies += R"({"id":)" + JSON::dump(id->second) + R"(,"result":"2.1.0"})";
      }
    if (!replies.empty()) ::send(connection.fd, replies.data(), replies.size(), MSG_NOSIGNAL);
    return true;
  }

  std::uint16_t port_ = 0;
  int listen_;
  std::thread thread_;
};

Answering_Server& server() {
  static Answering_Server s;
  return s;
}

std::shared_ptr<Remote::Client> connect_client() {
  Remote::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = server().port();
  c.threads = 2;
  return Remote::Client::create(c);
}

using bench_peers::Clock;
using bench_peers::microseconds_between;

int connect_raw() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  no_delay(fd);
  return fd;
}

// Context switches of the whole process so far (voluntary and not): every thread of the
// client, of the raw caller and of the in-process server.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// One request and its reply, the client's and the raw socket's in turn against the same
// server; p50 and p99 of each, their ratios, and the context switches per call of each.
void BM_Call(benchmark::State& state) {
  auto client = connect_client();
  const int fd = connect_raw();
  unsigned long id = 0;
  char reply[256];
  std::vector<double> client_us, raw_us;
  long client_switches = 0, raw_switches = 0;
  for (auto _ : state) {
    const std::string request =
        R"({"id":)" + std::to_string(id++) + R"(,"method":"Lyth.version","params":[0]})";
    const long s0 = context_switches();
    const auto t0 = Clock::now();
    auto result = client->call("Lyth.version", JSON::Array{0}, false);
    const auto t1 = Clock::now();
    const long s1 = context_switches();
    const auto t2 = Clock::now();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Replies are short and come one per request: one recv takes a whole one.
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const auto t3 = Clock::now();
    const long s2 = context_switches();
    if (n <= 0) state.SkipWithError("the raw call failed");
    benchmark::DoNotOptimize(result);
    client_us.push_back(microseconds_between(t0, t1));
    raw_us.push_back(microseconds_between(t2, t3));
    client_switches += s1 - s0;
    raw_switches += s2 - s1;
  }
  ::close(fd);
  const auto calls = static_cast<double>(state.iterations());
  state.counters["client_switches_per_call"] = static_cast<double>(client_switches) / calls;
  state.counters["raw_switches_per_call"] = static_cast<double>(raw_switches) / calls;
  bench_peers::latency_counters(state, "client", client_us, "raw", raw_us);
}
BENCHMARK(BM_Call)->UseRealTime();

const JSON::Array& notification_params() {
  static const JSON::Array params{0, "stage", JSON::Array{1.5, 2.5, 3.5}, std::string(200, 'x')};
  return params;
}

// One notification sent by the client (its text made from the parameters, then queued or
// written) and the same text sent by the raw socket, in turn; the mean time of each and
// their ratio. The server drains both.
void BM_Notify(benchmark::State& state) {
  auto client = connect_client();
  const int fd = connect_raw();
  const std::string text = JSON::dump(JSON::Value(JSON::Object{
      {"method", "Value.set"}, {"params", notification_params()}}));
  double client_s = 0, raw_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client->call("Value.set", notification_params(), true);
    const auto t1 = Clock::now();
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    const auto t2 = Clock::now();
    client_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Ends with a request, so that every notification has left before the client goes.
  client->call("Lyth.version", JSON::Array{0}, false);
  ::close(fd);
  const auto sent = static_cast<double>(state.iterations());
  state.counters["client_ns"] = client_s * 1e9 / sent;
  state.counters["raw_ns"] = raw_s * 1e9 / sent;
  state.counters["time_ratio"] = client_s / raw_s;
}
BENCHMARK(BM_Notify)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The remote-call client beside the bare socket it runs on.
//
// An answering server in this process reads requests with the JSON reader and answers
// each with {"id", "result"}. Two ways of talking to it:
//  - Client: Remote::Client::call, the request written through the send queue, the reply
//    read by an I/O thread and handed to the waiting caller.
//  - Raw: the same request text written with send() and the reply read with recv() on the
//    calling thread, with no threads, queue or parsing on the client side: the floor that
//    the loopback round trip sets.
// Round trips are measured one at a time (latency) and, for notifications, as a stream
// (throughput of serialising and queueing; the server drains them).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "VelkIo/json/json.hpp"
#include "remote_transport/client.hpp"
#include "support/loopback.hpp"

namespace {

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts connections one after another and answers every request on them.
class Answering_Server {
 public:
  Answering_Server() : listen_(test_support::listen_loopback(8, port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        no_delay(fd);
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~Answering_Server() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    JSON::Reader reader;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      const char* p = buffer;
      const char* end = buffer + n;
      std::string replies;
      while (p != end)
        if (auto message = reader.read(p, end)) {
          const auto& map = std::get<JSON::Object>(*message);
          const auto id = map.find("id");
          if (id == map.end()) continue;  // a notification
          replies += R"({"id":)" + JSON::dump(id->second) + R"(,"result":"2.1.0"})";
        }
      if (!replies.empty()) ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
    }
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

void BM_Call_Client(benchmark::State& state) {
  auto client = connect_client();
  for (auto _ : state) {
    auto result = client->call("Lyth.version", JSON::Array{0}, false);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Call_Client)->UseRealTime();

void BM_Call_Raw(benchmark::State& state) {
  const int fd = connect_raw();
  unsigned long id = 0;
  char reply[256];
  for (auto _ : state) {
    const std::string request =
        R"({"id":)" + std::to_string(id++) + R"(,"method":"Lyth.version","params":[0]})";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Replies are short and come one per request: one recv takes a whole one.
    benchmark::DoNotOptimize(::recv(fd, reply, sizeof reply, 0));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Call_Raw)->UseRealTime();

const JSON::Array& notification_params() {
  static const JSON::Array params{0, "stage", JSON::Array{1.5, 2.5, 3.5}, std::string(200, 'x')};
  return params;
}

void BM_Notify_Client(benchmark::State& state) {
  auto client = connect_client();
  for (auto _ : state) client->call("Value.set", notification_params(), true);
  // Ends with a request, so that every notification has left before the client goes.
  client->call("Lyth.version", JSON::Array{0}, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Notify_Client)->UseRealTime();

void BM_Notify_Raw(benchmark::State& state) {
  const int fd = connect_raw();
  const std::string text = JSON::dump(JSON::Value(JSON::Object{
      {"method", "Value.set"}, {"params", notification_params()}}));
  for (auto _ : state) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Notify_Raw)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What the sockets that a server closes lingering cost the clients it serves. A client that
// sent malformed text is closed lingering: the server reads and drops what it still sends
// until it ends its stream (or the bounds of the configuration end it). Here such clients
// stream bytes without pause the whole time.
//  - RoundTripBesideLingering/N: a served client's no-op call ("Test.echo" with [0]) on a
//    server of one I/O thread while N clients linger there and stream, beside the same call
//    on a server of one I/O thread with none, alternating in one loop; p50 and p99 of each
//    and their ratio (above 1: what the lingering clients cost), with the rate at which the
//    lingering server takes the streams. N is the server's max_lingering (64, the default)
//    and more: the clients beyond it are closed at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peers.hpp"
#include "remote_transport/test_server.hpp"

namespace {

using bench_peers::Caller;
using bench_peers::check;
using bench_peers::Clock;

// A server of one I/O thread whose lingering sockets last as long as the benchmark: only
// their clients' streams could end them otherwise.
class One_Thread_Server {
 public:
  One_Thread_Server() {
    auto c = transport_test::loopback_configuration(1);
    c.limits.linger_time = std::chrono::hours(1);
    c.limits.max_message_bytes = std::size_t(1) << 50;
    instance_.track_connections = false;
    instance_.start(c);
  }
  std::uint16_t port() const { return instance_.port(); }
  std::size_t max_lingering() const { return instance_.configuration().max_lingering; }

 private:
  transport_test::Test_Instance instance_;
};

// Clients that send malformed text, wait for the server's end of their stream (their close
// lingers, or was made at once), and then stream spaces at the server from one thread as
// fast as it takes them, until they go.
class Streaming_Clients {
 public:
  Streaming_Clients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = test_support::connect_to("127.0.0.1", port);
      if (fd < 0) throw std::runtime_error("connect");
      fds_.push_back(fd);
      if (::send(fd, "]", 1, MSG_NOSIGNAL) != 1) throw std::runtime_error("send");
      char byte;
      if (!test_support::wait_readable(fd) || ::recv(fd, &byte, 1, 0) != 0)
        throw std::runtime_error("the server did not end the stream");
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    thread_ = std::thread([this] { stream(); });
  }
  ~Streaming_Clients() {
    done_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  Streaming_Clients(const Streaming_Clients&) = delete;
  Streaming_Clients& operator=(const Streaming_Clients&) = delete;
  // The bytes the server has taken from them so far.
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void stream() {
    const std::string spaces(std::size_t(64) << 10, ' ');
    std::vector<pollfd> open;
    for (const int fd : fds_) open.push_back(pollfd{fd, POLLOUT, 0});
    while (!done_ && !open.empty()) {
      if (::poll(open.data(), open.size(), 100) <= 0) continue;
      for (auto it = open.begin(); it != open.end();) {
        // A socket closed at once (beyond the server's max_lingering) fails: it is left.
        const ssize_t sent =
            (it->revents & POLLOUT)
                ? ::send(it->fd, spaces.data(), spaces.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                : 0;
        if ((it->revents & (POLLERR | POLLHUP)) || (sent < 0 && errno != EAGAIN)) {
          it = open.erase(it);
          continue;
        }
        if (sent > 0) sent_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
        ++it;
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

void BM_RoundTripBesideLingering(benchmark::State& state) {
  One_Thread_Server lingering_server, quiet_server;
  const std::string request = R"({"id":1,"method":"Test.echo","params":[0]})";
  const std::string reply = R"({"id":1,"result":[0]})";
  Streaming_Clients streaming(lingering_server.port(), static_cast<int>(state.range(0)));
  Caller beside(lingering_server.port()), alone(quiet_server.port());
  std::vector<double> beside_us, alone_us;
  const auto start = Clock::now();
  const std::uint64_t sent_before = streaming.sent();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(beside.call(request, reply.size()), beside, state);
    const auto t1 = Clock::now();
    check(alone.call(request, reply.size()), alone, state);
    const auto t2 = Clock::now();
    beside_us.push_back(bench_peers::microseconds_between(t0, t1));
    alone_us.push_back(bench_peers::microseconds_between(t1, t2));
  }
  if (beside.reply() != reply || alone.reply() != reply) state.SkipWithError("wrong reply");
  state.counters["max_lingering"] = static_cast<double>(lingering_server.max_lingering());
  state.counters["streamed_MiB_per_s"] = static_cast<double>(streaming.sent() - sent_before) /
                                         (1 << 20) / bench_peers::seconds_between(start, Clock::now());
  bench_peers::latency_counters(state, "lingering", beside_us, "none", alone_us);
}
BENCHMARK(BM_RoundTripBesideLingering)->Arg(64)->Arg(200)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// A bounded load test of the remote-call server, on loopback only; it stops by itself.
//
// CLIENTS callers (default 64), each on its own connection, make CALLS calls (default
// 10,000) one after another: {"id":k,"method":"Test.echo","params":[client,k]}. Every
// reply must be exactly {"id":k,"result":[client,k]}: a lost reply shows as a caller that
// waits in vain (for ten minutes, which only a lost reply takes), a duplicated or misrouted one as a reply that does not match
// (and, for the last call, as bytes after it). The same callers then run against a plain
// Boost.Asio echo server on as many I/O threads, which sets the floor.
//
// Prints the latency percentiles of both and their ratios; the exit status is 0 when no
// reply was lost, duplicated or wrong and p99.9 stays below 10 ms.
//
//   bench_server_load [CLIENTS [CALLS]] [--rounds=N] [--limit-ms=MS] [--benchmark_format=json]
//
// --rounds=N runs N rounds (default 1), each against both servers in a random order, so
// that a change of the machine's load falls on both alike. --limit-ms sets the p99.9 limit
// (0: none, only wrong replies fail). --benchmark_format=json prints the figures as one
// JSON object instead of the table.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback_peers.hpp"
#include "remote_transport/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int io_threads = 4;

struct Outcome {
  std::vector<double> latencies_us;
  long long wrong = 0;  // lost, duplicated or misrouted replies
  double seconds = 0;

  Outcome& operator+=(const Outcome& other) {
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    wrong += other.wrong;
    seconds += other.seconds;
    return *this;
  }
};

// Runs the callers against the server on `port`. `echoed`: the server sends the request
// back (the plain server) instead of answering it.
Outcome run(std::uint16_t port, int clients, int calls, bool echoed) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long long> wrong{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(calls));
      bench_peers::Caller caller(port);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int k = 0; k < calls; ++k) {
        const auto params = fmt::format("[{},{}]", c, k);
        const auto request = fmt::format(R"({{"id":{},"method":"Test.echo","params":{}}})", k, params);
        const auto reply = echoed ? request : fmt::format(R"({{"id":{},"result":{}}})", k, params);
        const auto start = Clock::now();
        const bool answered = caller.call(request, reply.size());
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answered || caller.reply() != reply) {
          ++wrong;  // the stream is out of step now: this caller stops
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!caller.nothing_more()) ++wrong;
    });
  while (ready < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.wrong = wrong;
  for (auto& l : latencies)
    outcome.latencies_us.insert(outcome.latencies_us.end(), l.begin(), l.end());
  return outcome;
}

struct Figures {
  double p50, p99, p999, max, calls_per_s;
};

Figures figures_of(Outcome& o) {
  auto& l = o.latencies_us;
  return {bench_peers::percentile(l, 0.5), bench_peers::percentile(l, 0.99),
          bench_peers::percentile(l, 0.999), bench_peers::percentile(l, 1.0),
          static_cast<double>(l.size()) / o.seconds};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  int rounds = 1;
  double stall_limit_ms = 10;
  bool json = false;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::atoi(argv[i] + 9);
    else if (arg.rfind("--limit-ms=", 0) == 0)
      stall_limit_ms = std::atof(argv[i] + 11);
    else if (arg == "--benchmark_format=json" || arg == "--benchmark_format=console")
      json = arg.ends_with("json");
    else if (arg.rfind("--", 0) != 0 && counts.size() < 2)
      counts.push_back(std::atoi(argv[i]));
    else
      usage = true;
  }
  const int clients = counts.size() > 0 ? counts[0] : 64;
  const int calls = counts.size() > 1 ? counts[1] : 10000;
  if (usage || clients < 1 || calls < 1 || rounds < 1 || stall_limit_ms < 0) {
    std::fprintf(stderr, "usage: %s [CLIENTS [CALLS]] [--rounds=N] [--limit-ms=MS] [--benchmark_format=json]\n",
                 argv[0]);
    return 2;
  }

  Outcome ours, plain;
  {
    transport_test::Test_Instance server;
    server.track_connections = false;
    server.start(transport_test::loopback_configuration(io_threads));
    bench_peers::Asio_Echo_Server echo(io_threads);
    std::mt19937 random(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
      if (random() % 2) {
        ours += run(server.port(), clients, calls, false);
        plain += run(echo.port(), clients, calls, true);
      } else {
        plain += run(echo.port(), clients, calls, true);
        ours += run(server.port(), clients, calls, false);
      }
    }
  }
  const auto a = figures_of(ours), b = figures_of(plain);
  const auto expected = static_cast<long long>(clients) * calls * rounds;
  const bool fast = stall_limit_ms == 0 || a.p999 < stall_limit_ms * 1000;
  const bool passed = ours.wrong == 0 && static_cast<long long>(ours.latencies_us.size()) == expected && fast;

  if (json) {
    const auto figures = [](const Figures& f) {
      return fmt::format(R"({{"p50_us": {}, "p99_us": {}, "p999_us": {}, "max_us": {}, "calls_per_s": {}}})",
                         f.p50, f.p99, f.p999, f.max, f.calls_per_s);
    };
    std::printf("{\"clients\": %d, \"calls\": %d, \"rounds\": %d, \"io_threads\": %d,\n"
                " \"server\": %s,\n \"asio_echo\": %s,\n"
                " \"replies\": %zu, \"expected\": %lld, \"wrong\": %lld, \"limit_ms\": %g, \"passed\": %s}\n",
                clients, calls, rounds, io_threads, figures(a).c_str(), figures(b).c_str(),
                ours.latencies_us.size(), expected, ours.wrong, stall_limit_ms, passed ? "true" : "false");
    return passed ? 0 : 1;
  }
  std::printf("%d clients x %d calls, %d round(s), %d I/O threads per server\n", clients, calls, rounds,
              io_threads);
  std::printf("%-22s %10s %10s %10s %10s %12s\n", "", "p50 us", "p99 us", "p99.9 us", "max us",
              "calls/s");
  for (const auto& [name, f] : {std::pair{"remote-call server", a}, {"plain Asio echo", b}})
    std::printf("%-22s %10.1f %10.1f %10.1f %10.1f %12.0f\n", name, f.p50, f.p99, f.p999, f.max,
                f.calls_per_s);
  std::printf("%-22s %10.2f %10.2f %10.2f %10.2f %12.2f\n", "ratio", a.p50 / b.p50, a.p99 / b.p99,
              a.p999 / b.p999, a.max / b.max, a.calls_per_s / b.calls_per_s);
  std::printf("replies: %zu of %lld, lost, duplicated or wrong: %lld\n", ours.latencies_us.size(),
              expected, ours.wrong);
  if (stall_limit_ms == 0)
    std::printf("%s (no p99.9 limit)\n", passed ? "PASSED" : "FAILED");
  else
    std::printf("%s (p99.9 %s %g ms)\n", passed ? "PASSED" : "FAILED", fast ? "below" : "not below",
                stall_limit_ms);
  return passed ? 0 : 1;
}

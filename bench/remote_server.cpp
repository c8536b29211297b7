// The remote-call server beside a plain Boost.Asio echo server on the same machine, in the
// same run, with the same blocking callers (bench/loopback_peers.hpp):
//  - RoundTrip: one caller, a no-op call ("Test.echo" with [0]) and the same request
//    bytes echoed by the plain server, alternating; p50 and p99 of each and their ratio.
//  - Callers/N: N callers, each on its own connection, calling one after another; calls
//    per second of each server and the ratio of their times.
//  - Echo/B: one caller echoing a B-byte string; payload bytes per second (both ways), and
//    p50 and p99 of each round trip with their ratio.
// Both servers run 4 I/O threads. Ratios above 1 are the remote-call server's cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "loopback_peers.hpp"
#include "remote_transport/test_server.hpp"

namespace {

using bench_peers::Caller;
using bench_peers::check;
using bench_peers::Clock;
using bench_peers::run_callers;
using bench_peers::seconds_between;

constexpr int io_threads = 4;

transport_test::Test_Instance& server() {
  static transport_test::Test_Instance instance;
  static const bool started = [] {
    instance.track_connections = false;
    instance.start(transport_test::loopback_configuration(io_threads));
    return true;
  }();
  (void)started;
  return instance;
}

bench_peers::Asio_Echo_Server& plain() {
  static bench_peers::Asio_Echo_Server instance(io_threads);
  return instance;
}

// A call of "Test.echo" with `params` (JSON text) and the reply the server gives.
struct Exchange {
  explicit Exchange(const std::string& params)
      : request(R"({"id":1,"method":"Test.echo","params":)" + params + "}"),
        reply(R"({"id":1,"result":)" + params + "}") {}
  std::string request, reply;
};


void BM_RoundTrip(benchmark::State& state) {
  const Exchange noop("[0]");
  Caller ours(server().port()), theirs(plain().port());
  std::vector<double> server_us, plain_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(ours.call(noop.request, noop.reply.size()), ours, state);
    const auto t1 = Clock::now();
    check(theirs.call(noop.request, noop.request.size()), theirs, state);
    const auto t2 = Clock::now();
    server_us.push_back(seconds_between(t0, t1) * 1e6);
    plain_us.push_back(seconds_between(t1, t2) * 1e6);
  }
  if (ours.reply() != noop.reply) state.SkipWithError("wrong reply");
  bench_peers::latency_counters(state, "server", server_us, "asio", plain_us);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->MinTime(2.0);

void BM_Callers(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const int calls = 4000 / callers + 50;
  const Exchange noop("[0]");
  std::vector<std::unique_ptr<Caller>> ours, theirs;
  for (int i = 0; i < callers; ++i) {
    ours.push_back(std::make_unique<Caller>(server().port()));
    theirs.push_back(std::make_unique<Caller>(plain().port()));
  }
  std::atomic<bool> failed{false};
  double server_s = 0, plain_s = 0;
  for (auto _ : state) {
    server_s += run_callers(ours, calls, noop.request, noop.reply.size(), failed);
    plain_s += run_callers(theirs, calls, noop.request, noop.request.size(), failed);
  }
  if (failed) {
    check(ours, state);
    check(theirs, state);
  }
  const double total = static_cast<double>(state.iterations()) * callers * calls;
  state.counters["server_calls_per_s"] = total / server_s;
  state.counters["asio_calls_per_s"] = total / plain_s;
  state.counters["time_ratio"] = server_s / plain_s;
}
BENCHMARK(BM_Callers)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(2.0);

void BM_Echo(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const Exchange echo("[\"" + std::string(bytes, 'x') + "\"]");
  Caller ours(server().port()), theirs(plain().port());
  double server_s = 0, plain_s = 0;
  std::vector<double> server_us, plain_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(ours.call(echo.request, echo.reply.size()), ours, state);
    const auto t1 = Clock::now();
    check(theirs.call(echo.request, echo.request.size()), theirs, state);
    const auto t2 = Clock::now();
    server_s += seconds_between(t0, t1);
    plain_s += seconds_between(t1, t2);
    server_us.push_back(seconds_between(t0, t1) * 1e6);
    plain_us.push_back(seconds_between(t1, t2) * 1e6);
  }
  if (ours.reply() != echo.reply) state.SkipWithError("wrong reply");
  const double moved = 2.0 * static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["server_MB_per_s"] = moved / server_s / 1e6;
  state.counters["asio_MB_per_s"] = moved / plain_s / 1e6;
  state.counters["time_ratio"] = server_s / plain_s;
  // The median round trip is steadier than the mean on a shared machine.
  bench_peers::latency_counters(state, "server", server_us, "asio", plain_us);
}
BENCHMARK(BM_Echo)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

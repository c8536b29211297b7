// The server half of the remote objects, publishing the test host (journal off) through a
// launcher, beside a plain Boost.Asio echo server on as many I/O threads, with the same
// blocking callers (bench/loopback_peers.hpp):
//  - Version: 20,000 calls of version() over loopback, each followed by the same request
//    bytes echoed by the plain server; p50 and p99 of each and their ratios.
//  - Threads: 8 callers on 8 connections, 10,000 version() calls each; calls per second of
//    each server and the ratio of their times.
//  - Overload: start(int) and start(Measurement) in turn. start(Measurement) is registered
//    second, so its calls first fail start(int)'s argument check: the ratio of their p50s is
//    the cost of the overload trial.
//  - SetLengths: set_lengths with 1,000,000 doubles (request bytes per second), beside the
//    plain server echoing the same bytes and JSON::parse of the same text alone.
//  - PropertyTree: set_parameters_ with a property tree of about 10 MB of XML, beside the
//    plain server echoing the same bytes and the property XML reader alone.
//  - WaitingFutures: a client's version() (root proxy) while 0, then 16, other clients each
//    wait in a Future proxy's get() on a host future that never becomes ready (the proxy
//    waits in remote wait_for calls of a tenth of a second each); p50 and p99 of each and
//    the ratios of 16 waiting over none.
// Ratios above 1 are the remote-object server's cost.
//
// --divide_counts=N divides each of these fixed counts of calls and iterations by N (at
// least one of each remain), for a quick run that only shows that every case still works.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/xml.hpp"
#include "loopback_peers.hpp"
#include "published_host.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/bench_counts.hpp"
#include "support/test_host.hpp"

namespace {

using bench_peers::Caller;
using bench_peers::check;
using bench_peers::Clock;
using bench_peers::run_callers;
using bench_peers::seconds_between;

constexpr int io_threads = 4;
int count_divisor = 1;

int count(int n) { return static_cast<int>(test_support::divided(n, count_divisor)); }

using Published = bench_peers::Published_Host;

Published& server() {
  // start(int) answers no future: no table entry.
  static Published instance(io_threads, [](test_host::Host& host) {
    host.script("Lyth.start", JSON::Value());
  });
  return instance;
}

bench_peers::Asio_Echo_Server& plain() {
  static bench_peers::Asio_Echo_Server instance(io_threads);
  return instance;
}

std::string request(const std::string& method, const std::string& params) {
  return R"({"id":1,"method":")" + method + R"(","params":)" + params + "}";
}
std::string reply(const std::string& result) { return R"({"id":1,"result":)" + result + "}"; }


const std::string version_request = request("Lyth.version", "[0]");
const std::string version_reply = reply("\"1.0.0\"");

void BM_Version(benchmark::State& state) {
  Caller ours(server().port()), theirs(plain().port());
  std::vector<double> server_us, plain_us;
  server_us.reserve(static_cast<std::size_t>(state.max_iterations));
  plain_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(ours.call(version_request, version_reply.size()), ours, state);
    const auto t1 = Clock::now();
    check(theirs.call(version_request, version_request.size()), theirs, state);
    const auto t2 = Clock::now();
    server_us.push_back(seconds_between(t0, t1) * 1e6);
    plain_us.push_back(seconds_between(t1, t2) * 1e6);
  }
  if (ours.reply() != version_reply) state.SkipWithError("wrong reply");
  bench_peers::latency_counters(state, "server", server_us, "asio", plain_us);
}

void BM_Threads(benchmark::State& state) {
  const int callers = 8, calls = count(10000);
  std::vector<std::unique_ptr<Caller>> ours, theirs;
  for (int i = 0; i < callers; ++i) {
    ours.push_back(std::make_unique<Caller>(server().port()));
    theirs.push_back(std::make_unique<Caller>(plain().port()));
  }
  std::atomic<bool> failed{false};
  double server_s = 0, plain_s = 0;
  for (auto _ : state) {
    server_s += run_callers(ours, calls, version_request, version_reply.size(), failed);
    plain_s += run_callers(theirs, calls, version_request, version_request.size(), failed);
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

void BM_Overload(benchmark::State& state) {
  Caller ours(server().port());
  // The measurement enters this connection's table first.
  const auto m = std::to_string(reinterpret_cast<std::uintptr_t>(
      server().host.object<Remote::Measurement>("m").get()));
  check(ours.call(request("Lyth.measurement", "[0,\"m\"]"), reply(m).size()), ours, state);
  const std::string by_int = request("Lyth.start", "[0,5]");
  const std::string by_measurement = request("Lyth.start", "[0," + m + "]");
  const std::string null_reply = reply("null");
  std::vector<double> int_us, measurement_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(ours.call(by_int, null_reply.size()), ours, state);
    const auto t1 = Clock::now();
    check(ours.call(by_measurement, null_reply.size()), ours, state);
    const auto t2 = Clock::now();
    int_us.push_back(seconds_between(t0, t1) * 1e6);
    measurement_us.push_back(seconds_between(t1, t2) * 1e6);
  }
  if (ours.reply() != null_reply) state.SkipWithError("wrong reply");
  const double p50_int = bench_peers::percentile(int_us, 0.5);
  const double p50_measurement = bench_peers::percentile(measurement_us, 0.5);
  state.counters["start_int_p50_us"] = p50_int;
  state.counters["start_measurement_p50_us"] = p50_measurement;
  state.counters["p50_ratio"] = p50_measurement / p50_int;
}

// One large request on `ours`: its time through the server, echoed by the plain server,
// and `alone` (the in-process step it cannot do without).
template <class Alone>
void large_request(benchmark::State& state, Caller& ours, const std::string& text, Alone&& alone) {
  Caller theirs(plain().port());
  const std::string null_reply = reply("null");
  double server_s = 0, plain_s = 0, alone_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    check(ours.call(text, null_reply.size()), ours, state);
    const auto t1 = Clock::now();
    check(theirs.call(text, text.size()), theirs, state);
    const auto t2 = Clock::now();
    alone();
    const auto t3 = Clock::now();
    server_s += seconds_between(t0, t1);
    plain_s += seconds_between(t1, t2);
    alone_s += seconds_between(t2, t3);
  }
  if (ours.reply() != null_reply) state.SkipWithError("wrong reply");
  const double megabytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["request_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["server_MB_per_s"] = megabytes / server_s;
  state.counters["asio_echo_MB_per_s"] = megabytes / plain_s;
  state.counters["alone_MB_per_s"] = megabytes / alone_s;
  state.counters["echo_time_ratio"] = server_s / plain_s;
  state.counters["alone_time_ratio"] = server_s / alone_s;
}

void BM_SetLengths(benchmark::State& state) {
  const auto stack = std::to_string(reinterpret_cast<std::uintptr_t>(
      server().host.object<Remote::Stack>("s").get()));
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> values(-1e3, 1e3);
  JSON::Array lengths;
  for (int i = 0; i < 1000000; ++i) lengths.push_back(values(random));
  const std::string params = "[" + stack + "," + JSON::dump(JSON::Value(std::move(lengths))) + "]";
  const std::string text = request("Stack.set_lengths", params);
  Caller ours(server().port());
  check(ours.call(request("Lyth.stack", "[0,\"s\"]"), reply(stack).size()), ours, state);
  large_request(state, ours, text, [&] { benchmark::DoNotOptimize(JSON::parse(text)); });
}

void BM_PropertyTree(benchmark::State& state) {
  std::mt19937_64 random(2);
  std::uniform_real_distribution<double> values(-1e3, 1e3);
  OProparray<double> array(550000);
  for (double& v : array) v = values(random);
  const std::string xml = velk_export_xml(OProp(std::move(array)), velk_xml_root);
  const std::string text =
      request("Lyth.set_parameters_", JSON::dump(JSON::Value(JSON::Array{0, "tree", xml})));
  Caller ours(server().port());
  large_request(state, ours, text,
                [&] { benchmark::DoNotOptimize(velk_import_xml(xml, velk_xml_detect)); });
}

std::shared_ptr<Remote::Application> connect_application() {
  Remote::lyth::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = server().port();
  c.threads = 2;
  return Remote::lyth::get_application(c);
}

// `count` clients, each on a thread of its own blocked in get() of the Future proxy that
// start(0) answers: the host future `label`, which is made ready only when they go.
class Waiting_Clients {
 public:
  Waiting_Clients(int count, std::string label) : label_(std::move(label)) {
    server().host.script("Lyth.start", JSON::Object{{"pending", label_}});
    for (int i = 0; i < count; ++i) {
      auto application = connect_application();
      threads_.emplace_back([this, application] {
        try {
          auto future = application->start(0);
          started_.fetch_add(1);
          const auto value = future->get();
          if (value != JSON::Value(0)) fail("get() gave " + JSON::dump(value) + ", not 0");
        } catch (const std::exception& e) {
          fail(e.what());
          started_.fetch_add(1);
        }
      });
    }
    while (started_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every waiter is some slices into its wait before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ~Waiting_Clients() { finish(); }

  // Makes the future ready and joins the waiters; why the first that did not get the value
  // it was given failed, or nothing.
  std::string finish() {
    if (!threads_.empty()) {
      server().host.resolve(label_, JSON::Value(0));
      for (auto& t : threads_) t.join();
      threads_.clear();
      server().host.script("Lyth.start", JSON::Value());  // as BM_Overload expects it
    }
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
  }

  const std::string label_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::string failure_;
  std::vector<std::thread> threads_;
};

// version() latencies in microseconds: `calls` calls, or fewer once `budget` has passed (a
// server whose I/O threads the waits hold answers in hundreds of milliseconds).
std::vector<double> version_calls(Remote::Application& application, int calls,
                                  std::chrono::seconds budget, benchmark::State& state) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  const auto end = Clock::now() + budget;
  for (int i = 0; i < calls && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    const std::string version = application.version();
    us.push_back(seconds_between(t0, Clock::now()) * 1e6);
    if (version != "1.0.0") state.SkipWithError("wrong reply");
  }
  return us;
}

void BM_WaitingFutures(benchmark::State& state) {
  constexpr int waiting = 16;
  const int calls = count(2000);
  const std::chrono::seconds budget(10);
  static int runs = 0;
  auto application = connect_application();
  std::vector<double> none_us, waiting_us;
  for (auto _ : state) {
    const auto none = version_calls(*application, calls, budget, state);
    none_us.insert(none_us.end(), none.begin(), none.end());
    Waiting_Clients clients(waiting, "waiting" + std::to_string(runs++));
    const auto busy = version_calls(*application, calls, budget, state);
    waiting_us.insert(waiting_us.end(), busy.begin(), busy.end());
    if (const auto failure = clients.finish(); !failure.empty())
      state.SkipWithError(("a waiting client failed: " + failure).c_str());
  }
  const double p50_none = bench_peers::percentile(none_us, 0.5);
  const double p99_none = bench_peers::percentile(none_us, 0.99);
  const double p50_waiting = bench_peers::percentile(waiting_us, 0.5);
  const double p99_waiting = bench_peers::percentile(waiting_us, 0.99);
  state.counters["version_p50_us_0"] = p50_none;
  state.counters["version_p99_us_0"] = p99_none;
  state.counters["version_p50_us_16"] = p50_waiting;
  state.counters["version_p99_us_16"] = p99_waiting;
  state.counters["calls_16"] = static_cast<double>(waiting_us.size());
  state.counters["p50_ratio"] = p50_waiting / p50_none;
  state.counters["p99_ratio"] = p99_waiting / p99_none;
}

}  // namespace

int main(int argc, char** argv) {
  return test_support::run_benchmarks(argc, argv, count_divisor, [] {
    benchmark::RegisterBenchmark("BM_Version", BM_Version)->Iterations(count(20000))->UseRealTime();
    benchmark::RegisterBenchmark("BM_Threads", BM_Threads)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Overload", BM_Overload)->Iterations(count(20000))->UseRealTime();
    benchmark::RegisterBenchmark("BM_SetLengths", BM_SetLengths)
        ->Iterations(count(20))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PropertyTree", BM_PropertyTree)
        ->Iterations(count(20))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_WaitingFutures", BM_WaitingFutures)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  });
}

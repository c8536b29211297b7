// The client half of the remote objects, in one run:
//  - ProxyRoundTrip: the root proxy's version() (Remote::Client, bound function, reply
//    conversion) beside the same request bytes sent and the same reply read by a plain
//    blocking socket (bench/loopback_peers.hpp's Caller, the raw ping-pong of
//    bench_remote_server), alternating, against one server; p50 and p99 of each and their
//    ratio. The ratio is the client's own cost.
//  - ValueAtResults: 100,000 value_at results (object ids) turned into Value proxies, once
//    with ids the client has never seen (a proxy and a cache entry each) and once with ids
//    whose proxies are alive (a cache look-up each); time and allocations per result.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "loopback_peers.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_transport/server.hpp"
#include "support/allocation_counter.hpp"

namespace {

using bench_peers::Clock;
using bench_peers::microseconds_between;

constexpr int io_threads = 4;

// The application's part a proxy round trip needs: "Lyth.version".
class Lyth_Adapter : public Remote::Server::Connection::Abstract_Adapter {
 public:
  explicit Lyth_Adapter(Remote::Server::Connection& connection)
      : Abstract_Adapter(connection.converter) {
    add("version", [](JSON::Value const&) { return [] { return JSON::Value("1.0"); }; });
  }
  char const* name() const override { return "Lyth"; }
  void delete_object(unsigned long) override {}
};

class Lyth_Instance : public Remote::Server::Abstract_Instance {
 public:
  ~Lyth_Instance() override { stop(); }
  std::shared_ptr<Remote::Server::Connection> create_connection(
      boost::asio::ip::tcp::socket socket) override {
    auto connection = std::make_shared<Remote::Server::Connection>(*this, std::move(socket));
    std::lock_guard lock(connection->adapters_mutex);
    connection->adapters["Lyth"] = std::make_shared<Lyth_Adapter>(*connection);
    return connection;
  }
  std::uint16_t port() const { return listening_endpoints().at(0).port(); }
};

Lyth_Instance& server() {
  static Lyth_Instance instance;
  static const bool started = [] {
    Remote::Server::Configuration c;
    c.threads = io_threads;
    c.endpoints = {{"127.0.0.1", 0}};
    instance.start(c);
    return true;
  }();
  (void)started;
  return instance;
}

std::shared_ptr<Remote::Application> connect() {
  Remote::lyth::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = server().port();
  c.threads = 2;
  return Remote::lyth::get_application(c);
}

Remote::Client& client_of(Remote::Application& application) {
  return *dynamic_cast<Remote::Abstract_Adapter&>(application).client;
}

void BM_ProxyRoundTrip(benchmark::State& state) {
  auto lyth = connect();
  bench_peers::Caller raw(server().port());
  const std::string request = R"({"id":1,"method":"Lyth.version","params":[0]})";
  const std::string reply = R"({"id":1,"result":"1.0"})";
  std::vector<double> proxy_us, raw_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto version = lyth->version();
    const auto t1 = Clock::now();
    bench_peers::check(raw.call(request, reply.size()), raw, state);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(version);
    proxy_us.push_back(microseconds_between(t0, t1));
    raw_us.push_back(microseconds_between(t1, t2));
  }
  if (raw.reply() != reply || lyth->version() != "1.0") state.SkipWithError("wrong reply");
  bench_peers::latency_counters(state, "proxy", proxy_us, "raw", raw_us);
}
BENCHMARK(BM_ProxyRoundTrip)->UseRealTime()->MinTime(2.0);

constexpr unsigned long results = 100000;

// Arg 0: ids never seen before; arg 1: ids whose proxies are alive.
void BM_ValueAtResults(benchmark::State& state) {
  const bool hits = state.range(0) == 1;
  auto lyth = connect();
  auto& client = client_of(*lyth);
  std::vector<JSON::Value> ids;
  ids.reserve(results);
  for (unsigned long i = 0; i < results; ++i) ids.emplace_back(1000 + i);
  std::vector<std::shared_ptr<Remote::Value>> alive, made;
  alive.reserve(results);
  made.reserve(results);
  if (hits)
    for (auto const& id : ids) alive.push_back(Remote::make_proxy<Remote::Value>(client, id));
  long counted = 0;
  double timed_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    counted += test_support::allocations_of([&] {
      for (auto const& id : ids) made.push_back(Remote::make_proxy<Remote::Value>(client, id));
    });
    timed_us += microseconds_between(t0, Clock::now());
    state.PauseTiming();
    made.clear();  // releases the new proxies (their notifications are not timed)
    state.ResumeTiming();
  }
  const double total = static_cast<double>(state.iterations() * results);
  state.counters["ns_per_result"] = timed_us * 1000 / total;
  state.counters["allocations_per_result"] = static_cast<double>(counted) / total;
  state.SetLabel(hits ? "cache hits" : "new ids");
}
BENCHMARK(BM_ValueAtResults)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

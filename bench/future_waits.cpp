// Waits on host futures by the thousand, as clients of any language send them: the server
// of the remote objects (the test host through a launcher, 4 I/O threads, journal off).
//
//  - Waits/C/W: C connections (1,000) each send W (10) Future.wait_for [future, 20000]
//    at once, on a host future that is not ready. While they wait, another connection
//    calls version() and then Future.get of a ready future, one after another, for a few
//    seconds; the same calls ran before with no waits, in the same run. Then the future
//    is made ready, and every wait must be answered with Ready.
//
// Counters: the process's threads before and while the waits are held (goal: fewer than
// 64), the growth of its resident memory from before the C connections were made until
// all waits are held (goal: below 256 MiB; measured with freed blocks of 128 KiB and more
// given back to the system at once), the processor time that the held waits cost the
// server (seconds per second, while nothing else runs), p50 and p99 of version() and of
// the get with no waits and with them (goal: p99 at most 50 ms) and their ratios, and the
// time from making the future ready until the last wait is answered (goal: at most 1 s). A
// call that gets no reply within 5 s counts as 5 s, and as "unanswered". Both ends of every
// connection are in this process.
//
// --divide_counts=N divides the connections and the seconds of calls by N (a quick run
// that only shows that the case still works).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "VelkIo/json/json.hpp"
#include "loopback_peers.hpp"
#include "published_host.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/bench_counts.hpp"
#include "support/test_host.hpp"

namespace {

using bench_peers::Clock;
using bench_peers::seconds_between;

constexpr int io_threads = 4;
int count_divisor = 1;

using Published = bench_peers::Published_Host;

Published& server() {
  static Published instance(io_threads);
  return instance;
}

// A line of /proc/self/status as a number ("Threads:", "VmRSS:" in kB).
long status_of(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Seconds on the processor of the whole process, and of the calling thread.
double seconds_of(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double process_seconds() { return seconds_of(RUSAGE_SELF); }
double thread_seconds() { return seconds_of(RUSAGE_THREAD); }

// A blocking connection that reads replies of any length (one JSON value each).
class Line {
 public:
  explicit Line(std::uint16_t port) : fd_(test_support::connect_to("127.0.0.1", port)) {
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Line() { ::close(fd_); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int fd() const { return fd_; }
  void send(const std::string& text) const {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("send");
  }
  // The next reply, or nothing when none comes within `patience_ms`.
  std::optional<JSON::Value> receive(int patience_ms = bench_peers::patience_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(patience_ms);
    for (;;) {
      if (auto value = take()) return value;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  // Every reply that has come so far.
  std::vector<JSON::Value> receive_all() {
    while (test_support::wait_readable(fd_, 0) && fill(0)) {
    }
    std::vector<JSON::Value> replies;
    while (auto value = take()) replies.push_back(std::move(*value));
    return replies;
  }
  // The "result" of one request, as JSON text.
  std::string result_of(const std::string& text) {
    send(text);
    const auto reply = receive();
    if (!reply) throw std::runtime_error("no reply to " + text);
    return JSON::dump(reply->get<JSON::Value>("result"));
  }

 private:
  std::optional<JSON::Value> take() {
    const char* p = pending_.data() + used_;
    auto value = reader_.read(p, pending_.data() + pending_.size());
    used_ = static_cast<std::size_t>(p - pending_.data());
    if (used_ == pending_.size()) {
      pending_.clear();
      used_ = 0;
    }
    return value;
  }
  bool fill(int patience_ms) {
    if (!test_support::wait_readable(fd_, patience_ms)) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  std::size_t used_ = 0;
  JSON::Reader reader_;
};

std::string request(const std::string& method, const std::string& params, int id = 1) {
  return fmt::format(R"({{"id":{},"method":"{}","params":{}}})", id, method, params);
}

// The calls measured beside the waits: version(), and get of a future that is ready.
class Measured {
 public:
  explicit Measured(std::uint16_t port) { connect(port); }

  // Calls both in turn for `seconds`; a call that gets no reply within 5 s counts as 5 s,
  // and the connection is made again.
  void call_for(double seconds, std::uint16_t port) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      one(version_text_, JSON::Value("1.0.0"), version_us, port);
      one(get_text_, JSON::Value(5), get_us, port);
    }
  }

  std::vector<double> version_us, get_us;
  long unanswered = 0;

 private:
  void connect(std::uint16_t port) {
    line_ = std::make_unique<Line>(port);
    // A future of the host that is ready (call_hook is scripted so; start is the waits').
    const std::string ready = line_->result_of(request("Lyth.call_hook", R"([0,"h",0,null])"));
    get_text_ = request("Future.get", "[" + ready + "]");
  }
  void one(const std::string& text, const JSON::Value& expected, std::vector<double>& us,
           std::uint16_t port) {
    const auto t0 = Clock::now();
    line_->send(text);
    const auto reply = line_->receive(5000);
    us.push_back(seconds_between(t0, Clock::now()) * 1e6);
    if (reply && reply->get<JSON::Value>("result") == expected) return;
    ++unanswered;
    connect(port);
  }

  const std::string version_text_ = request("Lyth.version", "[0]");
  std::string get_text_;
  std::unique_ptr<Line> line_;
};

void BM_Waits(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int waits = static_cast<int>(state.range(1));
  const double seconds = std::max(0.2, 3.0 / count_divisor);
  static int runs = 0;
  const std::string label = "waits" + std::to_string(runs++);
  auto& s = server();
  const auto port = s.port();
  s.host.script("Lyth.call_hook", JSON::Object{{"value", 5}});
  s.host.script("Lyth.start", JSON::Object{{"pending", label}});

  Measured measured(port);
  std::vector<double> none_version, none_get;
  long wrong = 0, early = 0;
  double answered_ms = 0, threads_before = 0, threads_waiting = 0, rss_growth = 0, idle_cpu = 0;
  for (auto _ : state) {
    measured.call_for(seconds, port);
    none_version = std::move(measured.version_us);
    none_get = std::move(measured.get_us);
    measured.version_us.clear();
    measured.get_us.clear();
    threads_before = static_cast<double>(status_of("Threads:"));
    const long rss_before = status_of("VmRSS:");

    // Every connection waits on its own id of the host's future that is not ready.
    std::vector<std::unique_ptr<Line>> waiting;
    for (int c = 0; c < connections; ++c) {
      waiting.push_back(std::make_unique<Line>(port));
      const std::string future = waiting.back()->result_of(request("Lyth.start", "[0,0]"));
      std::string requests;
      for (int k = 0; k < waits; ++k)
        requests += request("Future.wait_for",
                            "[" + future + "," + std::to_string(bench_peers::patience_ms) + "]", k);
      waiting.back()->send(requests);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all read and held
    // What the held waits cost the server alone: the process's time on the processor but
    // this thread's, while it sleeps.
    const double others_before = process_seconds() - thread_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
    idle_cpu = (process_seconds() - thread_seconds() - others_before) / (seconds / 3);
    measured.call_for(seconds, port);
    threads_waiting = static_cast<double>(status_of("Threads:"));
    rss_growth = static_cast<double>(status_of("VmRSS:") - rss_before) / 1024.0;
    for (auto& line : waiting) early += static_cast<long>(line->receive_all().size());

    // Ready: every wait is answered.
    const auto resolved = Clock::now();
    s.host.resolve(label, JSON::Value(0));
    std::vector<int> answered(waiting.size(), 0);
    std::size_t done = 0;
    const auto give_up = resolved + std::chrono::milliseconds(bench_peers::patience_ms);
    std::vector<pollfd> polled;
    while (done < waiting.size() && Clock::now() < give_up) {
      polled.clear();
      for (std::size_t c = 0; c < waiting.size(); ++c)
        if (answered[c] < waits) polled.push_back({waiting[c]->fd(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t c = 0, i = 0; c < waiting.size(); ++c) {
        if (answered[c] >= waits) continue;
        if (polled[i++].revents == 0) continue;
        for (const auto& reply : waiting[c]->receive_all()) {
          if (reply.get<JSON::Value>("result") != JSON::Value(1)) ++wrong;
          if (++answered[c] == waits) ++done;
        }
      }
    }
    answered_ms = seconds_between(resolved, Clock::now()) * 1e3;
    for (const int a : answered) wrong += waits - std::min(a, waits);
  }
  if (wrong != 0 || early != 0)
    state.SkipWithError(fmt::format("waits not answered as they should be: {} unanswered or "
                                    "answered wrong, {} answered before the future was ready",
                                    wrong, early)
                            .c_str());
  auto p = [](std::vector<double>& us, double f) { return bench_peers::percentile(us, f); };
  state.counters["connections"] = connections;
  state.counters["waits"] = static_cast<double>(connections) * waits;
  state.counters["threads_before"] = threads_before;
  state.counters["threads_waiting"] = threads_waiting;
  state.counters["rss_growth_MiB"] = rss_growth;
  state.counters["version_p50_us_none"] = p(none_version, 0.5);
  state.counters["version_p99_us_none"] = p(none_version, 0.99);
  state.counters["version_p50_us_waiting"] = p(measured.version_us, 0.5);
  state.counters["version_p99_us_waiting"] = p(measured.version_us, 0.99);
  state.counters["get_p50_us_none"] = p(none_get, 0.5);
  state.counters["get_p99_us_none"] = p(none_get, 0.99);
  state.counters["get_p50_us_waiting"] = p(measured.get_us, 0.5);
  state.counters["get_p99_us_waiting"] = p(measured.get_us, 0.99);
  state.counters["version_p99_ratio"] = p(measured.version_us, 0.99) / p(none_version, 0.99);
  state.counters["get_p99_ratio"] = p(measured.get_us, 0.99) / p(none_get, 0.99);
  state.counters["unanswered_calls"] = static_cast<double>(measured.unanswered);
  state.counters["answered_ms"] = answered_ms;
  state.counters["server_cpu_while_waiting"] = idle_cpu;
  s.host.script("Lyth.start", JSON::Value());
}

}  // namespace

int main(int argc, char** argv) {
  // Freed blocks of 128 KiB and more go back to the system at once, so that resident
  // memory shows what is held.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Two descriptors per connection, both ends in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return test_support::run_benchmarks(argc, argv, count_divisor, [] {
    benchmark::RegisterBenchmark("BM_Waits", BM_Waits)
        ->Args({test_support::divided(1000, count_divisor, 2), 10})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  });
}

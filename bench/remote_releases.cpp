// Releases of remote objects while threads call without a pause: THREADS caller threads
// (default 8) of one client call the root proxy for SECONDS (default 30) in each case:
//  - NewObjects: device(name) with a new name each call, so that the host makes a new
//    object for each call; the caller lets go of the proxy at once;
//  - SameObject: device("cam") each call, let go of at once (threads that hold it at the
//    same time share one proxy);
//  - Values: version(), which hands out no object: the peer of the other two (same client,
//    host and threads), whose rate theirs are divided by;
//  - SlowCall: as NewObjects, and after SECONDS another thread calls device("slow"), which
//    the host answers only after SLOW seconds (default 5): the callers' rate while that
//    call lasts against their rate in the SECONDS before it.
// The host runs in this process: an application published by a server of this library,
// whose device(name) makes an object for a name that has none and keeps its own reference
// to it for about a second. After that only the server's table of what it handed out keeps
// the object, until the client's release of it has reached the host.
//
// Counters of each case:
//  - calls_per_s;
//  - most_held: the most objects, at samples every 10 ms, that a caller has let go of since
//    the host last handed them out and whose entry in the server's table is still there
//    (releases held, or on their way);
//  - oldest_held_ms: the longest time from a caller's letting go of an object (the last
//    caller's, when several did) to its table entry's going, or to the end of the run for
//    an entry still there then;
//  - longest_call_ms and p99_call_ms: of the calls themselves (not the slow one);
//  - SlowCall's before_per_s, during_per_s and during_over_before.
// bench/remote_before_after.py runs it for two builds and divides the rates by the Values
// case's.
//
//   bench_remote_releases [--seconds=S] [--threads=N] [--slow=S] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loopback_peers.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_objects/server/launcher.hpp"

namespace {

using bench_peers::Clock;

double run_seconds = 30;
int callers = 8;
double slow_seconds = 5;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A device of the host (every method empty: nobody calls one), with when a caller last let
// go of it since the host handed it out (0: none has).
struct Host_Device : Remote::Mirror<Remote::Device> {
  std::atomic<long long> let_go{0};
};

// The host application and the figures it keeps of its devices' table entries.
class Host {
 public:
  Host() : application_(std::make_shared<Remote::Mirror<Remote::Application>>()) {
    Remote::Mirror<Remote::Application>::accept_(Binder{this});
    reaper_ = std::thread([this] { reap(); });
    launcher_.create(application_);
    Remote::Server::Configuration c;
    c.threads = 4;
    c.endpoints = {{"127.0.0.1", 0}};
    launcher_.start(c);
  }
  ~Host() {
    launcher_.destroy();
    {
      std::lock_guard lock(own_mutex_);
      stopping_ = true;
    }
    reaper_.join();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::uint16_t port() const { return launcher_.listening_endpoints().at(0).port(); }

  // A caller lets go of `device`, a proxy of one of these devices (its object id is the
  // device's address: it lives while the proxy does).
  void let_go(Remote::Device& device) {
    const auto id = dynamic_cast<Remote::Abstract_Adapter&>(device).id;
    auto& object = static_cast<Host_Device&>(*reinterpret_cast<Remote::Device*>(id));
    if (object.let_go.exchange(now_ns()) == 0) ++held_;
  }

  // From now on the figures count; until stop(), which adds the entries still held.
  void start() {
    held_ = 0;
    most_held_ = 0;
    oldest_ns_ = 0;
    measuring_ = true;
  }
  void stop() {
    const auto end = now_ns();
    // Let go of after the mutex: the last reference of an entry that goes meanwhile takes it.
    std::vector<std::shared_ptr<Remote::Device>> entries;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, weak] : entries_)
        if (auto handle = weak.lock()) entries.push_back(std::move(handle));
    }
    for (const auto& handle : entries)
      if (const auto since = static_cast<Host_Device&>(*handle).let_go.load())
        note_age(end - since);
    measuring_ = false;
  }
  // Waits until the table of a connection that closed has let go of every device (on the
  // server's threads, after the close), so that the next case counts none of them.
  void wait_until_released() {
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void sample() {
    const auto held = held_.load();
    if (held > most_held_) most_held_ = held;
  }
  long long most_held() const { return most_held_; }
  double oldest_held_ms() const { return static_cast<double>(oldest_ns_.load()) / 1e6; }

 private:
  // Fills the application's members that the benchmark calls.
  struct Binder {
    Host* host;
    template <class R, class... P>
    void visit(char const* name,
               std::function<R(P...)> Remote::Mirror<Remote::Application>::*member) {
      auto& application = *host->application_;
      if constexpr (std::is_same_v<R, std::shared_ptr<Remote::Device>> && sizeof...(P) == 1) {
        if (std::string_view(name) == "device")
          application.*member = [h = host](std::string const& n) { return h->device(n); };
      } else if constexpr (std::is_same_v<R, std::string> && sizeof...(P) == 0) {
        if (std::string_view(name) == "version") application.*member = [] { return "1.0"; };
      }
    }
  };

  // What the server's table holds of a device: a reference of its own, whose end tells
  // that the entry has gone.
  struct Table_Reference {
    Host* host;
    std::shared_ptr<Host_Device> object;
    std::string name;
    void operator()(Remote::Device*) { host->entry_gone(*this); }
  };

  std::shared_ptr<Remote::Device> device(std::string const& name) {
    if (name == "slow")
      std::this_thread::sleep_for(std::chrono::duration<double>(slow_seconds));
    std::lock_guard lock(mutex_);
    auto& entry = entries_[name];
    if (auto handle = entry.lock()) {
      handed_out_again(static_cast<Host_Device&>(*handle));
      return handle;
    }
    auto object = std::make_shared<Host_Device>();
    keep_for_a_second(object);
    std::shared_ptr<Remote::Device> handle(object.get(), Table_Reference{this, object, name});
    entry = handle;
    return handle;
  }
  void handed_out_again(Host_Device& object) {
    if (object.let_go.exchange(0) != 0) --held_;
  }
  void entry_gone(Table_Reference& reference) {
    if (const auto since = reference.object->let_go.exchange(0)) {
      --held_;
      if (measuring_) note_age(now_ns() - since);
    }
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(reference.name);
      if (it != entries_.end() && it->second.expired()) entries_.erase(it);
    }
    // The device goes once the host has let go of it too.
    reference.object.reset();
  }
  void note_age(long long ns) {
    auto oldest = oldest_ns_.load();
    while (ns > oldest && !oldest_ns_.compare_exchange_weak(oldest, ns)) {
    }
  }

  void keep_for_a_second(std::shared_ptr<Host_Device> object) {
    std::lock_guard lock(own_mutex_);
    own_.emplace_back(Clock::now(), std::move(object));
  }
  void reap() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::deque<std::pair<Clock::time_point, std::shared_ptr<Host_Device>>> old;
      {
        std::lock_guard lock(own_mutex_);
        if (stopping_) return;
        const auto limit = Clock::now() - std::chrono::seconds(1);
        while (!own_.empty() && own_.front().first < limit) {
          old.push_back(std::move(own_.front()));
          own_.pop_front();
        }
      }
    }
  }

  std::shared_ptr<Remote::Mirror<Remote::Application>> application_;
  Remote::Server::Launcher<Remote::Application> launcher_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Remote::Device>> entries_;  // by name
  std::atomic<long long> held_{0};
  long long most_held_ = 0;
  std::atomic<long long> oldest_ns_{0};
  std::atomic<bool> measuring_{false};
  // The host's own references, each for about a second.
  std::mutex own_mutex_;
  std::deque<std::pair<Clock::time_point, std::shared_ptr<Host_Device>>> own_;
  bool stopping_ = false;
  std::thread reaper_;
};

// Made by the first case, and stopped before the program's static objects go (the
// server's threads use some of them).
std::unique_ptr<Host> the_host;

Host& host() {
  if (!the_host) the_host = std::make_unique<Host>();
  return *the_host;
}

enum class Mode { values, new_objects, same_object, slow_call };

struct Figures {
  double seconds = 0;
  double calls_per_s = 0;
  double longest_call_ms = 0;
  double p99_call_ms = 0;
  // SlowCall: the callers' rates before and during the slow call.
  double before_per_s = 0;
  double during_per_s = 0;
};

Figures run(Mode mode) {
  auto& h = host();
  Remote::lyth::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = h.port();
  c.threads = 3;
  auto lyth = Remote::lyth::get_application(c);
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long long> done{0};
  std::vector<std::vector<float>> calls_us(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      auto& mine = calls_us[static_cast<std::size_t>(t)];
      mine.reserve(1 << 16);
      const auto prefix = "t" + std::to_string(t) + "-";
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (unsigned long k = 0; !stop.load(std::memory_order_relaxed); ++k) {
        if (mode == Mode::values) {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(lyth->version());
          mine.push_back(static_cast<float>(bench_peers::microseconds_between(t0, Clock::now())));
          continue;
        }
        const auto name =
            mode == Mode::same_object ? std::string("cam") : prefix + std::to_string(k);
        const auto t0 = Clock::now();
        auto device = lyth->device(name);
        mine.push_back(static_cast<float>(bench_peers::microseconds_between(t0, Clock::now())));
        done.fetch_add(1, std::memory_order_relaxed);
        h.let_go(*device);
        device.reset();
      }
    });
  while (ready < callers) std::this_thread::yield();
  h.start();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(run_seconds));
  go.store(true, std::memory_order_release);
  // The calls done, and when: the callers' rate between two samples.
  const auto sample_calls = [&] { return std::make_pair(done.load(), Clock::now()); };
  const auto rate = [](std::pair<long long, Clock::time_point> from,
                       std::pair<long long, Clock::time_point> to) {
    return static_cast<double>(to.first - from.first) /
           bench_peers::seconds_between(from.second, to.second);
  };
  const auto before = sample_calls();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h.sample();
  }
  Figures f;
  if (mode == Mode::slow_call) {
    const auto slow_start = sample_calls();
    f.before_per_s = rate(before, slow_start);
    std::shared_ptr<Remote::Device> slow = lyth->device("slow");
    f.during_per_s = rate(slow_start, sample_calls());
    h.let_go(*slow);
  }
  stop = true;
  for (auto& t : threads) t.join();
  f.seconds = bench_peers::seconds_between(start, Clock::now());
  h.sample();
  h.stop();
  lyth.reset();  // closes the connection: the table goes, unmeasured
  h.wait_until_released();
  std::vector<double> all;
  for (const auto& mine : calls_us) all.insert(all.end(), mine.begin(), mine.end());
  f.calls_per_s = static_cast<double>(all.size()) / f.seconds;
  f.longest_call_ms = bench_peers::percentile(all, 1.0) / 1000;
  f.p99_call_ms = bench_peers::percentile(all, 0.99) / 1000;
  return f;
}

void report(benchmark::State& state, Mode mode) {
  Figures f;
  for (auto _ : state) {
    f = run(mode);
    state.SetIterationTime(f.seconds);
  }
  state.counters["calls_per_s"] = f.calls_per_s;
  state.counters["longest_call_ms"] = f.longest_call_ms;
  state.counters["p99_call_ms"] = f.p99_call_ms;
  if (mode != Mode::values) {
    state.counters["most_held"] = static_cast<double>(host().most_held());
    state.counters["oldest_held_ms"] = host().oldest_held_ms();
  }
  if (mode == Mode::slow_call) {
    state.counters["before_per_s"] = f.before_per_s;
    state.counters["during_per_s"] = f.during_per_s;
    state.counters["during_over_before"] = f.during_per_s / f.before_per_s;
  }
}

void BM_Values(benchmark::State& state) { report(state, Mode::values); }
void BM_NewObjects(benchmark::State& state) { report(state, Mode::new_objects); }
void BM_SameObject(benchmark::State& state) { report(state, Mode::same_object); }
void BM_SlowCall(benchmark::State& state) { report(state, Mode::slow_call); }
BENCHMARK(BM_Values)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NewObjects)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SameObject)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      run_seconds = std::atof(argv[i] + 10);
    else if (std::strncmp(argv[i], "--threads=", 10) == 0)
      callers = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--slow=", 7) == 0)
      slow_seconds = std::atof(argv[i] + 7);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (!(run_seconds > 0) || callers < 1 || !(slow_seconds >= 0)) {
    std::cerr << "usage: bench_remote_releases [--seconds=S] [--threads=N] [--slow=S] "
                 "[benchmark options]\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_host.reset();
  return 0;
}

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
// CallWhileStreaming: the client's call to a peer that streams notifications to it beside
// the same call to the same peer without the stream; also with callbacks for the stream
// that take a while, with the process's peak memory.
// BlockedCallers: what a client costs while its callers wait in calls that the peer does
// not answer: the process's CPU and context switches per second.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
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

std::shared_ptr<Remote::Client> connect_client(std::uint16_t port = server().port(),
                                               int threads = 2) {
  Remote::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = port;
  c.threads = threads;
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
    if (n <= 0)
      state.SkipWithError(n == 0 ? "the raw call failed: the server closed the connection"
                                 : (std::string("the raw call failed: recv: ") +
                                    std::strerror(errno)).c_str());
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

// A peer that answers every request at once and, while `stream` is set, streams
// notifications for a slot that the client does not have ({"method":"call","params":[999]},
// which the client drops), fifty to a write. One connection. A reader thread reads the
// requests and leaves their replies for the writer thread, the only one that writes: it
// writes the replies that are due before every write of notifications, so that a reply
// waits behind at most one write and never for a lock. Without a stream the writer only
// writes replies, handed over the same way, so the two peers differ in the stream alone.
class Streaming_Peer {
 public:
  // `writes_per_second` 0 writes notifications without pause: as fast as the connection
  // takes them.
  Streaming_Peer(bool stream, double writes_per_second)
      : stream_(stream),
        interval_(writes_per_second > 0 ? std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1 / writes_per_second))
                                        : Clock::duration::zero()),
        listen_(test_support::listen_loopback(1, port_)) {
    for (int i = 0; i < per_write; ++i) notifications_ += R"({"method":"call","params":[999]})";
    writer_ = std::thread([this] { run(); });
  }
  ~Streaming_Peer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    due_changed_.notify_one();
    ::shutdown(listen_, SHUT_RDWR);
    // Wakes a send or receive that blocks on the connection.
    if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    writer_.join();
    if (const int fd = fd_.load(); fd >= 0) ::close(fd);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // Notifications written so far.
  long sent() const { return sent_.load(std::memory_order_relaxed); }

  static constexpr int per_write = 50;

 private:
  void run() {
    const int fd = test_support::accept_own(listen_);  // the benchmark's own client
    if (fd < 0) return;
    no_delay(fd);
    fd_ = fd;
    std::thread reader([this, fd] { read(fd); });
    write(fd);
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
  }

  void read(int fd) {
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
          if (id != map.end())
            replies += R"({"id":)" + JSON::dump(id->second) + R"(,"result":"2.1.0"})";
        }
      if (replies.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        due_ += replies;
      }
      due_changed_.notify_one();
    }
  }

  void write(int fd) {
    auto next = Clock::now();
    std::string replies;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!stream_ || interval_ != Clock::duration::zero()) {
          // Waits for a reply that is due, or (paced) for the next write of notifications.
          const auto ready = [&] { return stop_ || !due_.empty(); };
          if (stream_)
            due_changed_.wait_until(lock, next, ready);
          else
            due_changed_.wait(lock, ready);
        }
        if (stop_) return;
        replies.swap(due_);
      }
      if (!replies.empty()) {
        if (!send_all(fd, replies)) return;
        replies.clear();
        continue;  // more may be due by now
      }
      if (!stream_ || Clock::now() < next) continue;
      if (!send_all(fd, notifications_)) return;
      sent_.fetch_add(per_write, std::memory_order_relaxed);
      // Paced: a write that the connection held up is not made up for by a burst.
      next = std::max(next + interval_, Clock::now() - interval_);
    }
  }

  static bool send_all(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  const bool stream_;
  const Clock::duration interval_;
  std::uint16_t port_ = 0;
  int listen_;
  std::atomic<int> fd_{-1};
  std::string notifications_;
  std::mutex mutex_;
  std::condition_variable due_changed_;
  std::string due_;  // replies for the writer, under mutex_
  bool stop_ = false;
  std::atomic<long> sent_{0};
  std::thread writer_;
};

// The process's resident memory (VmRSS), or its peak since the last reset (VmHWM), in MiB;
// 0 where /proc does not tell.
double resident_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  return 0;
}

// Starts the peak (VmHWM) anew from the present resident memory.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The client's call to a peer that streams notifications beside the same call to the same
// peer without a stream, in turn, with a pause of half a millisecond after each pair while
// the stream goes on: p50, p99 and the longest of each, their ratios, the notifications
// the peer wrote per second, and the process's resident memory before the case and at its
// peak. First argument: writes of fifty notifications a second, 0 without pause. Without
// pause the stream outruns the client, which reads no faster than it handles what it read:
// the socket buffers fill (megabytes on loopback) and every reply waits behind them,
// hundreds of milliseconds in an optimised build. A host sends as its events come, so the
// second case paces the stream: 2,000 writes (100,000 notifications) a second, a fraction
// of what the client takes in. Second argument: microseconds that the callback of each
// notification takes (a script's callback waits for the interpreter lock), 0 for none (the
// client has no such slot and drops them); with one, the streamed client has four I/O
// threads, which handle fewer notifications than either stream sends, and its memory
// shows whether the calls make it read ahead of them.
void BM_CallWhileStreaming(benchmark::State& state) {
  const auto callback = std::chrono::microseconds(state.range(1));
  Streaming_Peer streaming(true, static_cast<double>(state.range(0)));
  Streaming_Peer quiet(false, 0);
  // The clients go before their peers.
  reset_peak_memory();
  const double rss_before = resident_mib("VmRSS:");
  auto streamed_client = connect_client(streaming.port(), callback.count() != 0 ? 4 : 2);
  if (callback.count() != 0)
    streamed_client->callback_dispatchers.set(999, [callback](const JSON::Value&) {
      std::this_thread::sleep_for(callback);
      return JSON::Value();
    });
  auto quiet_client = connect_client(quiet.port());
  std::vector<double> streamed_us, quiet_us;
  const auto start = Clock::now();
  const long sent_before = streaming.sent();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = quiet_client->call("Lyth.version", JSON::Array{0}, false);
    const auto t1 = Clock::now();
    auto b = streamed_client->call("Lyth.version", JSON::Array{0}, false);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    quiet_us.push_back(microseconds_between(t0, t1));
    streamed_us.push_back(microseconds_between(t1, t2));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double seconds = bench_peers::seconds_between(start, Clock::now());
  state.counters["notifications_per_s"] =
      static_cast<double>(streaming.sent() - sent_before) / seconds;
  state.counters["streamed_max_us"] = *std::max_element(streamed_us.begin(), streamed_us.end());
  state.counters["quiet_max_us"] = *std::max_element(quiet_us.begin(), quiet_us.end());
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["rss_peak_MiB"] = resident_mib("VmHWM:");
  bench_peers::latency_counters(state, "streamed", streamed_us, "quiet", quiet_us);
}
BENCHMARK(BM_CallWhileStreaming)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({0, 100})
    ->Args({300, 100})
    ->UseRealTime();

// A peer that takes the client's requests and never answers them.
class Silent_Peer {
 public:
  Silent_Peer() : listen_(test_support::listen_loopback(1, port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Silent_Peer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (const int fd = fd_.load(); fd >= 0) ::close(fd);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // Requests received so far.
  long requests() const { return requests_.load(); }

 private:
  void run() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    fd_ = fd;
    JSON::Reader reader;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      const char* p = buffer;
      const char* end = buffer + n;
      while (p != end)
        if (reader.read(p, end)) ++requests_;
    }
  }

  std::uint16_t port_ = 0;
  int listen_;
  std::atomic<int> fd_{-1};
  std::atomic<long> requests_{0};
  std::thread thread_;
};

// CPU time of the whole process so far, user and system, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A client of two I/O threads whose callers (the argument: how many) all wait in calls that
// the peer never answers, one reading the socket for its reply and the others waiting for
// theirs. Each iteration sleeps a tenth of a second; the counters are the process's CPU in
// per cent of one core and its context switches per second over all iterations (the
// client's threads, the silent peer's, which sleeps in recv, and the benchmark's own, one
// switch per iteration). Nothing happens on the connection meanwhile: whatever the client
// spends, it spends on waking its waiting callers.
void BM_BlockedCallers(benchmark::State& state) {
  const auto count = state.range(0);
  Silent_Peer peer;
  auto client = connect_client(peer.port(), 2);
  std::vector<std::thread> callers;
  for (long i = 0; i < count; ++i)
    callers.emplace_back([&client] {
      try {
        client->call("Lyth.never", JSON::Array{0}, false);
      } catch (const std::exception&) {
        // The connection closed under it at the end.
      }
    });
  while (peer.requests() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The last callers go to sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpu_before = process_cpu_seconds();
  const long switches_before = context_switches();
  const auto start = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double seconds = bench_peers::seconds_between(start, Clock::now());
  state.counters["cpu_percent"] = (process_cpu_seconds() - cpu_before) / seconds * 100;
  state.counters["switches_per_s"] =
      static_cast<double>(context_switches() - switches_before) / seconds;
  client->stop(false);
  for (auto& caller : callers) caller.join();
}
BENCHMARK(BM_BlockedCallers)->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

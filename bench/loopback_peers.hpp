// The peers that the server benchmarks measure against, and the caller they share.
//
// Asio_Echo_Server is the floor: a plain Boost.Asio server on the same number of I/O
// threads that writes every byte it reads straight back (read, write, read again), with
// no parsing, dispatch or queueing. Caller is a blocking loopback connection that sends a
// request and reads a reply of known length, the same code against either server, so the
// difference between the two is the server's own cost.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"

namespace bench_peers {

class Asio_Echo_Server {
 public:
  explicit Asio_Echo_Server(int threads)
      : acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0}) {
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Asio_Echo_Server() {
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)) {
      socket.set_option(tcp::no_delay(true));
    }
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer),
                             [self = shared_from_this()](const boost::system::error_code& e,
                                                         std::size_t n) {
                               if (!e) self->write(n);
                             });
    }
    void write(std::size_t n) {
      boost::asio::async_write(socket, boost::asio::buffer(buffer.data(), n),
                               [self = shared_from_this()](const boost::system::error_code& e,
                                                           std::size_t) {
                                 if (!e) self->read();
                               });
    }
    tcp::socket socket;
    std::array<char, 65536> buffer;
  };

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& e, tcp::socket socket) {
      if (e) return;
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// How long a peer waits for an answer before it reports the call failed. The benchmarks'
// short runs check that each case runs to its end on however busy or instrumented a
// machine, not how fast: only a server that stopped answering may reach this.
constexpr int patience_ms = 10 * 60 * 1000;

// One blocking connection to a server on 127.0.0.1.
class Caller {
 public:
  explicit Caller(std::uint16_t port) : fd_(test_support::connect_to("127.0.0.1", port)) {
    if (fd_ < 0) throw std::runtime_error("connect");
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval patience{patience_ms / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~Caller() { ::close(fd_); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Sends `request` and reads `reply_size` bytes into reply(). A request that the socket
  // takes at once costs one send and, mostly, one recv; a longer one is sent while the
  // reply is read (an echo answers before the request is all there). False, with the
  // reason in failure(), when the connection ends or nothing comes within `patience_ms`.
  bool call(std::string_view request, std::size_t reply_size) {
    reply_.resize(reply_size);
    std::size_t sent = 0, received = 0;
    const ssize_t s = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s > 0) sent = static_cast<std::size_t>(s);
    while (received < reply_size) {
      if (sent < request.size()) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        const int n = ::poll(&p, 1, patience_ms);
        if (n == 0) return fail(sent, received, "no answer");
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(sent, received, std::string("poll: ") + std::strerror(errno));
        }
        if (p.revents & POLLOUT) {
          const ssize_t w = ::send(fd_, request.data() + sent, request.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w < 0 && errno != EAGAIN && errno != EINTR)
            return fail(sent, received, std::string("send: ") + std::strerror(errno));
          if (w > 0) sent += static_cast<std::size_t>(w);
        }
        if (!(p.revents & POLLIN)) continue;
      }
      const ssize_t r = ::recv(fd_, reply_.data() + received, reply_size - received,
                               sent < request.size() ? MSG_DONTWAIT : 0);
      if (r == 0) return fail(sent, received, "the server closed the connection");
      if (r < 0) {
        if (errno == EINTR || (errno == EAGAIN && sent < request.size())) continue;
        // EAGAIN here: the receive time-out passed.
        return fail(sent, received,
                    errno == EAGAIN ? "no answer" : std::string("recv: ") + std::strerror(errno));
      }
      received += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Why the last call that failed did.
  const std::string& failure() const { return failure_; }
  const std::string& reply() const { return reply_; }
  // True when nothing more has arrived after the last reply.
  bool nothing_more() const { return !test_support::wait_readable(fd_, 0); }

 private:
  bool fail(std::size_t sent, std::size_t received, std::string why) {
    failure_ = why + " (" + std::to_string(sent) + " bytes sent, " + std::to_string(received) +
               " of the " + std::to_string(reply_.size()) + " of the reply received" +
               (why == "no answer" ? " within " + std::to_string(patience_ms / 1000) + " s)" : ")");
    return false;
  }

  int fd_;
  std::string reply_, failure_;
};

// Ends the case with `caller`'s failure unless `ok`.
inline void check(bool ok, const Caller& caller, benchmark::State& state) {
  if (!ok) state.SkipWithError(("a call failed: " + caller.failure()).c_str());
}

// The value at `fraction` (0 to 1) of the sorted samples.
inline double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// Round trips of ours and of a peer, in microseconds, as the counters "{ours}_p50_us",
// "{ours}_p99_us", "{peer}_p50_us", "{peer}_p99_us", "p50_ratio" and "p99_ratio" (ours over
// the peer's).
inline void latency_counters(benchmark::State& state, std::string const& ours,
                             std::vector<double>& ours_us, std::string const& peer,
                             std::vector<double>& peer_us) {
  const double p50 = percentile(ours_us, 0.5);
  const double p99 = percentile(ours_us, 0.99);
  const double peer_p50 = percentile(peer_us, 0.5);
  const double peer_p99 = percentile(peer_us, 0.99);
  state.counters[ours + "_p50_us"] = p50;
  state.counters[ours + "_p99_us"] = p99;
  state.counters[peer + "_p50_us"] = peer_p50;
  state.counters[peer + "_p99_us"] = peer_p99;
  state.counters["p50_ratio"] = p50 / peer_p50;
  state.counters["p99_ratio"] = p99 / peer_p99;
}

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double microseconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Every caller in `connections` on a thread of its own sends `request` `calls` times, one
// after another, each time reading a reply of `reply_size` bytes; a call that fails sets
// `failed`. The time from the start signal until the last caller is done.
inline double run_callers(std::vector<std::unique_ptr<Caller>>& connections, int calls,
                          const std::string& request, std::size_t reply_size,
                          std::atomic<bool>& failed) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& connection : connections)
    threads.emplace_back([&, c = connection.get()] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < calls; ++i)
        if (!c->call(request, reply_size)) {
          failed = true;
          return;  // its failure() says why
        }
    });
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  return seconds_between(start, Clock::now());
}

// Ends the case with the failure of the first of `connections` whose call failed, if any.
inline void check(const std::vector<std::unique_ptr<Caller>>& connections,
                  benchmark::State& state) {
  for (const auto& c : connections)
    if (!c->failure().empty()) return check(false, *c, state);
}

}  // namespace bench_peers

// Both ends of a remote-call connection driven byte by byte by a test: raw text is sent
// and the peer's messages are taken off the stream one JSON value at a time, exactly as
// written.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "VelkIo/json/json.hpp"
#include "remote_transport/client.hpp"
#include "remote_transport/object.hpp"
#include "support/error_text.hpp"
#include "support/loopback.hpp"

namespace transport_test {

using test_support::expired_text;

// One end of a TCP connection played by hand: sends raw text and takes the peer's
// messages off the stream one JSON value at a time, exactly as written.
class Raw_Stream {
 public:
  Raw_Stream() = default;
  ~Raw_Stream() { close_connection(); }
  Raw_Stream(const Raw_Stream&) = delete;
  Raw_Stream& operator=(const Raw_Stream&) = delete;

  int fd() const { return fd_; }

  void send(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One send per byte: the peer sees the text in as many pieces as the network makes.
  void send_bytewise(std::string_view text) const {
    for (char c : text) send(std::string_view(&c, 1));
  }

  // The text of the next JSON value the peer sent, exactly as it stands on the stream
  // (white space before it dropped); empty when the peer closes or nothing comes.
  std::string receive() {
    for (;;) {
      const char* const begin = pending_.data() + scanned_;
      const char* p = begin;
      if (auto value = reader_.read(p, pending_.data() + pending_.size())) {
        std::string text = pending_.substr(0, static_cast<std::size_t>(p - pending_.data()));
        pending_.erase(0, text.size());
        scanned_ = 0;
        text.erase(0, text.find_first_not_of(" \t\r\n"));
        return text;
      }
      scanned_ = pending_.size();
      if (!fill()) return {};
    }
  }
  // True when the peer sends nothing within `ms` (and keeps the connection).
  bool quiet(int ms) {
    if (scanned_ < pending_.size()) return false;
    return !test_support::wait_readable(fd_, ms);
  }
  // True when the peer has closed the connection (after whatever it still sent).
  bool closed_by_peer() {
    char buf[4096];
    while (test_support::wait_readable(fd_)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
    return false;
  }

  void close_connection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 protected:
  void take(int fd) {
    fd_ = fd;
    const int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n;
    do {
      if (!test_support::wait_readable(fd_)) return false;
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  std::size_t scanned_ = 0;
  JSON::Reader reader_;
};

// The server side of one remote-call connection: listens on loopback and accepts the
// client's connection, the test's own: a connection that another program makes to the
// port meanwhile is closed unanswered.
class Raw_Server : public Raw_Stream {
 public:
  explicit Raw_Server(bool ipv6 = false)
      : listen_fd_(test_support::try_listen_loopback(8, port_, ipv6)) {}
  ~Raw_Server() {
    close_connection();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }

  // Takes the client's connection (the client connects before anything is accepted).
  bool accept() {
    take(test_support::accept_own(listen_fd_));
    return fd() >= 0;
  }

  // Whether a connection of this process waits to be accepted (it is taken if so).
  bool connection_pending() {
    take(test_support::accept_own(listen_fd_, 0));
    return fd() >= 0;
  }

 private:
  std::uint16_t port_ = 0;
  int listen_fd_;
};

// The client side of a connection to a server under test.
class Raw_Client : public Raw_Stream {
 public:
  // Connects to `address` (an IPv4 or IPv6 literal) and `port`; connected() tells.
  Raw_Client(const std::string& address, std::uint16_t port) {
    take(test_support::connect_to(address, port));
  }
  // Takes over a socket connected by the caller.
  explicit Raw_Client(int connected) { take(connected); }
  bool connected() const { return fd() >= 0; }
};

// What a call running on a thread of its own came to. It crosses to the test thread as
// plain data: an exception object shared between threads is freed inside the standard
// library, where ThreadSanitizer cannot see its synchronisation.
struct Outcome {
  std::optional<JSON::Value> value;
  bool expired = false;  // Velk::CallableExpired
  std::string error;     // the text of the exception (expired or not)
};

// A Velk::CallableExpired with the text of the one that a call threw on another thread.
class Expired : public Velk::CallableExpired {
 public:
  explicit Expired(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

template <class F>
Outcome outcome_of(F&& call) {
  Outcome outcome;
  try {
    outcome.value = call();
  } catch (const Velk::CallableExpired& e) {
    outcome.expired = true;
    outcome.error = e.what();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

constexpr auto guard = std::chrono::milliseconds(test_support::peer_wait_ms);

// The call's result; its failure thrown again on this thread.
inline JSON::Value result_of(std::future<Outcome>& f) {
  if (f.wait_for(guard) != std::future_status::ready) throw std::runtime_error("<still waiting>");
  Outcome outcome = f.get();
  if (outcome.expired) throw Expired(outcome.error);
  if (!outcome.value) throw std::runtime_error(outcome.error);
  return std::move(*outcome.value);
}

inline std::string failure_of(std::future<Outcome>& f) {
  return test_support::error_of([&] { result_of(f); });
}

// How a call fails once the error callback has been told `failure`: while the report may
// still run, a call waits for it and fails with its text, else it is refused as on any
// closed connection; so the first call may fail either way, the second only the latter.
// The second call's text (or what was wrong with the first).
inline std::string refused_after_report(Remote::Client& client, const std::string& failure) {
  const auto first = test_support::error_of([&] { client.call("Lyth.x", {}, false); });
  if (first != failure && first != "Connection closed.") return "<first call: " + first + ">";
  return test_support::error_of([&] { client.call("Lyth.x", {}, false); });
}


// The texts the client's error callback received, in order.
class Error_Log {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
      changed_.notify_all();
    };
  }
  // Waits (a few seconds at most) until `n` texts have arrived, then returns all of them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(test_support::peer_wait_ms),
                      [&] { return texts_.size() >= n; });
    return texts_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// What a call of a client connected to `server` (at `host`, as the configuration named it)
// fails with when the failure `reason` ends the connection under it.
inline std::string ended_by(std::string_view reason, const Raw_Server& server,
                            std::string_view host = "127.0.0.1") {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return fmt::format("Connection to {}{}{}:{} closed: {}", ipv6 ? "[" : "", host, ipv6 ? "]" : "",
                     server.port(), reason);
}

inline Remote::Client::Configuration configuration(const Raw_Server& server, int threads = 2,
                                                   Remote::Limits limits = {}) {
  Remote::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.threads = threads;
  c.limits = limits;
  return c;
}

// A client that lets the test reach its socket and its I/O threads.
class Probe_Client : public Remote::Client {
 public:
  using Client::Client;
  static std::shared_ptr<Probe_Client> create(const Configuration& c) {
    auto client = std::make_shared<Probe_Client>(c);
    client->start(c);
    return client;
  }
  // Read under the lock that an I/O thread closes the socket under.
  int native_socket() {
    std::lock_guard lock(socket_mutex);
    return socket.native_handle();
  }
  // Runs `f` as a task of its own on one of the client's I/O threads.
  void run_on_io_thread(std::function<void()> f) {
    boost::asio::post(socket.get_executor(), std::move(f));
  }
};

// A proxy of the remote object `id` of class `name` on `client`.
class Test_Proxy : public Remote::Abstract_Adapter {
 public:
  Test_Proxy(std::shared_ptr<Remote::Client> client, unsigned long id, std::string wire_name)
      : Abstract_Adapter(std::move(client), id) {
    name = std::move(wire_name);
  }
};

inline std::shared_ptr<Test_Proxy> proxy(const std::shared_ptr<Remote::Client>& client,
                                         unsigned long id, std::string name) {
  return std::make_shared<Test_Proxy>(client, id, std::move(name));
}

}  // namespace transport_test

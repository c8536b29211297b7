// Loopback sockets for tests that play the far end of a TCP connection by hand, and the
// ports that tests may count on: one a test holds itself, or one outside the range the
// system hands out of its own accord. Other programs on the machine (and copies of the
// same tests side by side) take and let go of ports all the time: a test never counts on
// a port it has let go of staying free.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Every blocking step of a scripted peer that must succeed gives up after this long, so a
// broken program under test cannot hang the test; long enough for a machine that is busy
// with other work. (Steps that are expected to time out take limits of their own.)
constexpr int peer_wait_ms = 30000;

// Steps that must happen and that the test cannot hurry (a child made by fork ends, a
// program that the test started says where it listens) are waited for this long: a bound
// that only ends a hang, far beyond what they take on a machine that is busy with other
// work, under the sanitizers too (30 s were once not enough there).
constexpr int must_happen_ms = 120000;

// Whether `condition` holds, asked every millisecond until it does or peer_wait_ms passed.
template <class F>
bool eventually(F&& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(peer_wait_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether all that connections held of a server's shared budgets (for what they read and
// what they send) comes back. A connection leaves the server's list a moment before its
// share has: what a test or fuzz target starts next would otherwise find less room than
// it counts on.
template <class Budgets>
bool budgets_come_back(const Budgets& budgets) {
  return eventually([&] {
    return budgets.reading.used.load() == 0 && budgets.sending.used.load() == 0;
  });
}

// Whether `fd` becomes readable within `ms`; a signal (a fuzzer's timer) does not cut the
// wait short.
inline bool wait_readable(int fd, int ms = peer_wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

// A listening socket on 127.0.0.1 (or ::1 with `ipv6`) with a kernel-chosen port;
// -1 when the address family is not available.
inline int try_listen_loopback(int backlog, std::uint16_t& port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t len;
  if (ipv6) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    len = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof addr;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, addr, &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                    : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return fd;
}

inline int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = try_listen_loopback(backlog, port);
  if (fd < 0) throw std::runtime_error("listen");
  return fd;
}

// Whether the connect of `fd` that a signal interrupted (a fuzzer's timer) succeeds: it
// goes on without the caller, and the socket turns writable once it is done.
inline bool connect_finished(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t size = sizeof error;
  return n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A socket connected to the address literal (IPv4 or IPv6) and port; -1 when that fails.
// With `source` (an IPv4 literal) the socket is bound to it first: a program that opens
// very many short connections spreads them over the loopback addresses 127.x.y.z, so that
// the ports that closed connections hold for a while do not run out.
inline int connect_to(const std::string& address, std::uint16_t port,
                      const std::string& source = "") {
  sockaddr_storage storage{};
  socklen_t len;
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    len = sizeof v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    len = sizeof v6;
  } else {
    return -1;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port is chosen by connect, which may reuse one held on another address.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 &&
      (errno != EINTR || !connect_finished(fd))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace detail {

// An address and port as one comparable value; an IPv4-mapped IPv6 address as the IPv4 one
// (a dual-stack listener sees IPv4 clients so).
inline std::string endpoint_key(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  return {};
}

inline std::string local_key(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) == 0 ? endpoint_key(storage)
                                                                               : std::string();
}

inline std::string peer_key(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) == 0 ? endpoint_key(storage)
                                                                               : std::string();
}

// A socket bound to `port` (0: one the system chooses) on every address, IPv6 and IPv4
// (IPv4 alone where there is no IPv6), without SO_REUSEADDR, so that nobody else can bind
// that port while it is open; -1 when the port is taken.
inline int bind_everywhere(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    const bool taken = errno == EADDRINUSE;
    ::close(fd);
    if (taken) return -1;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

}  // namespace detail

// The local port of the socket `fd` (0 when it has none).
using detail::bound_port;

// The numbers of the descriptors this process has open now (the listing's own left out).
inline std::vector<int> open_descriptors() {
  std::vector<int> numbers;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return numbers;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != ::dirfd(fds))
      numbers.push_back(static_cast<int>(fd));
  }
  ::closedir(fds);
  return numbers;
}

// Whether the other end of the connected socket `fd` is a socket of this process: the
// test's own client, not a connection that another program made to the port.
inline bool peer_in_this_process(int fd) {
  const std::string mine = detail::local_key(fd), theirs = detail::peer_key(fd);
  if (mine.empty() || theirs.empty()) return false;
  for (const int other : open_descriptors())
    if (other != fd && detail::local_key(other) == theirs && detail::peer_key(other) == mine)
      return true;
  return false;
}

// Accepts on `listener` the next connection that comes from this process, within `ms`;
// -1 when none came. A connection of another program (one that tried the port by chance)
// is closed unanswered.
inline int accept_own(int listener, int ms = peer_wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!wait_readable(listener, static_cast<int>(std::max<long long>(left.count(), 0))))
      return -1;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    if (peer_in_this_process(fd)) return fd;
    ::close(fd);
  }
}

// A port where connections are refused for as long as this lives, on 127.0.0.1, ::1 and
// every other address: a socket bound to it that does not listen. Nobody else can bind the
// port meanwhile, so no other program's listener can answer in its place.
class Refusing_Port {
 public:
  Refusing_Port() : fd_(detail::bind_everywhere(0)), port_(detail::bound_port(fd_)) {
    if (fd_ < 0 || port_ == 0) throw std::runtime_error("no port to refuse connections on");
  }
  ~Refusing_Port() { ::close(fd_); }
  Refusing_Port(const Refusing_Port&) = delete;
  Refusing_Port& operator=(const Refusing_Port&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// A listener whose accept queue is full: the kernel drops further handshakes, so a
// connection attempt to it stays pending until the client gives up.
class Stalled_Listener {
 public:
  Stalled_Listener() : fd_(listen_loopback(0, port_)) {
    for (int i = 0; i < 4; ++i) fillers_.push_back(start_connect());
  }
  ~Stalled_Listener() {
    for (int s : fillers_) ::close(s);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Lets the handshakes that wait go through: the fillers give up and the one the listener
  // queued is taken, so a retried handshake finds room.
  void make_room() {
    for (int s : fillers_) ::close(s);
    fillers_.clear();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    for (int s; (s = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(s);
  }
  // Whether a further handshake really stays pending here.
  bool stalls() const {
    const int s = start_connect();
    pollfd p{s, POLLOUT, 0};
    const bool pending = ::poll(&p, 1, 100) == 0;
    ::close(s);
    return pending;
  }

 private:
  // A non-blocking connection attempt to the listener, left in whatever state it reaches.
  int start_connect() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return s;
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::vector<int> fillers_;
};

// The range of ports the system hands out of its own accord (to connections and to binds
// of port 0).
inline std::pair<int, int> ephemeral_ports() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  if (!(range >> low >> high) || low > high) return {32768, 60999};
  return {low, high};
}

// A port for a test to bind by number and perhaps let go of and bind again: outside the
// range the system hands out of its own accord, so that no program gets it unless it asks
// for it by number, chosen at random, and free on every address when it was tried. A test
// that runs beside copies of itself may still meet one that picked the same port: where
// binding it fails, the test tries another.
inline std::uint16_t spare_port() {
  thread_local std::mt19937 random(std::random_device{}());
  auto [low, high] = ephemeral_ports();
  if (low - 1024 <= 0 && 65535 - high <= 0) low = high = 1023;  // all of them are: any port
  const int below = std::max(low - 1024, 0), above = std::max(65535 - high, 0);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int n = std::uniform_int_distribution<int>(0, below + above - 1)(random);
    const auto port = static_cast<std::uint16_t>(n < below ? 1024 + n : high + 1 + (n - below));
    const int fd = detail::bind_everywhere(port);
    if (fd < 0) continue;
    ::close(fd);
    return port;
  }
  throw std::runtime_error("no spare port");
}

// Calls `attempt(port)` with spare ports until it returns true (it found its port free and
// did its work), at most `tries` times; whether one did.
template <class F>
bool on_a_spare_port(F&& attempt, int tries = 20) {
  for (int i = 0; i < tries; ++i)
    if (attempt(spare_port())) return true;
  return false;
}

// The descriptor of this process's connection to `port` on loopback; -1 when there is none.
inline int connection_to(std::uint16_t port) {
  for (const int fd : open_descriptors()) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

}  // namespace test_support

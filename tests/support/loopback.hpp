// Loopback sockets for tests that play the far end of a TCP connection by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

// Every blocking step of a scripted peer gives up after this long, so a broken program
// under test cannot hang the test.
constexpr int peer_wait_ms = 5000;

// Whether `condition` holds, asked every millisecond until it does or peer_wait_ms passed.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < peer_wait_ms; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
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

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(1, port));
  return port;
}

}  // namespace test_support

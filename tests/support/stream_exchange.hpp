// The far end of a loopback connection in a fuzz target: it sends the input while it reads
// whatever the program under test writes meanwhile, so that neither side stalls, then
// waits for the program to close. A program that never closes shows as a hang, which the
// fuzzer's time-out reports.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/loopback.hpp"

namespace test_support {

// Waits for the events; the fuzzer's own signals may interrupt the wait.
inline short wait_for_events(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n == 1) return p.revents;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

// Sends everything, reading what the peer writes meanwhile. Stops early when the peer
// gives up on the input (closes).
inline void exchange(int fd, const std::uint8_t* data, std::size_t size) {
  char sink[65536];
  while (size > 0) {
    const short events = wait_for_events(fd, POLLIN | POLLOUT);
    if (events & POLLIN) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    } else if (events & POLLOUT) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    } else {
      return;
    }
  }
}

// Reads until the peer closes its end.
inline void drain(int fd) {
  char sink[65536];
  for (;;) {
    wait_for_events(fd, POLLIN);
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// One client's whole stream to a server on 127.0.0.1:port: connects, sends the input while
// reading the answers, ends its side and waits for the server to close. Each call comes from
// a loopback address of its own, 127.`network`.x.y in turn, so that many short connections
// never run out of ports.
inline void play_client_stream(std::uint16_t port, int network, const std::uint8_t* data,
                               std::size_t size) {
  static std::uint32_t streams = 0;
  const std::uint32_t n = streams++ % (1u << 16);
  const auto source = "127." + std::to_string(network) + "." + std::to_string(n >> 8) + "." +
                      std::to_string(n & 255);
  const int fd = connect_to("127.0.0.1", port, source);
  if (fd < 0) {
    perror("connect_to");
    std::abort();
  }
  exchange(fd, data, size);
  ::shutdown(fd, SHUT_WR);  // the end of the stream closes the server's connection
  drain(fd);
  ::close(fd);
}

}  // namespace test_support

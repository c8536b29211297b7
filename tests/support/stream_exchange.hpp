// The far end of a loopback connection in a fuzz target: it sends the input while it reads
// whatever the program under test writes meanwhile, so that neither side stalls, then
// waits for the program to close. A program that never closes shows as a hang, which the
// fuzzer's time-out reports.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace test_support

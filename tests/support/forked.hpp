// Children that a test makes by fork: how one ended, and what it holds of its parent's
// sockets.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/loopback.hpp"

namespace test_support {

// Set in the children that a test makes by fork (forked.cpp): the leak check is the
// parent's, not theirs.
extern bool forked_child;

// How child `pid` ended: "exit N" or "signal N", or "hung" when it had not ended within
// must_happen_ms (it is killed then).
inline std::string end_of(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const bool ended = pidfd >= 0 && wait_readable(pidfd, must_happen_ms);
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return "hung";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Which end of a socket has the port that holds_socket_of looks for.
enum class Port_Of { local, peer };

// In a child made by fork, with system calls alone (the parent's other threads may have
// held any lock as it forked): whether it holds a TCP socket whose `end` has the port
// `port`: a server's listening and accepted sockets have its port as their own (local), a
// client's connection to it as their peer's. A child that cannot tell counts as holding
// one.
inline bool holds_socket_of(std::uint16_t port, Port_Of end) {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return true;
  alignas(dirent64) char entries[4096];
  bool held = false;
  for (ssize_t n; !held && (n = ::getdents64(folder, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; !held && at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (digit == entry->d_name || *digit != '\0' || fd == folder) continue;
      struct stat seen {};
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      auto* named = reinterpret_cast<sockaddr*>(&address);
      if (::fstat(fd, &seen) != 0 || !S_ISSOCK(seen.st_mode) ||
          (end == Port_Of::local ? ::getsockname(fd, named, &size)
                                 : ::getpeername(fd, named, &size)) != 0)
        continue;
      if (address.ss_family == AF_INET)
        held = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
      else if (address.ss_family == AF_INET6)
        held = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == port;
    }
  }
  ::close(folder);
  return held;
}

}  // namespace test_support

// Programs that a process starts beside its connections, as a host application starts
// helpers: a long-lived `sleep`, started by posix_spawn or by std::system (a shell, which
// runs no fork handlers), its standard streams on /dev/null. What such a program may hold
// of the process is what the process left without close-on-exec: the tests look at its
// descriptors.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

extern char** environ;

namespace test_support {

enum class Started_By { posix_spawn, system };

inline const char* name_of(Started_By how) {
  return how == Started_By::posix_spawn ? "posix_spawn" : "std::system";
}

// Starts `sleep 600` (the test ends it long before); its process id, -1 when it could not.
// The shell that std::system runs starts it in the background and writes its id into a
// pipe of this process, which it reaches by its path in /proc: the pipe itself stays
// close-on-exec, so the program holds none of it.
inline pid_t start_program(Started_By how) {
  if (how == Started_By::posix_spawn) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char sleep[] = "sleep", time[] = "600";
    char* argv[] = {sleep, time, nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
  }
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return -1;
  const std::string command =
      "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >/proc/" + std::to_string(::getpid()) +
      "/fd/" + std::to_string(told[1]);
  const int status = std::system(command.c_str());
  ::close(told[1]);
  std::string text;
  char chunk[32];
  for (ssize_t n; wait_readable(told[0]) && (n = ::read(told[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(told[0]);
  const pid_t pid = status == 0 ? static_cast<pid_t>(std::atol(text.c_str())) : 0;
  return pid > 0 ? pid : -1;
}

// Ends the program `pid` with SIGKILL, and collects it where it is a child of this process
// (the one std::system started is the shell's, which has ended).
inline void end_program(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A program that this process started, ended as the test lets go of it.
class Started_Program {
 public:
  explicit Started_Program(Started_By how) : pid_(start_program(how)) {}
  // Takes over a program that another process started (its id, from that process).
  explicit Started_Program(pid_t pid) : pid_(pid) {}
  Started_Program(Started_Program&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Started_Program& operator=(Started_Program&&) = delete;
  ~Started_Program() { end_program(pid_); }

  pid_t pid() const { return pid_; }
  // Whether it still runs (it may be a zombie that its parent has yet to collect: that
  // counts as ended).
  bool runs() const {
    std::string state;
    const int fd = ::open(("/proc/" + std::to_string(pid_) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    state.assign(text, static_cast<std::size_t>(n));
    const auto end = state.rfind(") ");  // the name before it may hold anything
    return end != std::string::npos && end + 2 < state.size() && state[end + 2] != 'Z';
  }

 private:
  pid_t pid_;
};

// The socket inode of this process's descriptor `fd`, 0 when it names no socket.
inline ino_t socket_inode(int fd) {
  struct stat seen {};
  return ::fstat(fd, &seen) == 0 && S_ISSOCK(seen.st_mode) ? seen.st_ino : 0;
}

// The descriptors of process `pid` that name one of the sockets `inodes`, as " N N", ""
// when none does; "no such process" when its descriptors cannot be listed.
inline std::string sockets_held(pid_t pid, const std::vector<ino_t>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return "no such process";
  std::string held;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat seen {};
    if (::stat((folder + "/" + entry->d_name).c_str(), &seen) != 0 || !S_ISSOCK(seen.st_mode))
      continue;
    for (const ino_t inode : inodes)
      if (inode != 0 && seen.st_ino == inode) held += std::string(" ") + entry->d_name;
  }
  ::closedir(fds);
  return held;
}

}  // namespace test_support

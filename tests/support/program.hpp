// A program run by a test with pipes to its standard input and output (the test host
// program, lyth_test_host). It is killed when the test lets go of it before it exits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace test_support {

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    // Close-on-exec: another program that the test starts meanwhile holds none of them
    // (the program's own ends are duplicated onto its standard streams, without the flag).
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    name_ = args.empty() ? std::string() : args.front();
    if (error != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn");
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The port of the program's first line, {"port": N, ...}, which a host program writes
  // once it listens. A program that writes no line within must_happen_ms, or another line,
  // throws std::runtime_error saying so.
  std::uint16_t port() {
    const std::string said = line(must_happen_ms);
    if (said.empty())
      throw std::runtime_error(name_ + " did not start: it wrote no line within " +
                               std::to_string(must_happen_ms / 1000) + " s");
    try {
      const auto port = std::get<JSON::Object>(JSON::parse(said)).at("port").get<unsigned long>();
      if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(name_ + " did not start: its first line is " + said);
  }

  // The next line the program writes within `ms` (empty when none comes).
  std::string line(int ms = peer_wait_ms) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      if (!wait_readable(from_, ms)) return {};
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a command line and returns the answer line, which comes within `ms`.
  std::string command(const std::string& text, int ms = peer_wait_ms) {
    const std::string sent = text + "\n";
    if (::write(to_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return {};
    return line(ms);
  }
  // Ends the program at once (a test whose calls to it hang).
  void kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  // Waits for the program to end; its exit status, or -1 when a signal ended it.
  int exit_status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::string name_;
};

}  // namespace test_support

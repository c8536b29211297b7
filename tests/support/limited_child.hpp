// Work done where a resource runs out, in a child process of its own, so that nothing of a
// limit or a mount reaches the test's process: a small tmpfs that a mount namespace of the
// child's own lays over a folder or over /dev/shm (ENOSPC), a resource limit (RLIMIT_FSIZE
// with SIGXFSZ ignored, so that a write past it fails with EFBIG; RLIMIT_NOFILE, ...).
//
// in_child runs the work: the child reports texts through a pipe, or why it could not set
// its limit up here (no privilege for a mount namespace, say), which skips the test.
//
// The child made by fork runs this program again at once, for the one test that asked
// (told by an environment variable where to report): a child that went on in the test's
// process could find a lock of the allocator held for good, taken by another thread (the
// watchdog of test_main.cpp, a thread of the test) as the process forked:
// AddressSanitizer's allocator is not made safe across fork. Between fork and exec the
// child makes only calls that take no lock. The test runs again from its start in that
// child, up to its call of in_child, which runs the work there and ends the child: the
// work depends on nothing that the test made before (the child has its own of that), and
// a test calls in_child once. What the work needs of a place on disk is in the scratch
// folder that in_child makes and hands to it, the same in the child as in the test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// ---- in the child: the limits -----------------------------------------------------------------

// Thrown in the child where its limit cannot be set up here for want of privilege: the
// test skips, with this text for the reason.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "STEP: " and the text of errno.
inline std::string system_text(const std::string& step) { return step + ": " + std::strerror(errno); }

// A tmpfs of `bytes` over `target`, seen only in a mount namespace of the process's own (its
// mounts made private first, as `unshare --mount` makes them): no other process sees it.
// Throws Refused where the process may not (EPERM, EACCES), std::system_error on any other
// failure.
inline void small_tmpfs(const std::filesystem::path& target, std::size_t bytes) {
  const auto refused = [](const std::string& step) {
    if (errno != EPERM && errno != EACCES) throw std::system_error(errno, std::system_category(), step);
    throw Refused(system_text(step));
  };
  const std::string options = "size=" + std::to_string(bytes);
  if (::unshare(CLONE_NEWNS) != 0) refused("no mount namespace of its own: unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    refused("cannot make the mounts private: mount");
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    refused("cannot mount a tmpfs over " + target.string());
}

// Fills the file system of `folder` (a small tmpfs) with a file "filler" until no more than
// `room` bytes are left; throws where it cannot.
inline void leave_room(const std::filesystem::path& folder, std::size_t room) {
  const auto left = [&] {
    struct statvfs system {};
    if (::statvfs(folder.c_str(), &system) != 0)
      throw std::system_error(errno, std::system_category(), "statvfs " + folder.string());
    return std::uintmax_t(system.f_bavail) * system.f_frsize;
  };
  const std::string filler = (folder / "filler").string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "open " + filler);
  const std::vector<char> block(4096, 'f');
  bool written = true;
  while (written && left() > room) written = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
  ::close(fd);
  if (left() > room) throw std::runtime_error("cannot fill " + folder.string() + " up to its last bytes");
}

// Gives the small tmpfs over `target` room for `bytes` (whole pages), which must hold what it
// holds already; false where it cannot.
inline bool resize_tmpfs(const std::filesystem::path& target, std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", target.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Lifts the limit of the small tmpfs over `target`: it grows to 64 MiB.
inline bool grow_tmpfs(const std::filesystem::path& target) { return resize_tmpfs(target, 64 << 20); }

// Sets the soft limit of `resource`; throws where it cannot.
inline void set_soft_limit(int resource, rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) throw std::system_error(errno, std::system_category(), "getrlimit");
  limit.rlim_cur = soft;
  if (::setrlimit(resource, &limit) != 0) throw std::system_error(errno, std::system_category(), "setrlimit");
}

// Lifts the soft limit of `resource` to the hard one.
inline void lift_soft_limit(int resource) {
  rlimit limit{};
  ::getrlimit(resource, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(resource, &limit);
}

// Files of at most `bytes`: a write past that fails with EFBIG ("File too large"), as
// SIGXFSZ, which would end the process, is ignored.
inline void limit_file_size(std::size_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  set_soft_limit(RLIMIT_FSIZE, static_cast<rlim_t>(bytes));
}

// ---- the child and its report -----------------------------------------------------------------

// What the work in the child has: the scratch folder, and the pipe to the test.
class Child {
 public:
  Child(int fd, std::filesystem::path scratch) : fd_(fd), scratch_(std::move(scratch)) {}

  // An empty folder that the test made for the child and removes afterwards: the same path
  // in both.
  const std::filesystem::path& scratch() const { return scratch_; }

  // One text to the test (any bytes), written at once: what was said before the child died
  // still arrives.
  void say(const std::string& text) const { put('t', text); }

  // Why the child's limit cannot be set up here (Refused does this): the test skips.
  void refuse(const std::string& why) const { put('r', why); }

 private:
  void put(char kind, const std::string& text) const {
    std::string record(1, kind);
    const std::uint64_t size = text.size();
    record.append(reinterpret_cast<const char*>(&size), sizeof size);
    record += text;
    for (std::size_t at = 0; at < record.size();) {
      const ssize_t n = ::write(fd_, record.data() + at, record.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::filesystem::path scratch_;
};

struct Child_Run {
  // How the child ended: "exit 0", "signal N", or "hung" (it had not ended within
  // must_happen_ms, and was killed).
  std::string ended;
  // Why the child could not set its limit up here; the test skips. Empty when it ran.
  std::string skipped;
  // What the work said, in order.
  std::vector<std::string> said;
  // The scratch folder, which lives as long as this.
  std::shared_ptr<TempDir> scratch;
};

namespace child_detail {

// Names the report's descriptor, the test and the scratch folder to the child: "FD TEST
// FOLDER".
constexpr char variable[] = "LYTH_TEST_CHILD";

inline std::string test_name(const ::testing::TestInfo& test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

// In the child: runs the work, and ends. The folders of TempDirs that the test made in the
// child before its call of in_child go as it ends (by _exit, which runs no destructor);
// its exit status is 1 where the work failed.
[[noreturn]] inline void run(const char* told, const std::string& test,
                             const std::function<void(const Child&)>& work) {
  char* rest = nullptr;
  const int fd = static_cast<int>(std::strtol(told, &rest, 10));
  const std::string_view names(*rest ? rest + 1 : rest);
  const std::size_t space = names.find(' ');
  if (names.substr(0, space) != test || space == std::string_view::npos) {
    std::fprintf(stderr, "%s names another test than %s: %s\n", variable, test.c_str(), told);
    ::_exit(125);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // programs that the work starts hold no end of the pipe
  const Child child(fd, std::string(names.substr(space + 1)));
  int status = 0;
  try {
    work(child);
  } catch (const Refused& e) {
    child.refuse(e.what());
  } catch (const std::exception& e) {
    child.say(std::string("the work in the child failed: ") + e.what());
    status = 1;
  } catch (...) {
    child.say("the work in the child failed: an exception that is no std::exception");
    status = 1;
  }
  remove_temp_dirs_now();
  ::_exit(status);
}

}  // namespace child_detail

// Runs `work` in a child process (see above), for the test that runs; gives how the child
// ended and what it reported. `work` sets its limit up (small_tmpfs, limit_file_size, ...:
// a Refused skips the test), runs what meets it and says what came of it; a failure that
// it throws is its last text, and the child's exit status 1. A test calls this once.
inline Child_Run in_child(const std::function<void(const Child&)>& work) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) throw std::logic_error("in_child runs work for a test, and no test runs");
  const std::string name = child_detail::test_name(*test);
  if (const char* told = std::getenv(child_detail::variable)) child_detail::run(told, name, work);

  Child_Run run;
  run.scratch = std::make_shared<TempDir>("child");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  // Everything the child needs is made before the fork. It runs this one test: no
  // variable of GoogleTest's (an output file, shards, repeats) reaches it.
  const std::string variable = std::string(child_detail::variable) + "=" + std::to_string(report[1]) + " " +
                               name + " " + run.scratch->path().string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, child_detail::variable, sizeof child_detail::variable - 1) != 0 &&
        std::strncmp(*entry, "GTEST_", 6) != 0)
      environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  const std::string filter = "--gtest_filter=" + name;
  const char program[] = "/proc/self/exe";
  char* const arguments[] = {const_cast<char*>(program), const_cast<char*>(filter.c_str()), nullptr};
  // GoogleTest's output of the child goes nowhere; what it has to say comes through the pipe.
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (nowhere >= 0) ::close(nowhere);
    throw std::system_error(error, std::system_category(), "fork");
  }
  if (child == 0) {
    if (nowhere < 0 || ::dup2(nowhere, STDOUT_FILENO) < 0 || ::fcntl(report[1], F_SETFD, 0) != 0) ::_exit(126);
    ::execve(program, arguments, environment.data());
    ::_exit(127);
  }
  if (nowhere >= 0) ::close(nowhere);
  ::close(report[1]);
  std::string received;
  char buffer[4096];
  for (;;) {
    if (!wait_readable(report[0], must_happen_ms)) break;
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  run.ended = end_of(child);
  // Whole records only: one that a dying child cut short is left out.
  std::string_view in(received);
  for (std::uint64_t size = 0; in.size() >= 1 + sizeof size;) {
    std::memcpy(&size, in.data() + 1, sizeof size);
    if (in.size() - 1 - sizeof size < size) break;
    std::string text(in.substr(1 + sizeof size, size));
    if (in.front() == 'r')
      run.skipped = std::move(text);
    else
      run.said.push_back(std::move(text));
    in.remove_prefix(1 + sizeof size + size);
  }
  return run;
}

}  // namespace test_support

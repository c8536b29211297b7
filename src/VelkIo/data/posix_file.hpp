// A file descriptor that closes itself, and whole-buffer reads and writes on one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace Velk::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports whether the close succeeded (a late write error shows here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

// Reads exactly `count` bytes, retrying interrupted calls; false on an error or an early end.
inline bool read_all(int fd, void* buffer, std::uint64_t count) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::read(fd, at, std::min<std::uint64_t>(count, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes all `count` bytes, retrying interrupted calls; false on an error.
inline bool write_all(int fd, const void* data, std::uint64_t count) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd, at, std::min<std::uint64_t>(count, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace Velk::detail

// The files that JSON reads and writes, opened close-on-exec as every descriptor of the
// library is: the standard file streams open theirs without the flag, and a program that
// another thread starts meanwhile would hold the file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ios>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <ext/stdio_filebuf.h>

namespace JSON::detail {

using File_Buffer = __gnu_cxx::stdio_filebuf<char>;

// std::ios_base::failure "cannot {what} PATH: {the system's reason for `error`}".
inline std::ios_base::failure file_failure(std::string_view what,
                                           const std::filesystem::path& path, int error) {
  return std::ios_base::failure(std::string("cannot ").append(what).append(" ").append(path.string()),
                                std::error_code(error, std::system_category()));
}

// An open descriptor of a file, closed when it goes (errors ignored) unless close() closed
// it first.
class File_Descriptor {
 public:
  // Opens the file at `path` with the open(2) `flags` and close-on-exec; a file it creates
  // gets the mode a file stream gives one (0666 less the umask). file_failure "open" when
  // it cannot.
  File_Descriptor(const std::filesystem::path& path, int flags)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw file_failure("open", path, errno);
  }
  File_Descriptor(const File_Descriptor&) = delete;
  File_Descriptor& operator=(const File_Descriptor&) = delete;
  ~File_Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  // Gives the descriptor up to another owner.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes it; the system's error, 0 when none. The descriptor is gone either way (Linux
  // releases it also when close reports an interruption, which loses nothing written).
  int close() noexcept {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// The buffer of a stream of `mode` on the file at `path`, opened as File_Descriptor opens
// it; file_failure "open" when the file cannot be opened.
inline std::unique_ptr<File_Buffer> open_file(const std::filesystem::path& path, int flags,
                                              std::ios_base::openmode mode) {
  File_Descriptor file(path, flags);
  auto buffer = std::make_unique<File_Buffer>(file.get(), mode);
  if (!buffer->is_open()) throw file_failure("open", path, errno);
  file.release();  // the buffer's now
  return buffer;
}

}  // namespace JSON::detail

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
#include <system_error>

#include <ext/stdio_filebuf.h>

namespace JSON::detail {

using File_Buffer = __gnu_cxx::stdio_filebuf<char>;

// The buffer of a stream of `mode` on the file at `path`, opened with the open(2) `flags`
// and close-on-exec; a file it creates gets the mode a file stream gives one (0666 less the
// umask). std::ios_base::failure with the system's reason when the file cannot be opened.
inline std::unique_ptr<File_Buffer> open_file(const std::filesystem::path& path, int flags,
                                              std::ios_base::openmode mode) {
  const auto failure = [&](int error) {
    return std::ios_base::failure("cannot open " + path.string(),
                                  std::error_code(error, std::system_category()));
  };
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw failure(errno);
  std::unique_ptr<File_Buffer> buffer;
  try {
    buffer = std::make_unique<File_Buffer>(fd, mode);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!buffer->is_open()) {  // the buffer did not take the descriptor: it is still this one's
    const int error = errno;
    ::close(fd);
    throw failure(error);
  }
  return buffer;
}

}  // namespace JSON::detail

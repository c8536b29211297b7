#include "VelkIo/data/bf/disk_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/error.hpp"

namespace Velk::bf {

namespace {

// The system's failures carry errno's text as the last part of their message.
VelkError _s_os_error(std::string message) {
  VelkError error(nullptr, nullptr, 0);
  error.message = std::move(message);
  return error;
}

std::string _s_errno_text(int error) { return std::strerror(error); }

// The text for a short transfer: errno's, or the end of the file, which sets none.
std::string _s_transfer_text(FILE* stream, int error) {
  if (std::feof(stream) && !std::ferror(stream)) return "Unexpected end of file";
  return _s_errno_text(error);
}

// "TEXT: REASON: 'PATH'", the path left out where there is none: the failure's own text up
// to the system's reason, as a program that looks for it finds it, then the file, as the
// interpreter's OSError names it.
std::string _s_named(std::string text, const std::string& reason, const std::filesystem::path& path) {
  text += ": " + reason;
  if (!path.empty()) text += ": '" + path.string() + "'";
  return text;
}

}  // namespace

DiskFile::DiskFile() = default;

DiskFile::DiskFile(const std::filesystem::path& path, Mode mode) { open(path, mode); }

DiskFile::~DiskFile() {
  if (!stream_ || !owner_) return;
  try {
    close();
  } catch (const std::exception& e) {
    warn_unclosed(e);
  }
}

std::string DiskFile::unclosed_failure(const std::exception& failure) const {
  // What the user has to know: which file, and that it may lack its last bytes.
  return fmt::format(
      "The file {} was not closed with close(), and closing it as its object was destroyed "
      "failed; the file may be incomplete: {}",
      path_.empty() ? std::string("(an attached stream)") : "'" + path_.string() + "'",
      velk_failure_message(failure));
}

void DiskFile::warn_unclosed(const std::exception& failure) const {
  VelkError warning(nullptr, nullptr, 0);
  warning.message = unclosed_failure(failure);
  warning.do_warn();
}

std::string DiskFile::failure_text(std::string text, const std::string& reason) const {
  return _s_named(std::move(text), reason, path_);
}

void DiskFile::fail(std::string message, int error) {
  if (!first_failure_) first_failure_ = Failure{message, error};
  throw _s_os_error(std::move(message));
}

void DiskFile::open(const std::filesystem::path& path, Mode mode) {
  if (stream_) throw std::runtime_error("File already open or attached.");
  // "e": close-on-exec from the opening, so that no program the process starts holds the file.
  const char* how = nullptr;
  switch (mode) {
    case Read: how = "re"; break;
    case Write: how = "w+e"; break;
    case Modify: how = "r+e"; break;
    default: throw std::runtime_error("Invalid file mode.");
  }
  // As given, as the system resolves it: "link/../f" is the f beside the link's target.
  FILE* stream = std::fopen(path.c_str(), how);
  if (!stream) {
    const int error = errno;
    throw _s_os_error(_s_named("Could not open file", _s_errno_text(error), path));
  }
  stream_ = stream;
  owner_ = true;
  mode_ = mode;
  last_ = Last::none;
  path_ = path;
  first_failure_.reset();
}

void DiskFile::attach(FILE*& stream, Mode mode) {
  if (stream_) throw std::runtime_error("File already open or attached.");
  // Every write of such a stream goes to its end, wherever the file was positioned: the
  // positions the file stores would point elsewhere. A stream without a descriptor is not
  // asked.
  if (mode == Write || mode == Modify) {
    const int descriptor = stream ? fileno(stream) : -1;
    const int flags = descriptor >= 0 ? ::fcntl(descriptor, F_GETFL) : -1;
    if (flags != -1 && (flags & O_APPEND))
      throw std::runtime_error(
          "Cannot write through a stream opened for appending (\"a\" or \"a+\"): every write would go to its "
          "end, not where the file is positioned.");
  }
  stream_ = stream;
  owner_ = false;
  mode_ = mode;
  last_ = Last::none;
  path_.clear();
  first_failure_.reset();
}

FILE* DiskFile::detach() {
  FILE* stream = std::exchange(stream_, nullptr);
  mode_ = -1;
  return stream;
}

void DiskFile::close() {
  if (!stream_) return;
  if (!owner_) throw std::runtime_error("File not opened with open(), cannot close.");
  const bool writing = is_open_for_writing();
  FILE* stream = std::exchange(stream_, nullptr);
  mode_ = -1;
  // fclose writes what stdio still holds; flushed first, a failure tells which step
  // failed. The stream is released either way.
  const int flush_error = writing && std::fflush(stream) != 0 ? errno : 0;
  const int close_error = std::fclose(stream) != 0 ? errno : 0;
  if (flush_error != 0) fail(failure_text("Failed flushing data to file", _s_errno_text(flush_error)), flush_error);
  if (close_error != 0) fail(failure_text("Failed closing file", _s_errno_text(close_error)), close_error);
}

void DiskFile::close_quietly() noexcept {
  std::optional<Failure> first = first_failure_;
  try {
    close();
  } catch (...) {
  }
  first_failure_ = std::move(first);
}

bool DiskFile::is_open_for_reading() const { return mode_ != -1; }

bool DiskFile::is_open_for_writing() const { return mode_ == Write || mode_ == Modify; }

FILE* DiskFile::checked() const {
  if (!stream_) throw std::runtime_error("File not open.");
  return stream_;
}

std::uint64_t DiskFile::tell() const { return static_cast<std::uint64_t>(ftello(checked())); }

std::int64_t DiskFile::seek(std::uint64_t position) {
  FILE* stream = checked();
  // Positioning writes what stdio holds of the last write; written here, its failure is
  // the write's.
  write_held(stream);
  int rc;
  if (position == end_position)
    rc = fseeko(stream, 0, SEEK_END);
  else if (position < (std::uint64_t(1) << 63))
    rc = fseeko(stream, static_cast<off_t>(position), SEEK_SET);
  else
    throw std::runtime_error("The offset exceeds the maximum offset.");
  if (rc != 0) {
    const int error = errno;
    fail(failure_text(fmt::format("Failed seeking to {} in file",
                                  position == end_position ? std::string("the end") : std::to_string(position)),
                      _s_errno_text(error)),
         error);
  }
  last_ = Last::none;
  return rc;
}

void DiskFile::flush_or_throw(FILE* stream, const char* step) {
  if (std::fflush(stream) != 0) {
    const int error = errno;
    fail(failure_text(step, _s_errno_text(error)), error);
  }
}

void DiskFile::write_held(FILE* stream) {
  if (last_ == Last::write && is_open_for_writing())
    flush_or_throw(stream, "Failed writing to file");
}

FILE* DiskFile::begin(Last direction) {
  FILE* stream = checked();
  if (last_ != direction && last_ != Last::none) {
    // Reading after writing would drop a failure to write what stdio holds.
    write_held(stream);
    fseeko(stream, 0, SEEK_CUR);
  }
  last_ = direction;
  return stream;
}

std::uint64_t DiskFile::read(void* buffer, std::uint64_t count) {
  FILE* stream = begin(Last::read);
  if (count > 0 && std::fread(buffer, 1, count, stream) != count) {
    const int error = errno;
    std::string message =
        failure_text(fmt::format("Failed reading {} bytes from file", count), _s_transfer_text(stream, error));
    // The end of the file is no failure of the system: it is not what closing reports.
    if (!std::ferror(stream)) throw _s_os_error(std::move(message));
    fail(std::move(message), error);
  }
  return count;
}

std::uint64_t DiskFile::write(const void* buffer, std::uint64_t count) {
  FILE* stream = begin(Last::write);
  if (count > 0 && std::fwrite(buffer, 1, count, stream) != count) {
    const int error = errno;
    fail(failure_text(fmt::format("Failed writing {} bytes to file", count), _s_errno_text(error)), error);
  }
  return count;
}

std::int32_t DiskFile::flush_file_buffers() {
  flush_or_throw(checked(), "Failed flushing data to file");
  return 0;
}

const ThreadingSupport& DiskFile::threading_support() const { return threading_; }

void DiskFile::set_threading_support(ThreadingSupport support) { threading_ = std::move(support); }

std::uint64_t DiskFile::size() const {
  struct stat st;
  if (::fstat(fileno(checked()), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t DiskFile::size_on_disk(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blksize) * static_cast<std::uint64_t>(st.st_blocks);
}

void DiskFile::remove(const std::filesystem::path& path) {
  errno = 0;
  if (!std::filesystem::remove(path)) {
    const int error = errno != 0 ? errno : ENOENT;
    throw _s_os_error(_s_named("Could not remove file", _s_errno_text(error), path));
  }
}

}  // namespace Velk::bf

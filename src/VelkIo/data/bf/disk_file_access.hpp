// The random-access byte stream through which every part of a container file is read and
// written.
//
// A container file is one `DiskFile`; the data segment of a stack is a `ChunkedSegment`
// on that file with a `ZippedSegment` on top. All three are `DiskFileAccess`, so each
// layer reads and writes the one below through the same few calls. The stream also hands
// out the file's `ThreadingSupport`, the executor on which compressed segments run their
// parallel jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

namespace Velk::bf {

// How compressed segments may work in parallel: `count` jobs in flight at most (1: no
// jobs, the calling thread does all the work), each started by `launch`, which runs the
// job somewhere and returns the future that reports its end or its exception.
struct ThreadingSupport {
  std::uint64_t count = 1;
  std::function<std::future<void>(std::function<void()>)> launch;
};

class DiskFileAccess {
 public:
  // Position argument of seek() that stands for the end of the stream.
  static constexpr std::uint64_t end_position = ~std::uint64_t(0);

  virtual bool is_open_for_reading() const = 0;
  virtual bool is_open_for_writing() const = 0;
  virtual std::uint64_t tell() const = 0;
  // Moves to `position` (end_position: the end). Returns 0, or the new position for the
  // segments; a position that cannot be reached throws.
  virtual std::int64_t seek(std::uint64_t position) = 0;
  // Transfers exactly `count` bytes and returns `count`; anything less throws.
  virtual std::uint64_t read(void* buffer, std::uint64_t count) = 0;
  virtual std::uint64_t write(const void* buffer, std::uint64_t count) = 0;
  virtual std::int32_t flush_file_buffers() = 0;
  virtual const ThreadingSupport& threading_support() const = 0;

  // Writes the bytes of `text`, after its length as a little-endian u32 when
  // `with_length` is set (otherwise the caller stores the length elsewhere). A text of
  // 4 GiB or more cannot be framed and throws std::length_error before anything is
  // written.
  void write_str(const std::string& text, bool with_length);
  // Reads a text of `length` bytes; the default reads a u32 length first. A length of 0
  // leaves `text` empty and reads nothing. A stored length larger than what the stream
  // holds fails like any short read, without reserving memory for the whole claim.
  void read_str(std::string& text, std::uint64_t length = end_position);
  // Moves back to `position` after a failure; where that fails too, the failure on its way
  // stays the one told.
  void seek_back(std::uint64_t position) noexcept;

 protected:
  // Not deleted through this interface: each layer is owned as what it is.
  ~DiskFileAccess() = default;
};

}  // namespace Velk::bf

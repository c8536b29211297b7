// A container file's byte stream on a buffered stdio stream.
//
// Positions are 64-bit throughout. The file carries the `ThreadingSupport` that the
// compressed segments of its stacks use; the container file object replaces it on the
// user's request.
//
// Errors: state errors (no stream, wrong call order, bad arguments) are
// std::runtime_error; failures of the operating system are VelkError whose message is the
// failure's text up to the system's text of errno, then the path given to open() ("Failed
// writing 16 bytes to file: No space left on device: 'run.vbf'"); an attached stream has no
// path, and its texts end with the system's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "VelkIo/data/bf/disk_file_access.hpp"

namespace Velk::bf {

class DiskFile : public DiskFileAccess {
 public:
  enum Mode : std::int32_t {
    Read = 0,    // stdio "r"
    Write = 1,   // "w+": new or truncated file, reading allowed too
    Modify = 2,  // "r+": existing file, reading and writing
  };

  DiskFile();
  DiskFile(const std::filesystem::path& path, Mode mode);
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  // Closes a stream that open() created; an attached stream stays open for its owner. A
  // failure to close goes to the warning callback (VelkError), naming the file.
  virtual ~DiskFile();

  // A failure of the operating system on the stream: the message of the VelkError thrown
  // for it, and errno.
  struct Failure {
    std::string message;
    int error = 0;
  };

  // Opens the path as given, as fopen() resolves it.
  void open(const std::filesystem::path& path, Mode mode);
  // Uses a stream opened elsewhere, without owning it and without checking that it allows
  // `mode`, except that a stream opened for appending is refused for Write and Modify
  // (std::runtime_error): it would write everything at its end.
  void attach(FILE*& stream, Mode mode);
  // Hands the stream back unclosed; the object is then without a stream.
  FILE* detach();
  // Closes a stream that open() created (an attached one refuses and stays); without a
  // stream it does nothing. What stdio still holds is written first: a failure to write it
  // ("Failed flushing data to file: {reason}: '{path}'") or to close ("Failed closing file:
  // ...") throws after the stream is released.
  void close();
  // As close(), for a stream let go after another failure: what fails here is neither
  // thrown nor remembered, so that the failure on its way stays the one told.
  void close_quietly() noexcept;

  bool is_open_for_reading() const override;
  bool is_open_for_writing() const override;
  std::uint64_t tell() const override;
  // 0 on success; a failed positioning throws. What stdio holds of a write before is
  // written first, and a failure there is a failed write ("Failed writing to file:
  // {reason}: '{path}'").
  std::int64_t seek(std::uint64_t position) override;
  std::uint64_t read(void* buffer, std::uint64_t count) override;
  std::uint64_t write(const void* buffer, std::uint64_t count) override;
  std::int32_t flush_file_buffers() override;
  const ThreadingSupport& threading_support() const override;
  void set_threading_support(ThreadingSupport support);

  // Size of the open file as the system sees it (bytes still in the stdio buffer not
  // counted); 0 when it cannot be asked.
  std::uint64_t size() const;
  // Bytes allocated on disk for `path` (preferred block size times allocated blocks);
  // 0 when it cannot be asked.
  static std::uint64_t size_on_disk(const std::filesystem::path& path);
  static void remove(const std::filesystem::path& path);

  // The report of a failure to close an object destroyed without close(): the path given
  // to open() and the failure's message.
  std::string unclosed_failure(const std::exception& failure) const;

  // The first failure of the operating system on the stream since open() or attach() (a
  // read that met the end of the file is none); null while there was none. Only such a
  // failure moves the stream from where the file's stacks left it.
  const Failure* first_failure() const noexcept { return first_failure_ ? &*first_failure_ : nullptr; }

 protected:
  // The mode given to open() or attach(); -1 without a stream.
  std::int32_t open_mode() const noexcept { return mode_; }
  // Set by open(), cleared by attach(); close() and detach() leave it.
  bool owns_stream() const noexcept { return owner_; }
  // Hands the failure to close of an object destroyed without close() to the warning
  // callback, with the path given to open().
  void warn_unclosed(const std::exception& failure) const;
  // A failure's text: `text`, the system's `reason`, then the path given to open() (none for
  // an attached stream): "TEXT: REASON: 'PATH'".
  std::string failure_text(std::string text, const std::string& reason) const;

 private:
  // stdio needs a positioning call between reading and writing on one stream; the last
  // transfer tells read() and write() when to insert one.
  enum class Last : std::uint8_t { none, read, write };

  FILE* checked() const;
  // The stream, positioned for a transfer in `direction`.
  FILE* begin(Last direction);
  // Throws the VelkError of a failure of the system on the stream, with `message`, and
  // remembers it where it is the first.
  [[noreturn]] void fail(std::string message, int error);
  // Writes what stdio holds; a failure throws failure_text(step, the system's reason).
  void flush_or_throw(FILE* stream, const char* step);
  // After a write, writes what stdio holds of it: a failure is the write's ("Failed writing
  // to file: ..."), which the positioning that comes next would report as its own.
  void write_held(FILE* stream);

  ThreadingSupport threading_;
  FILE* stream_ = nullptr;
  bool owner_ = false;
  std::int32_t mode_ = -1;
  Last last_ = Last::none;
  // The path given to open(), for the failure texts; empty for an
  // attached stream.
  std::filesystem::path path_;
  std::optional<Failure> first_failure_;
};

}  // namespace Velk::bf

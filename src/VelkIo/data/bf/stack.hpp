// A stack stored in a container file: one record of the file's chain, made of a 368-byte
// stack header, the name and description, the data segment (chunked, optionally
// zlib-compressed) and a footer with everything the header has no room for.
//
// A stack made for writing starts with its layout set (io status 1). The first write puts
// its header at the file's position and locks the layout; later writes append samples;
// the stack is complete (io status 0) once its last sample is written or the caller ends
// it, which writes the footer and patches the header. Several stacks of one file may be
// written at once: one in place at the end of the file, others chunk-wise (their data
// interleaved, a chunk list in the footer finds it again) or inside an area reserved in
// advance. A stack read from a file is complete from the start and reads its samples in
// any type from any position; samples that were never stored read as zeros.
//
// Stacks hold only a weak reference to their file: once the file object is gone, every
// operation that needs it fails with "Cannot access File_Stack, file has been closed.".
// A stack, like its file, is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VelkIo/data/arrays/stack_info.hpp"
#include "VelkIo/data/bf/chunked_segment.hpp"
#include "VelkIo/data/bf/zipped_segment.hpp"
#include "VelkIo/data/flags.hpp"

namespace Velk::bf {

class FileImp;

// Write-mode bits of a file-backed stack.
enum class WriteModeFlags : std::uint32_t {
  // Written while other stacks of the file write too: a new chunk starts wherever the
  // file moved on in between.
  chunk_wise = 1,
  // Zeros that complete a stack are not stored; readers get zeros for them anyway.
  sparse_fill = 2,
  // Data writes do not flush the file's stdio buffers.
  no_flush = 4,
};

using WriteMode = qb::utility::flags::flags<WriteModeFlags>;

constexpr WriteMode operator|(WriteModeFlags a, WriteModeFlags b) noexcept {
  return WriteMode(a) | WriteMode(b);
}

// Io status of a file-backed stack.
namespace io_status {
inline constexpr int reading = -1;    // made for reading, layout not read yet
inline constexpr int complete = 0;    // footer written, or read from a file
inline constexpr int layout_set = 1;  // nothing written yet
inline constexpr int in_place = 2;    // its data follows its header with nothing between
inline constexpr int reserved = 3;    // writes inside an area reserved in advance
inline constexpr int chunk_wise = 4;  // writes wherever the file stands, in chunks
}  // namespace io_status

// A count of all bits set: all samples (at the first write: the whole fixed-size stack).
inline constexpr std::size_t all_samples = ~std::size_t(0);
// Read positions: all bits set after a read that reached the end (passing it again is an
// error); all bits but the lowest to go on where the previous read of the stack ended.
inline constexpr std::size_t exhausted = ~std::size_t(0);
inline constexpr std::size_t continue_reading = ~std::size_t(0) - 1;
// A sample pointer with all bits set stands for zeros (real or imaginary part).
inline const void* const fill_zeros = reinterpret_cast<const void*>(~std::uintptr_t(0));

// The largest rank a stack header has room for.
inline constexpr std::size_t max_rank = 15;

class StackInterface : public virtual arrays::StackInfoInterface {
 public:
  // Appends `count` samples of data-type code `type`, converted to the stack's type.
  // `imaginary`, when given, holds the imaginary parts of a complex stack.
  virtual void write(int type, const void* real, const void* imaginary, std::size_t count) = 0;
  // Completes the stack when it may end: a fixed-size stack with all its samples, a
  // growing one on a step boundary ("Not enough samples written.", "Not on sample
  // boundary." otherwise).
  virtual void write_end(int type) = 0;
  // Completes the stack now, filling what is missing with zeros (not stored with
  // sparse_fill); a growing stack is padded to a whole step.
  virtual void truncate() = 0;
  // As truncate(), but a growing stack is padded to a multiple of `samples`, which must be
  // a non-zero multiple of the samples per step.
  virtual void truncate_at(std::size_t samples) = 0;
  // Reserves the stack's area in the file: room for all samples still to come, 2 MiB and
  // `bytes` more; the file moves on behind it while the stack fills it.
  virtual void reserve(std::size_t bytes) = 0;
  virtual std::size_t samples_written() const = 0;
  // Up to `count` samples from `position` (see exhausted, continue_reading), converted to
  // `type`; complex samples are split when `imaginary` is given. Returns the number of
  // samples delivered and moves `position` on.
  virtual std::size_t read(int type, void* real, void* imaginary, std::size_t count,
                           std::size_t& position) const = 0;
  // All samples.
  virtual std::size_t read(int type, void* real, void* imaginary) const = 0;
  // The file byte ranges {first, one past last} that hold the stored form of the
  // uncompressed bytes [range.first, range.second), which must lie on flush blocks.
  virtual std::vector<std::pair<std::size_t, std::size_t>> get_aligned_compressed_chunk_ranges(
      std::pair<std::size_t, std::size_t> range) = 0;
  // Compression type (0 none, 1 zlib) and level; only before the first write.
  virtual void set_compression(int type, int level) = 0;
  virtual void get_compression(int& type, int& level) const = 0;
  // Bytes per flush block (0: none; all bits set: chosen from the shape); only before the
  // first write, and at most ZippedSegment::max_flush_block_size.
  virtual void set_flush_block_size(std::size_t bytes) = 0;
  virtual int io_status() const = 0;
};

class StackImp : public StackInterface, public arrays::StackInfoImp {
 public:
  // For writing a stack of this type and shape; a last size of 0 makes the last axis grow
  // with the samples written. Refuses ranks above 15, sizes that do not fit 32 bits and a
  // growing stack with another axis of size 0.
  StackImp(int type, const std::vector<std::size_t>& shape, bool data_less,
           std::shared_ptr<FileImp> file);
  // For writing a stack with info's metadata (type 0: info's type); never growing.
  StackImp(const arrays::StackInfoInterface& info, int type, bool data_less,
           std::shared_ptr<FileImp> file);
  // For reading: read_info() fills it.
  explicit StackImp(std::shared_ptr<FileImp> file);
  ~StackImp() override;

  StackImp(const StackImp&) = delete;
  StackImp& operator=(const StackImp&) = delete;

  void write(int type, const void* real, const void* imaginary, std::size_t count) override;
  void write_end(int type) override;
  void truncate() override;
  void truncate_at(std::size_t samples) override;
  void reserve(std::size_t bytes) override;
  std::size_t samples_written() const override;
  std::size_t read(int type, void* real, void* imaginary, std::size_t count,
                   std::size_t& position) const override;
  std::size_t read(int type, void* real, void* imaginary) const override;
  std::vector<std::pair<std::size_t, std::size_t>> get_aligned_compressed_chunk_ranges(
      std::pair<std::size_t, std::size_t> range) override;
  void set_compression(int type, int level) override;
  void get_compression(int& type, int& level) const override;
  void set_flush_block_size(std::size_t bytes) override;
  int io_status() const override;

  // ---- used by the file object -----------------------------------------------------------

  // Copies the file's defaults for new stacks (write mode, compression type and level).
  void apply_file_defaults(const std::shared_ptr<FileImp>& file);
  // The file; "Cannot access File_Stack, file has been closed." once it is gone.
  std::shared_ptr<FileImp> file() const;
  // Checks the layout lock, then sets the type.
  void set_type(int type);
  // Sets the type of a stack made with type 0 ("The type is already set to '{}'." else).
  void set_variable_type(int type);
  // Only before the first write ("Invalid attempt to change write flags.").
  void set_write_mode(WriteMode mode);
  WriteMode write_mode() const noexcept { return write_mode_; }
  // Changes the rank and sizes: per-axis metadata of remaining axes is kept, new axes are
  // unlabelled, dimensionless, of length 1 and offset 0. Checks the layout lock.
  void set_shape(const std::vector<std::size_t>& shape);
  // Sets the growing last axis to `steps` steps of `step_length` each, past the layout lock.
  void set_variable_size(std::size_t steps, double step_length);
  // Reads the header and footer of the stack at the file's position; returns the position
  // of the next stack header (0: none).
  std::uint64_t read_info();
  // Makes a stack made for writing a complete one whose samples already lie in the file,
  // `data_size` raw bytes from `data_start` in one piece, uncompressed (a legacy raw
  // image): the layout is locked, every sample counts as written, io status 0.
  void set_up_stored(std::uint64_t data_start, std::uint64_t data_size);
  void set_io_status(int status) noexcept { io_status_ = status; }
  std::uint64_t header_position() const noexcept { return header_position_; }
  // The end of the area the record may occupy (reserved space included).
  std::uint64_t reserved_end() const noexcept { return reserved_end_; }

  void write_imp(int type, const void* real, const void* imaginary, std::size_t count,
                 FileImp* file);
  // The failure of the system (a VelkError) that interrupted the last write of this stack
  // and left it short of what was asked; null once a write stored samples again or the
  // stack completed. What ending the stack then meets (samples missing) follows from it.
  std::exception_ptr left_short_by() const noexcept { return left_short_by_; }
  // What the stack holds: "W of N samples written", N being all samples of a fixed-size
  // stack, the next whole step of a growing one.
  std::string samples_held() const;
  void truncate_imp(FileImp* file);
  void truncate_imp(FileImp* file, std::size_t samples);

 private:
  struct Header;
  class Write_Undo;

  void write_header(FileImp* file);
  std::uint64_t read_header(FileImp* file);
  void write_footer(FileImp* file);
  void read_footer(FileImp* file);
  std::size_t read_imp(int type, void* real, void* imaginary, std::size_t count,
                       std::size_t& position, FileImp* file) const;

  // Write steps.
  void begin_writing(FileImp* file, int next_status);
  std::uint64_t automatic_flush_block_size() const;
  void store_samples(int type, const void* real, const void* imaginary, std::size_t count,
                     FileImp* file, Write_Undo& undo);
  void complete(FileImp* file);
  // The footer, fixed block and variable part, as it goes to the file at `position`.
  std::vector<std::uint8_t> footer_bytes(std::uint64_t position);
  // Stored bytes of the data segment (file bytes of other stacks between chunks not
  // counted).
  std::uint64_t stored_length() const;
  std::size_t sample_size() const;
  // Zeroed bytes, at least `bytes` of them.
  const void* zeros(std::size_t bytes) const;

  std::weak_ptr<FileImp> file_;
  bool data_less_ = false;
  std::int32_t compression_ = 0;
  std::int32_t compression_level_ = 1;
  WriteMode write_mode_;
  std::int32_t io_status_ = io_status::layout_set;
  bool footer_written_ = false;
  std::uint64_t data_start_ = 0;
  std::uint64_t data_size_ = 0;
  std::uint64_t header_position_ = 0;
  std::uint32_t stack_version_ = 0;
  std::uint64_t reserved_end_ = 0;
  std::uint64_t step_elements_ = 1;
  double step_length_ = 0.0;
  std::uint64_t samples_remaining_ = 0;
  std::uint64_t samples_written_ = 0;
  mutable std::uint64_t read_position_ = 0;
  std::uint64_t write_position_ = ~std::uint64_t(0);
  mutable std::vector<std::uint8_t> buffer_;
  mutable std::vector<std::uint8_t> zeros_;
  // Declared before the compressed segment, which writes and reads through it: the
  // compressed segment goes first.
  mutable ChunkedSegment chunked_;
  mutable ZippedSegment zipped_;
  bool growing_ = false;
  bool truncated_ = false;
  bool reserving_ = false;
  std::uint64_t flush_block_size_ = ~std::uint64_t(0);
  std::vector<std::uint64_t> flush_positions_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_list_;
  std::exception_ptr left_short_by_;
};

}  // namespace Velk::bf

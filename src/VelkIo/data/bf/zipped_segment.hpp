// A stack's data segment as one zlib stream, cut into flush blocks for random access and
// parallel work.
//
// Stored form at levels 1 to 9: the zlib header, raw deflate data of every byte in order
// and the Adler-32 of all bytes, most significant byte first; together one valid zlib
// stream. With a flush block size B > 0 the deflate data of every complete block of B
// bytes ends in a full flush, so each block after the first decodes with a fresh raw
// inflater from where the previous one ended. Those stored offsets (counted from the
// segment start) are the flush positions: one per complete block, floor(D / B) for D
// bytes. At level 0 or below the bytes are stored as they are.
//
// When the file's threading support allows several jobs and blocks are used, blocks are
// deflated and inflated as jobs on its `launch` function, with one zlib stream per job in
// flight. Compressing keeps a few blocks per job in flight, each job sums its block's
// bytes, and the calling thread writes the finished blocks in block order while the jobs
// go on with later ones. Reading keeps one block per job in flight; the read that
// reaches the end of the data checks the stream's end and its Adler-32. Every write and
// read waits for all its jobs before it returns or throws, so the caller's buffer is
// only used during the call; a call therefore keeps no more jobs busy than it has blocks:
// hand it several times count x B bytes at once. The job count is taken when the streams
// are set up (the first write or read). With one job (the default) the calling thread
// does all the work with one stream.
//
// A write() or write_end() that fails (the layer below ran out of room, say) puts the
// segment back where it stood before the call: what the compressor took of the call and
// what it had made of it are dropped, so that the next call, or write_end(), goes on as if
// the failed one had not been made. What a write() that returned made of its bytes has
// gone to the layer below, up to what the compressor holds back for what follows. A group
// of calls fails as one (open_group()).
//
// Errors are std::runtime_error with fixed texts, std::bad_function_call when jobs are
// needed and the threading support has no launch function, and whatever the layer below
// or a job throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VelkIo/data/bf/disk_file_access.hpp"

struct z_stream_s;

namespace Velk::bf {

namespace detail {
struct ZStream;
}

class ZippedSegment : public DiskFileAccess {
 public:
  // The largest flush block: zlib counts a job's input and output in 32 bits.
  static constexpr std::uint64_t max_flush_block_size = std::uint64_t(1) << 30;
  // Compressing with jobs keeps up to this many blocks per job in flight (all of them
  // together within a bound on their memory, one per job at least).
  static constexpr std::uint64_t blocks_per_job = 4;

  ZippedSegment();
  ZippedSegment(const ZippedSegment&) = delete;
  ZippedSegment& operator=(const ZippedSegment&) = delete;
  virtual ~ZippedSegment();

  // For writing at the current position of `file`; levels up to 0 store plainly.
  void initialize(DiskFileAccess& file, int level);
  // For reading `packed_size` stored bytes from `start` that hold `data_size` bytes.
  void initialize(DiskFileAccess& file, int level, std::uint64_t start,
                  std::uint64_t packed_size, std::uint64_t data_size);

  // Writing, before the first byte: cut blocks of `size` bytes (0: none). Sizes above
  // max_flush_block_size are refused.
  void set_flush_block_size(std::uint64_t size);
  // Reading, after initialize: the flush positions and block size stored with the
  // segment. They are checked against the segment: positions must increase and stay
  // within the stored bytes, there may be no more than data_size / size of them, and no
  // block may be larger than the compressed form of `size` bytes can be; anything else
  // throws "Invalid flush positions in segment.".
  void set_flush_positions(const std::vector<std::uint64_t>& positions, std::uint64_t size);
  // Writing: stored bytes may not pass this position of the layer below.
  void set_file_boundary(std::uint64_t boundary);

  bool is_open_for_reading() const override;
  bool is_open_for_writing() const override;
  // The uncompressed position.
  std::uint64_t tell() const override;
  // Reading only; returns the new position. Restarts at the last flush point at or
  // before the target (or the segment start) when it cannot go forward from here.
  std::int64_t seek(std::uint64_t target) override;
  std::uint64_t read(void* buffer, std::uint64_t count) override;
  // A null `data` finishes the stream (use write_end()).
  std::uint64_t write(const void* data, std::uint64_t count) override;
  std::int32_t flush_file_buffers() override;
  const ThreadingSupport& threading_support() const override;

  // Finishes the stream; returns the number of stored bytes.
  std::uint64_t write_end();
  // Releases the streams and forgets the layer below; writes nothing.
  void end();

  // Writing: the calls from here until close_group() or roll_back_group() succeed or fail
  // as one. A call that fails meanwhile leaves the segment as the failure left it, for
  // roll_back_group() to put back where open_group() found it; close_group() keeps what
  // the calls wrote. Opening writes out what waits and copies the compressor's state: it
  // fails (with the failure of that write, or std::bad_alloc) leaving the segment as it was.
  void open_group();
  void close_group() noexcept;
  void roll_back_group() noexcept;

  // Block size and flush positions recorded while writing (or set for reading).
  std::uint64_t flush_block_size() const { return flush_block_size_; }
  const std::vector<std::uint64_t>& flush_positions() const { return flush_positions_; }

 private:
  using ZStream = detail::ZStream;
  struct Streams;
  struct StateMemory;
  struct Checkpoint;

  void write_imp(const void* data, std::uint64_t count);
  void set_up_for_compressing(z_stream_s& stream);
  // Where a failed call goes back to (see open_group()).
  void take_checkpoint();
  void go_back() noexcept;

  void initialize_imp(DiskFileAccess& file, int level, std::uint64_t start,
                      std::uint64_t packed_size, bool write, std::uint64_t data_size);
  void initialize_streams(bool restart, bool mid_stream);
  void end_streams() noexcept;
  std::uint64_t stream_count() const;
  void write_stored(const void* bytes, std::uint64_t count);
  void write_stream(ZStream& stream);
  void deflate_through(ZStream& stream, int flush, unsigned length, const unsigned char* input);
  void write_single(const unsigned char* data, std::uint64_t count);
  void write_parallel(const unsigned char* data, std::uint64_t count);
  void finish();
  void read_single(unsigned char* out, std::uint64_t count);
  void read_parallel(unsigned char* out, std::uint64_t count);
  void fill_from_access(ZStream& stream, std::uint64_t count, std::uint64_t& remaining);
  // After a block's data: the rest of its `limit` stored bytes holds no further data, and
  // the stream stands at the block boundary; else "Inconsistency in segment.".
  void end_block(ZStream& stream, std::uint64_t limit, std::uint64_t& remaining);
  // After the last byte of the data: the stream ends there, followed by the Adler-32.
  void check_end(ZStream& stream);
  DiskFileAccess& checked() const;

  DiskFileAccess* access_ = nullptr;
  std::uint64_t data_size_ = ~std::uint64_t(0);
  std::uint64_t packed_size_ = ~std::uint64_t(0);
  std::uint64_t position_ = 0;
  bool write_mode_ = false;
  std::uint64_t packed_start_ = 0;
  std::uint64_t packed_position_ = 0;
  int level_ = 0;
  std::vector<std::uint8_t> skip_buffer_;
  std::uint64_t flush_block_size_ = 0;
  std::vector<std::uint64_t> flush_positions_;
  std::uint64_t file_boundary_ = ~std::uint64_t(0);
  std::uint64_t buffer_size_;
  // Reading with jobs: the buffer of each stream holds the largest stored block.
  std::uint64_t block_buffer_size_ = 0;
  // Memory of the compressors' states, kept for reuse: a checkpoint copies the state of a
  // stream at every write. Declared before what uses it, so that it goes last.
  std::unique_ptr<StateMemory> state_memory_;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<Checkpoint> checkpoint_;
  bool group_open_ = false;
  // Adler-32 of the bytes compressed by jobs so far (a single stream keeps its own); when
  // reading with jobs, of the bytes read, as long as checksum_whole_ says that they run
  // from the segment start.
  std::uint32_t checksum_ = 1;
  bool checksum_whole_ = true;
};

}  // namespace Velk::bf

#include "VelkIo/data/bf/zipped_segment.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/error.hpp"

namespace Velk::bf {

namespace detail {

// One zlib stream with its buffer: output space when compressing, stored input when
// decompressing. The first `fill` bytes of the buffer are waiting (not yet written, or
// not yet consumed). The z_stream must not move once zlib set it up: streams are held by
// pointer.
struct ZStream {
  z_stream stream{};
  std::unique_ptr<unsigned char[]> buffer;
  std::uint64_t capacity = 0;
  std::uint32_t fill = 0;
  bool wrapped = false;  // zlib format (header, trailer) rather than raw deflate
  bool live = false;     // zlib holds state for it, so it must be ended

  // The Adler-32 of the bytes of the stream's last job: its input when compressing, its
  // output when decompressing.
  std::uint32_t adler = 1;

  void reserve(std::uint64_t size) {
    if (capacity == size) return;
    buffer.reset(new unsigned char[size]);
    capacity = size;
  }
  std::uint64_t room() const { return capacity - fill; }
  // Moves the unconsumed input to the start of the buffer.
  void keep_unconsumed() {
    if (stream.avail_in > 0 && stream.next_in != buffer.get())
      std::memmove(buffer.get(), stream.next_in, stream.avail_in);
    fill = stream.avail_in;
  }
};

}  // namespace detail

struct ZippedSegment::Streams {
  std::vector<std::unique_ptr<ZStream>> items;
  std::uint64_t current = 0;  // the stream that takes the next piece of work
  bool finished = false;      // the final block and the checksum are written
};

// zlib's allocation functions for the compressing streams, over blocks kept for reuse:
// taking a state's memory afresh from the system for every checkpoint costs more than
// copying the state. Only the calling thread sets streams up, copies and ends them (deflate
// itself allocates nothing, also in a job), so it needs no lock.
struct ZippedSegment::StateMemory {
  // Each block carries its size in front of it, at a distance that keeps its alignment.
  static constexpr std::size_t head = alignof(std::max_align_t);
  // A state is five blocks; a stream and its checkpoint copy use ten at most.
  static constexpr std::size_t kept_at_most = 16;

  std::vector<std::pair<std::size_t, void*>> spare;  // {size, block with its head}

  StateMemory() { spare.reserve(kept_at_most); }
  ~StateMemory() {
    for (const auto& [size, block] : spare) std::free(block);
  }
  StateMemory(const StateMemory&) = delete;
  StateMemory& operator=(const StateMemory&) = delete;

  static voidpf allocate(voidpf self, uInt items, uInt size) {
    auto& memory = *static_cast<StateMemory*>(self);
    const std::size_t bytes = std::size_t(items) * size;
    for (auto it = memory.spare.begin(); it != memory.spare.end(); ++it) {
      if (it->first != bytes) continue;
      void* block = it->second;
      memory.spare.erase(it);
      return static_cast<char*>(block) + head;
    }
    void* block = std::malloc(head + bytes);
    if (!block) return Z_NULL;
    std::memcpy(block, &bytes, sizeof bytes);
    return static_cast<char*>(block) + head;
  }
  static void release(voidpf self, voidpf address) {
    auto& memory = *static_cast<StateMemory*>(self);
    void* block = static_cast<char*>(address) - head;
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    if (memory.spare.size() < kept_at_most)
      memory.spare.emplace_back(bytes, block);  // within the reserved capacity: no throw
    else
      std::free(block);
  }
};

// Where a failed call goes back to: the positions, the flush positions and checksum so far,
// and a copy of the stream that takes the next piece, which takes that stream's place on
// going back. The other streams stand between blocks there (jobs take whole blocks, and
// only the current stream holds a part of one).
struct ZippedSegment::Checkpoint {
  std::uint64_t position = 0;
  std::uint64_t packed_position = 0;
  std::size_t flush_count = 0;
  std::uint32_t checksum = 1;
  bool streams = false;  // whether the streams were set up
  std::uint64_t current = 0;
  bool finished = false;
  std::unique_ptr<ZStream> saved;  // its zlib state only, without a buffer
};

namespace {

using detail::ZStream;

const std::map<int, const char*> zip_return_codes = {
    {Z_OK, "Z_OK"},
    {Z_STREAM_END, "Z_STREAM_END"},
    {Z_NEED_DICT, "Z_NEED_DICT"},
    {Z_ERRNO, "Z_ERRNO"},
    {Z_STREAM_ERROR, "Z_STREAM_ERROR"},
    {Z_DATA_ERROR, "Z_DATA_ERROR"},
    {Z_MEM_ERROR, "Z_MEM_ERROR"},
    {Z_BUF_ERROR, "Z_BUF_ERROR"},
    {Z_VERSION_ERROR, "Z_VERSION_ERROR"},
};

std::string _s_code_name(int code) {
  const auto it = zip_return_codes.find(code);
  return it != zip_return_codes.end() ? it->second : std::to_string(code);
}

[[noreturn]] void _s_deflation_failed(int code) {
  throw std::runtime_error(fmt::format("ZIP deflation failed: {}.", _s_code_name(code)));
}

[[noreturn]] void _s_too_small() { throw std::runtime_error("ZIP buffer unexpectedly too small."); }

[[noreturn]] void _s_inconsistent() { throw std::runtime_error("Inconsistency in segment."); }

[[noreturn]] void _s_beyond_read() {
  throw std::runtime_error("Trying to read beyond segment boundary.");
}

constexpr std::uint64_t _s_unbounded = ~std::uint64_t(0);

// zlib counts input and output in 32 bits; a single stream hands it at most this much at
// once.
constexpr std::uint64_t _s_max_piece = ZippedSegment::max_flush_block_size;

// The bound on the memory of the blocks that compressing jobs keep in flight.
constexpr std::uint64_t _s_window_bytes = std::uint64_t(256) << 20;

// Room a compressing job keeps beyond zlib's bound for one block, for the flush marker.
constexpr std::uint64_t _s_flush_margin = 64;

// The largest stored form of one block of `size` bytes from any zlib deflater (the bound
// zlib gives for its least favourable settings), with the header, the trailer and flush
// markers. A stored block above it cannot come from a compressor.
std::uint64_t _s_stored_block_bound(std::uint64_t size) {
  return size + (size >> 3) + (size >> 8) + (size >> 9) + 64;
}

// The next piece of `remaining` bytes: up to the next block boundary, where it ends in
// a full flush, or all of them; never more than zlib can count.
std::pair<std::uint64_t, int> _s_cut(std::uint64_t position, std::uint64_t block,
                                     std::uint64_t remaining) {
  if (block > 0 && position % block + remaining >= block)
    return {block - position % block, Z_FULL_FLUSH};
  return {std::min(remaining, _s_max_piece), Z_NO_FLUSH};
}

// Calls deflate into the free part of the buffer and counts what it produced.
int _s_deflate_call(ZStream& s, int flush) {
  s.stream.next_out = s.buffer.get() + s.fill;
  s.stream.avail_out = static_cast<uInt>(s.room());
  const int rc = ::deflate(&s.stream, flush);
  s.fill = static_cast<std::uint32_t>(s.capacity - s.stream.avail_out);
  return rc;
}

// Input is always handed over without a flush first, and the flush (or finish) follows
// with no input. The output then does not depend on how the input was cut into calls.
void _s_deflate_input(ZStream& s, const unsigned char* input, unsigned length,
                      const std::function<void(ZStream&)>& make_room) {
  s.stream.next_in = const_cast<Bytef*>(input);
  s.stream.avail_in = length;
  while (s.stream.avail_in > 0) {
    if (make_room) make_room(s);
    const int rc = _s_deflate_call(s, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) _s_too_small();
    if (rc != Z_OK) _s_deflation_failed(rc);
  }
}

// A compression job: all output of the piece must fit in the stream's buffer, which
// holds zlib's bound for a whole block; the thread that drains the job writes it.
void _s_deflate_job(ZStream& s, int flush, unsigned length, const unsigned char* input) {
  if (input) {
    _s_deflate_input(s, input, length, nullptr);
    if (flush == Z_NO_FLUSH) return;
    const int rc = _s_deflate_call(s, flush);
    if (rc == Z_OK && s.stream.avail_out > 0) return;
    if (rc == Z_OK || rc == Z_BUF_ERROR) _s_too_small();
    _s_deflation_failed(rc);
  }
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  if (_s_deflate_call(s, Z_FINISH) != Z_STREAM_END) _s_too_small();
}

[[noreturn]] void _s_inflation_failed(int code) {
  throw std::runtime_error(fmt::format("ZIP inflation failed: {}.", _s_code_name(code)));
}

// One decompression step into the output the caller set on the stream; `remaining` is
// the number of stored bytes of the segment not yet read into any buffer. The caller
// hands in every stored byte it may: a stream that needs more than it got has run out
// of its block, or of the segment when nothing remains.
void _s_inflate(ZStream& s, std::uint64_t remaining) {
  z_stream& z = s.stream;
  z.next_in = s.buffer.get();
  z.avail_in = s.fill;
  const int rc = ::inflate(&z, Z_SYNC_FLUSH);
  if (rc == Z_STREAM_END) {
    if (z.avail_out > 0) _s_inconsistent();
    if (z.avail_in == 0 && remaining == 0) {
      s.fill = 0;
      return;
    }
    // A raw stream stops before the Adler-32 of the segment.
    if (z.avail_in + remaining != 4) _s_inconsistent();
    s.keep_unconsumed();
    return;
  }
  if (rc == Z_BUF_ERROR && z.avail_in == 0) {
    if (remaining == 0) _s_beyond_read();
    _s_inconsistent();
  }
  if (rc != Z_OK) _s_inflation_failed(rc);
  if (z.avail_in == 0 && remaining == 0 && z.avail_out > 0) _s_beyond_read();
  s.keep_unconsumed();
}

// Whether the stream stands where a full flush leaves it: between two deflate blocks, on
// a byte boundary.
bool _s_at_block_boundary(const z_stream& z) { return (z.data_type & 0x1BF) == 0x80; }

// After a block's data: inflates the stream's waiting bytes, which may hold no further
// data (one byte of room shows any). Returns whether it took any of them.
bool _s_no_more_data(ZStream& s) {
  z_stream& z = s.stream;
  unsigned char extra;
  z.next_in = s.buffer.get();
  z.avail_in = s.fill;
  z.next_out = &extra;
  z.avail_out = 1;
  const int rc = ::inflate(&z, Z_SYNC_FLUSH);
  if (z.avail_out == 0 || rc == Z_STREAM_END) _s_inconsistent();
  if (rc != Z_OK && rc != Z_BUF_ERROR) _s_inflation_failed(rc);
  const bool took = z.avail_in < s.fill;
  s.keep_unconsumed();
  return took;
}

// A decompression job: it has every stored byte of its block that it still needs, and
// must fill its whole output (anything less would leave a hole in the caller's buffer).
// A job that completes a block must have used all of it, with no further data, and end
// where the block's full flush ends; the first stream then goes on as a raw inflater,
// since no later block has a header.
void _s_inflate_job(ZStream& s, std::uint64_t remaining, bool whole_block) {
  _s_inflate(s, remaining);
  if (s.stream.avail_out > 0) _s_inconsistent();
  if (!whole_block) return;
  while (s.fill > 0)
    if (!_s_no_more_data(s)) throw std::runtime_error("Error in multi-threaded decompression.");
  if (!_s_at_block_boundary(s.stream)) _s_inconsistent();
  if (s.wrapped) {
    inflateReset2(&s.stream, -MAX_WBITS);
    s.wrapped = false;
  }
}

void _s_warn_inconsistent() {
  VelkError warning(nullptr, nullptr, 0);
  warning.message = "Inconsistency in segment.";
  warning.do_warn();
}

// Jobs in flight, in posting order. However a call ends, every job has finished before
// the call returns or its exception leaves: the jobs use the caller's memory.
class InFlight {
 public:
  struct Job {
    ZStream* stream;
    std::future<void> done;
    int flush;
    std::uint64_t length;  // of a compression job's input
  };

  explicit InFlight(const ThreadingSupport& threading) : threading_(threading) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    for (auto& job : jobs_)
      if (job.done.valid()) job.done.wait();
  }

  void post(ZStream& stream, int flush, std::uint64_t length, std::function<void()> work) {
    if (!threading_.launch) throw std::bad_function_call();
    jobs_.push_back({&stream, threading_.launch(std::move(work)), flush, length});
  }
  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }
  // Waits for the oldest job; its exception is thrown here (the destructor then waits
  // for the rest).
  Job take() {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job.done.get();
    return job;
  }
 private:
  const ThreadingSupport& threading_;
  std::deque<Job> jobs_;
};

}  // namespace

ZippedSegment::ZippedSegment() : buffer_size_(4194304) {}

ZippedSegment::~ZippedSegment() { end(); }

void ZippedSegment::initialize(DiskFileAccess& file, int level) {
  initialize_imp(file, level, file.tell(), _s_unbounded, true, _s_unbounded);
}

void ZippedSegment::initialize(DiskFileAccess& file, int level, std::uint64_t start,
                               std::uint64_t packed_size, std::uint64_t data_size) {
  initialize_imp(file, level, start, packed_size, false, data_size);
}

void ZippedSegment::initialize_imp(DiskFileAccess& file, int level, std::uint64_t start,
                                   std::uint64_t packed_size, bool write,
                                   std::uint64_t data_size) {
  end();
  if (write && !file.is_open_for_writing())
    throw std::runtime_error("Cannot initialize: No write access to file.");
  if (!write && !file.is_open_for_reading())
    throw std::runtime_error("Cannot initialize: No read access to file.");
  write_mode_ = write;
  file_boundary_ = _s_unbounded;
  data_size_ = data_size;
  access_ = &file;
  position_ = 0;
  packed_size_ = packed_size;
  level_ = level;
  checksum_ = 1;
  checksum_whole_ = true;
  packed_start_ = packed_position_ = start;
}

void ZippedSegment::end() {
  if (checkpoint_ && checkpoint_->saved && checkpoint_->saved->live) deflateEnd(&checkpoint_->saved->stream);
  checkpoint_.reset();
  group_open_ = false;
  end_streams();
  std::vector<std::uint8_t>().swap(skip_buffer_);
  flush_block_size_ = 0;
  block_buffer_size_ = 0;
  flush_positions_.clear();
  access_ = nullptr;
}

void ZippedSegment::end_streams() noexcept {
  if (!streams_) return;
  for (auto& item : streams_->items)
    if (item->live) write_mode_ ? deflateEnd(&item->stream) : inflateEnd(&item->stream);
  streams_.reset();
}

DiskFileAccess& ZippedSegment::checked() const {
  if (!access_) throw std::runtime_error("File not open.");
  return *access_;
}

void ZippedSegment::set_flush_block_size(std::uint64_t size) {
  if (!is_open_for_writing())
    throw std::runtime_error("Setting flush block size only possible in write mode.");
  if (position_ != 0)
    throw std::runtime_error("Setting flush block size not possible after writing has started.");
  if (size > max_flush_block_size)
    throw std::runtime_error(
        fmt::format("Flush block size {} exceeds the largest of {} bytes.", size,
                    max_flush_block_size));
  flush_block_size_ = size;
}

void ZippedSegment::set_flush_positions(const std::vector<std::uint64_t>& positions,
                                        std::uint64_t size) {
  if (!is_open_for_reading())
    throw std::runtime_error("Cannot set flush positions: Not in read mode.");
  std::uint64_t largest = 0;
  if (!positions.empty()) {
    // Each complete block holds `size` bytes, so there are at most data_size / size of
    // them; each stored block lies after the one before and inside the stored bytes, and
    // none is larger than a compressor can make it, the tail included.
    bool sound = size > 0 && size <= max_flush_block_size && positions.size() <= data_size_ / size;
    const std::uint64_t bound = _s_stored_block_bound(size);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; sound && i < positions.size(); ++i) {
      sound = positions[i] > previous && positions[i] - previous <= bound;
      largest = std::max(largest, positions[i] - previous);
      previous = positions[i];
    }
    sound = sound && previous <= packed_size_ && packed_size_ - previous <= bound;
    if (!sound) throw std::runtime_error("Invalid flush positions in segment.");
    largest = std::max(largest, packed_size_ - previous);
  }
  flush_positions_ = positions;
  flush_block_size_ = size;
  block_buffer_size_ = largest;
}

void ZippedSegment::set_file_boundary(std::uint64_t boundary) {
  if (!access_)
    throw std::runtime_error("Cannot set file boundary on uninitialized zipped segment.");
  if (packed_position_ >= boundary)
    throw std::runtime_error("Cannot set file boundary before current write position.");
  file_boundary_ = boundary;
}

bool ZippedSegment::is_open_for_reading() const { return access_ && !write_mode_; }

bool ZippedSegment::is_open_for_writing() const { return access_ && write_mode_; }

std::uint64_t ZippedSegment::tell() const { return position_; }

std::int32_t ZippedSegment::flush_file_buffers() { return 0; }

const ThreadingSupport& ZippedSegment::threading_support() const {
  return checked().threading_support();
}

std::uint64_t ZippedSegment::stream_count() const {
  // Blocks are what jobs work on; reading also needs their stored positions.
  if (flush_block_size_ == 0 || (!write_mode_ && flush_positions_.empty())) return 1;
  const std::uint64_t count = threading_support().count;
  const std::uint64_t jobs = count == 0 ? 1 : count;
  if (!write_mode_ || jobs == 1) return jobs;
  // Compressing, a few blocks per job are in flight (within a bound on their memory), so
  // that one late job holds back neither the others nor the writing of what is done.
  return jobs * std::clamp<std::uint64_t>(_s_window_bytes / (jobs * flush_block_size_), 1,
                                          blocks_per_job);
}

void ZippedSegment::initialize_streams(bool restart, bool mid_stream) {
  if (level_ <= 0) return;
  if (streams_) {
    if (!restart) return;
    streams_->current = 0;
  } else {
    streams_ = std::make_unique<Streams>();
  }
  const std::uint64_t n = stream_count();
  auto& items = streams_->items;
  while (items.size() > n) {
    ZStream& s = *items.back();
    if (s.live) write_mode_ ? deflateEnd(&s.stream) : inflateEnd(&s.stream);
    items.pop_back();
  }
  while (items.size() < n) items.push_back(std::make_unique<ZStream>());
  for (std::uint64_t i = 0; i < n; ++i) {
    ZStream& s = *items[i];
    s.wrapped = i == 0 && !mid_stream;
    s.fill = 0;
    // As with the stream, results are not looked at here: a bad level shows at the first
    // deflate.
    if (write_mode_) {
      if (s.live) deflateEnd(&s.stream);
      set_up_for_compressing(s.stream);
      const int rc = s.wrapped ? deflateInit(&s.stream, level_)
                               : deflateInit2(&s.stream, level_, Z_DEFLATED, -MAX_WBITS, 8,
                                              Z_DEFAULT_STRATEGY);
      s.live = rc == Z_OK;
      s.reserve(n == 1 ? buffer_size_
                       : deflateBound(&s.stream, flush_block_size_) + _s_flush_margin);
    } else {
      const int bits = s.wrapped ? MAX_WBITS : -MAX_WBITS;
      if (s.live && inflateReset2(&s.stream, bits) != Z_OK) {
        inflateEnd(&s.stream);
        s.live = false;
      }
      if (!s.live) {
        s.stream = z_stream{};
        s.live = inflateInit2(&s.stream, bits) == Z_OK;
      }
      // The stored bytes never need more room than the segment has.
      s.reserve(n == 1 ? std::max<std::uint64_t>(1, std::min(buffer_size_, packed_size_))
                       : block_buffer_size_);
    }
  }
}

// ---- writing --------------------------------------------------------------------------

void ZippedSegment::set_up_for_compressing(z_stream& stream) {
  if (!state_memory_) state_memory_ = std::make_unique<StateMemory>();
  stream = z_stream{};
  stream.zalloc = &StateMemory::allocate;
  stream.zfree = &StateMemory::release;
  stream.opaque = state_memory_.get();
}

void ZippedSegment::take_checkpoint() {
  if (!checkpoint_) checkpoint_ = std::make_unique<Checkpoint>();
  Checkpoint& c = *checkpoint_;
  if (streams_) {
    // What waits goes below first: a checkpoint holds no stored bytes of its own.
    for (auto& item : streams_->items) write_stream(*item);
    const ZStream& s = *streams_->items[streams_->current];
    if (!c.saved) c.saved = std::make_unique<ZStream>();
    ZStream& copy = *c.saved;
    if (copy.live) deflateEnd(&copy.stream);
    copy.live = false;
    if (s.live) {
      if (deflateCopy(&copy.stream, const_cast<z_stream*>(&s.stream)) != Z_OK) throw std::bad_alloc();
      copy.live = true;
    }
    copy.wrapped = s.wrapped;
    c.current = streams_->current;
    c.finished = streams_->finished;
  }
  c.streams = streams_ != nullptr;
  c.position = position_;
  c.packed_position = packed_position_;
  c.flush_count = flush_positions_.size();
  c.checksum = checksum_;
}

void ZippedSegment::go_back() noexcept {
  const Checkpoint& c = *checkpoint_;
  position_ = c.position;
  packed_position_ = c.packed_position;
  flush_positions_.resize(c.flush_count);
  checksum_ = c.checksum;
  if (!c.streams) {
    // The first write failed: the next one sets the streams up afresh.
    end_streams();
    return;
  }
  auto& items = streams_->items;
  streams_->current = c.current;
  streams_->finished = c.finished;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ZStream& s = *items[i];
    s.fill = 0;
    if (i == c.current || !s.live) continue;
    // A stream that took a block of the failed call starts afresh, as a full flush left it.
    // Only the first stream writes the zlib header, which it wrote with the first block.
    if (!s.wrapped) {
      deflateReset(&s.stream);
    } else {
      deflateEnd(&s.stream);
      set_up_for_compressing(s.stream);
      s.live = deflateInit2(&s.stream, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      s.wrapped = false;
    }
  }
  // The copy takes the current stream's place, with its buffer; the failed state goes.
  auto& current = items[c.current];
  ZStream& copy = *checkpoint_->saved;
  copy.buffer = std::move(current->buffer);
  copy.capacity = std::exchange(current->capacity, 0);
  copy.fill = 0;
  std::swap(current, checkpoint_->saved);
  ZStream& failed = *checkpoint_->saved;
  if (failed.live) deflateEnd(&failed.stream);
  failed.live = false;
}

void ZippedSegment::open_group() {
  if (!is_open_for_writing()) throw std::runtime_error("Cannot write to zipped segment: Not in write mode.");
  take_checkpoint();
  group_open_ = true;
}

void ZippedSegment::close_group() noexcept { group_open_ = false; }

void ZippedSegment::roll_back_group() noexcept {
  if (!group_open_) return;
  group_open_ = false;
  go_back();
}

void ZippedSegment::write_stored(const void* bytes, std::uint64_t count) {
  if (count == 0) return;
  if (file_boundary_ != _s_unbounded && packed_position_ + count > file_boundary_)
    throw std::runtime_error("Trying to write beyond file segment boundary.");
  DiskFileAccess& file = checked();
  file.seek(packed_position_);
  file.write(bytes, count);
  packed_position_ += count;
}

void ZippedSegment::write_stream(ZStream& stream) {
  write_stored(stream.buffer.get(), stream.fill);
  stream.fill = 0;
}

std::uint64_t ZippedSegment::write(const void* data, std::uint64_t count) {
  if (!is_open_for_writing())
    throw std::runtime_error("Cannot write to zipped segment: Not in write mode.");
  if (data_size_ != _s_unbounded && count > data_size_ - position_)
    throw std::runtime_error("Trying to write beyond segment boundary.");
  // A call that stores nothing needs no way back.
  const bool own = !group_open_ && (data ? count > 0 : level_ > 0);
  if (own) take_checkpoint();
  try {
    write_imp(data, count);
  } catch (...) {
    if (own) go_back();
    throw;
  }
  return data ? count : 0;
}

void ZippedSegment::write_imp(const void* data, std::uint64_t count) {
  if (level_ <= 0) {
    if (!data || count == 0) return;
    write_stored(data, count);
    position_ += count;
    return;
  }
  initialize_streams(false, false);
  if (!data) {
    finish();
    return;
  }
  if (count == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (streams_->items.size() == 1)
    write_single(bytes, count);
  else
    write_parallel(bytes, count);
}

std::uint64_t ZippedSegment::write_end() {
  write(nullptr, 0);
  return packed_position_ - packed_start_;
}

void ZippedSegment::deflate_through(ZStream& s, int flush, unsigned length,
                                    const unsigned char* input) {
  // Output goes to the layer below whenever the buffer runs low, and a flush starts with
  // half of it free, far more than zlib holds back: a flush then never ends exactly at
  // the end of the buffer, which would make zlib repeat the flush marker.
  const auto make_room = [this](ZStream& stream) {
    if (stream.room() < _s_flush_margin) write_stream(stream);
  };
  if (input) _s_deflate_input(s, input, length, make_room);
  if (flush == Z_NO_FLUSH) {
    position_ += length;
    return;
  }
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  for (;;) {
    if (s.room() < s.capacity / 2) write_stream(s);
    const int rc = _s_deflate_call(s, flush);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && s.stream.avail_out > 0) break;
    if (rc != Z_OK) _s_deflation_failed(rc);
  }
  write_stream(s);
  if (flush == Z_FULL_FLUSH) flush_positions_.push_back(packed_position_ - packed_start_);
  position_ += length;
}

void ZippedSegment::write_single(const unsigned char* data, std::uint64_t count) {
  ZStream& s = *streams_->items[streams_->current];
  while (count > 0) {
    const auto [length, flush] = _s_cut(position_, flush_block_size_, count);
    deflate_through(s, flush, static_cast<unsigned>(length), data);
    data += length;
    count -= length;
  }
  // What the call made goes below before it returns, as with jobs: where room runs out, it
  // is the next call that fails, not the closing of samples acknowledged long before.
  write_stream(s);
}

void ZippedSegment::write_parallel(const unsigned char* data, std::uint64_t count) {
  Streams& streams = *streams_;
  // One stream per block in flight: a few blocks per job, so that the jobs go on with
  // later blocks while this thread waits for the oldest and writes it out.
  const std::uint64_t window = streams.items.size();
  InFlight jobs(threading_support());
  // The oldest job's stream is the next one in turn: waiting for it frees that stream.
  const auto drain_oldest = [&] {
    const InFlight::Job job = jobs.take();
    checksum_ = static_cast<std::uint32_t>(
        adler32_combine(checksum_, job.stream->adler, static_cast<z_off_t>(job.length)));
    write_stream(*job.stream);
    if (job.flush == Z_FULL_FLUSH) flush_positions_.push_back(packed_position_ - packed_start_);
  };
  while (count > 0) {
    const auto [length, flush] = _s_cut(position_, flush_block_size_, count);
    ZStream& s = *streams.items[streams.current];
    // Each job sums its own input; the sums join in block order as the jobs are drained.
    jobs.post(s, flush, length, [&s, flush = flush, length = static_cast<unsigned>(length), data] {
      _s_deflate_job(s, flush, length, data);
      s.adler = static_cast<std::uint32_t>(adler32_z(1, data, length));
    });
    position_ += length;
    data += length;
    count -= length;
    // The stream that took the last piece keeps it: the next write continues its block.
    if (count == 0) break;
    if (jobs.size() == window) drain_oldest();
    streams.current = (streams.current + 1) % window;
  }
  while (!jobs.empty()) drain_oldest();
}

void ZippedSegment::finish() {
  Streams& streams = *streams_;
  if (streams.finished) return;
  ZStream& s = *streams.items[streams.current];
  if (streams.items.size() == 1) {
    deflate_through(s, Z_FINISH, 0, nullptr);
  } else {
    InFlight jobs(threading_support());
    jobs.post(s, Z_FINISH, 0, [&s] { _s_deflate_job(s, Z_FINISH, 0, nullptr); });
    jobs.take();
    // The first stream's own trailer covers only the blocks it compressed; the segment
    // ends with the checksum of all bytes instead.
    if (s.wrapped && s.fill >= 4) s.fill -= 4;
    write_stream(s);
    const unsigned char trailer[4] = {
        static_cast<unsigned char>(checksum_ >> 24), static_cast<unsigned char>(checksum_ >> 16),
        static_cast<unsigned char>(checksum_ >> 8), static_cast<unsigned char>(checksum_)};
    write_stored(trailer, sizeof trailer);
  }
  streams.finished = true;
}

// ---- reading --------------------------------------------------------------------------

void ZippedSegment::fill_from_access(ZStream& s, std::uint64_t count, std::uint64_t& remaining) {
  if (count == 0) return;
  checked().read(s.buffer.get() + s.fill, count);
  s.fill += static_cast<std::uint32_t>(count);
  packed_position_ += count;
  remaining -= count;
}

std::uint64_t ZippedSegment::read(void* buffer, std::uint64_t count) {
  if (!is_open_for_reading())
    throw std::runtime_error("Cannot read from zipped segment: Not in read mode.");
  if (data_size_ != _s_unbounded && (position_ > data_size_ || count > data_size_ - position_))
    _s_beyond_read();
  initialize_streams(false, false);
  DiskFileAccess& file = checked();
  file.seek(packed_position_);
  auto* out = static_cast<unsigned char*>(buffer);
  if (level_ <= 0) {
    if (count == 0) return 0;
    // Stored bytes only: what lies after them belongs to the footer.
    if (packed_size_ != _s_unbounded && packed_position_ - packed_start_ + count > packed_size_)
      _s_beyond_read();
    file.read(out, count);
    packed_position_ += count;
    position_ += count;
    return count;
  }
  if (count == 0) return 0;
  if (streams_->items.size() == 1)
    read_single(out, count);
  else
    read_parallel(out, count);
  return count;
}

void ZippedSegment::read_single(unsigned char* out, std::uint64_t count) {
  ZStream& s = *streams_->items[0];
  std::uint64_t remaining = packed_start_ + packed_size_ - packed_position_;
  const std::uint64_t block = flush_block_size_;
  const std::uint64_t blocks = flush_positions_.size();
  while (count > 0) {
    // Where the flush positions are known, a piece ends at the end of its block at the
    // latest and the stream gets no stored byte beyond the block: there the block's data
    // must end too.
    std::uint64_t piece = std::min(count, _s_max_piece);
    std::uint64_t limit = remaining;
    bool whole_block = false;
    const std::uint64_t k = blocks > 0 ? std::min(blocks, position_ / block) : blocks;
    if (k < blocks) {
      const std::uint64_t to_end = block - position_ % block;
      if (piece >= to_end) {
        piece = to_end;
        whole_block = true;
      }
      const std::uint64_t block_end = packed_start_ + flush_positions_[k];
      limit = block_end > packed_position_ ? block_end - packed_position_ : 0;
    }
    s.stream.next_out = out;
    s.stream.avail_out = static_cast<uInt>(piece);
    while (s.stream.avail_out > 0) {
      const std::uint64_t n = std::min({s.room(), limit, remaining});
      fill_from_access(s, n, remaining);
      limit -= n;
      _s_inflate(s, remaining);
    }
    if (whole_block) end_block(s, limit, remaining);
    out += piece;
    count -= piece;
    position_ += piece;
  }
  if (position_ == data_size_) check_end(s);
}

void ZippedSegment::end_block(ZStream& s, std::uint64_t limit, std::uint64_t& remaining) {
  for (;;) {
    const std::uint64_t n = std::min({s.room(), limit, remaining});
    fill_from_access(s, n, remaining);
    limit -= n;
    if (s.fill == 0 && limit == 0) break;
    if (!_s_no_more_data(s) && n == 0) _s_inconsistent();
  }
  if (!_s_at_block_boundary(s.stream)) _s_inconsistent();
}

void ZippedSegment::check_end(ZStream& s) {
  // Every byte of the data is out: the stream must end here, with no data left, and the
  // Adler-32 of all bytes must follow. A wrapped stream checks it itself; after a raw one
  // it is compared with the sum of the bytes read, when they were read from the start.
  std::uint64_t remaining = packed_start_ + packed_size_ - packed_position_;
  z_stream& z = s.stream;
  unsigned char extra;
  for (;;) {
    fill_from_access(s, std::min(s.room(), remaining), remaining);
    const std::uint32_t given = s.fill;
    z.next_in = s.buffer.get();
    z.avail_in = given;
    z.next_out = &extra;
    z.avail_out = 1;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    if (z.avail_out == 0) _s_inconsistent();
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) _s_inflation_failed(rc);
    s.keep_unconsumed();
    if (rc == Z_STREAM_END) break;
    if (s.fill == 0 && remaining == 0) {
      // The stored bytes end before the stream. Where only the Adler-32 is missing, the
      // data is complete and that is only warned about. zlib's running sum of a wrapped
      // stream is the trailer it waits for: fed to it, it ends the stream only when the
      // deflate data was complete.
      if (!s.wrapped) _s_inconsistent();
      unsigned char trailer[4] = {static_cast<unsigned char>(z.adler >> 24),
                                  static_cast<unsigned char>(z.adler >> 16),
                                  static_cast<unsigned char>(z.adler >> 8),
                                  static_cast<unsigned char>(z.adler)};
      z.next_in = trailer;
      z.avail_in = sizeof trailer;
      z.next_out = &extra;
      z.avail_out = 1;
      if (::inflate(&z, Z_SYNC_FLUSH) != Z_STREAM_END || z.avail_out == 0) _s_inconsistent();
      _s_warn_inconsistent();
      return;
    }
    if (rc == Z_BUF_ERROR && s.fill == given) _s_inconsistent();
  }
  if (s.wrapped) {
    if (s.fill != 0 || remaining != 0) _s_inconsistent();
    return;
  }
  // A raw stream stops before the segment's Adler-32.
  const std::uint64_t left = s.fill + remaining;
  if (left == 0) {
    _s_warn_inconsistent();
    return;
  }
  if (left != 4) _s_inconsistent();
  unsigned char trailer[4];
  std::memcpy(trailer, s.buffer.get(), s.fill);
  checked().read(trailer + s.fill, remaining);
  packed_position_ += remaining;
  s.fill = 0;
  const std::uint32_t stored = std::uint32_t(trailer[0]) << 24 | std::uint32_t(trailer[1]) << 16 |
                               std::uint32_t(trailer[2]) << 8 | trailer[3];
  if (checksum_whole_ && stored != checksum_) _s_inflation_failed(Z_DATA_ERROR);
}

void ZippedSegment::read_parallel(unsigned char* out, std::uint64_t count) {
  Streams& streams = *streams_;
  const std::uint64_t n = streams.items.size();
  const std::uint64_t block = flush_block_size_;
  const std::uint64_t blocks = flush_positions_.size();
  std::uint64_t remaining = packed_start_ + packed_size_ - packed_position_;
  // The block that holds the position (`blocks`: the tail after the last complete one)
  // and the bytes up to its end.
  std::uint64_t k = std::min(blocks, position_ / block);
  std::uint64_t length = block - position_ % block;
  InFlight jobs(threading_support());
  const auto drain_oldest = [&] {
    const InFlight::Job job = jobs.take();
    if (checksum_whole_)
      checksum_ = static_cast<std::uint32_t>(
          adler32_combine(checksum_, job.stream->adler, static_cast<z_off_t>(job.length)));
  };
  for (;;) {
    ZStream& s = *streams.items[streams.current];
    // A complete block gets the rest of its stored bytes; the buffer holds the largest
    // block. The tail gets what is left of the segment.
    std::uint64_t wanted = remaining;
    bool whole_block = k < blocks;
    if (whole_block) {
      const std::uint64_t block_end = packed_start_ + flush_positions_[k];
      wanted = block_end > packed_position_ ? block_end - packed_position_ : 0;
    }
    if (count < length) {
      length = count;
      whole_block = false;
    }
    s.stream.next_out = out;
    s.stream.avail_out = static_cast<uInt>(length);
    fill_from_access(s, std::min({wanted, s.room(), remaining}), remaining);
    // While the bytes read so far run from the segment start, each job sums its output;
    // the sums join in order as the jobs are drained.
    jobs.post(s, Z_NO_FLUSH, length,
              [&s, remaining, whole_block, out, length = length, sum = checksum_whole_] {
                _s_inflate_job(s, remaining, whole_block);
                if (sum) s.adler = static_cast<std::uint32_t>(adler32_z(1, out, length));
              });
    count -= length;
    out += length;
    position_ += length;
    ++k;
    // A read that ends inside a block leaves its stream current: the next read goes on
    // with that stream's state.
    if (count == 0) break;
    if (jobs.size() == n) drain_oldest();
    streams.current = (streams.current + 1) % n;
    length = block;
  }
  while (!jobs.empty()) drain_oldest();
  if (position_ == data_size_) check_end(*streams.items[streams.current]);
}

std::int64_t ZippedSegment::seek(std::uint64_t target) {
  if (!is_open_for_reading()) throw std::runtime_error("Cannot seek: Not in read mode.");
  if (data_size_ != _s_unbounded && target >= data_size_)
    throw std::runtime_error("Invalid position in segment.");
  if (target == position_) return static_cast<std::int64_t>(target);
  if (level_ <= 0) {
    position_ = target;
    packed_position_ = packed_start_ + target;
    return static_cast<std::int64_t>(target);
  }
  // Where decompression goes on from: here, the segment start, or the last flush point
  // at or before the target.
  std::uint64_t from = position_;
  std::uint64_t packed_from = packed_position_;
  if (target < position_) {
    from = 0;
    packed_from = packed_start_;
  }
  if (flush_block_size_ > 0) {
    const std::uint64_t k =
        std::min<std::uint64_t>(flush_positions_.size(), target / flush_block_size_);
    if (k > 0 && (k * flush_block_size_ > position_ || target < position_)) {
      from = k * flush_block_size_;
      packed_from = packed_start_ + flush_positions_[k - 1];
    }
  }
  const bool restart = from != position_;
  initialize_streams(restart, from != 0);
  if (restart) {
    position_ = from;
    packed_position_ = packed_from;
    for (auto& item : streams_->items) item->fill = 0;
    // Only bytes read from the segment start can be held against its Adler-32.
    checksum_ = 1;
    checksum_whole_ = from == 0;
  }
  skip_buffer_.resize(buffer_size_);
  while (position_ < target)
    read(skip_buffer_.data(), std::min<std::uint64_t>(target - position_, skip_buffer_.size()));
  return static_cast<std::int64_t>(position_);
}

}  // namespace Velk::bf

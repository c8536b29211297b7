// Reading a stack's data segment from arbitrary stored bytes, flush positions and chunk
// lists: whatever the file holds, reads and seeks either deliver or throw; they never
// crash, read outside a buffer or hang. Jobs run inline, so the parallel path is taken
// without threads.
//
// Input: level and job count (1 byte), block size / 16 (u16), number of flush positions
// (1 byte, up to 15), number of chunk entries (1 byte, up to 7), data size (u32), the
// flush positions (u32 each), the chunk entries (two u16 each), then the stored bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/chunked_segment.hpp"
#include "VelkIo/data/bf/zipped_segment.hpp"

namespace {

using namespace Velk::bf;

class Bytes final : public DiskFileAccess {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    threading_.launch = [](std::function<void()> job) {
      std::packaged_task<void()> task(std::move(job));
      task();
      return task.get_future();
    };
  }
  void set_jobs(std::uint64_t count) { threading_.count = count; }

  bool is_open_for_reading() const override { return true; }
  bool is_open_for_writing() const override { return false; }
  std::uint64_t tell() const override { return position_; }
  std::int64_t seek(std::uint64_t position) override {
    position_ = position == end_position ? size_ : position;
    return 0;
  }
  std::uint64_t read(void* buffer, std::uint64_t count) override {
    if (position_ > size_ || count > size_ - position_) throw std::runtime_error("end of file");
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return count;
  }
  std::uint64_t write(const void*, std::uint64_t) override {
    throw std::runtime_error("read only");
  }
  std::int32_t flush_file_buffers() override { return 0; }
  const ThreadingSupport& threading_support() const override { return threading_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t position_ = 0;
  ThreadingSupport threading_;
};

struct Input {
  const std::uint8_t* p;
  std::size_t left;

  bool take(void* out, std::size_t n) {
    if (left < n) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::uint8_t mode = 0, positions = 0, entries = 0;
  std::uint16_t block16 = 0;
  std::uint32_t data_size = 0;
  if (!in.take(&mode, 1) || !in.take(&block16, 2) || !in.take(&positions, 1) ||
      !in.take(&entries, 1) || !in.take(&data_size, 4))
    return 0;
  std::vector<std::uint64_t> flush(positions % 16);
  for (auto& f : flush) {
    std::uint32_t v;
    if (!in.take(&v, 4)) return 0;
    f = v;
  }
  std::vector<ChunkedSegment::Chunk> chunks(entries % 8);
  for (auto& c : chunks) {
    std::uint16_t a, b;
    if (!in.take(&a, 2) || !in.take(&b, 2)) return 0;
    c = {a, b};
  }
  const int level = mode % 10;
  const std::uint64_t jobs = 1 + (mode >> 4) % 4;
  const std::uint64_t block = std::uint64_t(block16) * 16;
  data_size %= 1 << 20;

  // Warnings (a stream that does not end where its bytes do) are expected here.
  VelkError::set_global_warning_callback([](const VelkError&) {});
  Bytes file(in.p, in.left);
  file.set_jobs(jobs);
  std::vector<unsigned char> out(data_size);
  try {
    ChunkedSegment chunked;
    chunked.initialize(file, 0, chunks, in.left);
    ZippedSegment zipped;
    zipped.initialize(chunked, level, 0, chunked.to_chunk_position(in.left), data_size);
    if (!flush.empty()) zipped.set_flush_positions(flush, block);
    // Everything in pieces, then a few seeks back and forth.
    const std::uint64_t piece = 1 + data_size / 3;
    for (std::uint64_t done = 0; done < data_size; done += piece)
      zipped.read(out.data() + done, std::min<std::uint64_t>(piece, data_size - done));
    const std::uint64_t n = data_size;
    for (std::uint64_t target : {n / 2, std::uint64_t(1), n - n / 5}) {
      if (target >= data_size) continue;
      zipped.seek(target);
      zipped.read(out.data(), std::min<std::uint64_t>(100, data_size - target));
    }
  } catch (const std::exception&) {
  }
  return 0;
}

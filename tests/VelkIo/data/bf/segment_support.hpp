// Helpers of the data segment tests: a temporary folder, an in-memory byte stream, test
// data, a thread pool and zlib decoding done independently of the segments.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "VelkIo/data/bf/disk_file_access.hpp"
#include "support/temp_dir.hpp"

namespace segment_test {

// The bytes of the whole file.
inline std::string contents(const std::filesystem::path& path) {
  return test_support::read_file(path);
}

using Bytes = std::vector<unsigned char>;

using test_support::TempDir;

// A byte stream in memory that remembers where each read started.
class MemoryFile final : public Velk::bf::DiskFileAccess {
 public:
  Bytes bytes;
  std::uint64_t position = 0;
  bool readable = true;
  bool writable = true;
  Velk::bf::ThreadingSupport threading;
  std::vector<std::uint64_t> read_offsets;

  bool is_open_for_reading() const override { return readable; }
  bool is_open_for_writing() const override { return writable; }
  std::uint64_t tell() const override { return position; }
  std::int64_t seek(std::uint64_t p) override {
    position = p == end_position ? bytes.size() : p;
    return 0;
  }
  std::uint64_t read(void* buffer, std::uint64_t count) override {
    if (count > bytes.size() || position > bytes.size() - count)
      throw std::runtime_error("read past the end of the memory file");
    read_offsets.push_back(position);
    std::memcpy(buffer, bytes.data() + position, count);
    position += count;
    return count;
  }
  std::uint64_t write(const void* data, std::uint64_t count) override {
    if (position + count > bytes.size()) bytes.resize(position + count);
    std::memcpy(bytes.data() + position, data, count);
    position += count;
    return count;
  }
  std::int32_t flush_file_buffers() override { return 0; }
  const Velk::bf::ThreadingSupport& threading_support() const override { return threading; }
};

inline Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(engine());
  return out;
}

// Little-endian 16-bit samples of a dim background with noise and a few bright spots: it
// compresses, but not to nothing.
inline Bytes image_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::poisson_distribution<int> noise(20);
  Bytes out(n);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    int v = 100 + noise(engine) + ((i / 2) % 997 < 40 ? 2000 : 0);
    out[i] = static_cast<unsigned char>(v);
    out[i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

// Image samples, then random bytes, then zeros: every kind of block in one segment.
inline Bytes mixed_bytes(std::size_t n, unsigned seed) {
  Bytes out = image_bytes(n / 2, seed);
  const Bytes noise = random_bytes(n / 4, seed + 1);
  out.insert(out.end(), noise.begin(), noise.end());
  out.resize(n, 0);
  return out;
}

// The whole stored segment through one plain zlib inflater (header and checksum checked).
inline Bytes zlib_decompress(const Bytes& stored, std::size_t expected) {
  Bytes out(expected + 1);
  uLongf size = out.size();
  const int rc = uncompress(out.data(), &size, stored.data(), stored.size());
  if (rc != Z_OK) throw std::runtime_error("uncompress failed: " + std::to_string(rc));
  out.resize(size);
  return out;
}

// What a fresh raw inflater makes of stored[begin, end): the bytes up to the point where
// its input ran out, and how much input it left.
struct RawBlock {
  Bytes data;
  std::size_t unused_input = 0;
  int result = Z_OK;
};

inline RawBlock raw_inflate(const Bytes& stored, std::size_t begin, std::size_t end,
                            std::size_t capacity) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  RawBlock block;
  block.data.resize(capacity + 1);
  z.next_in = const_cast<Bytef*>(stored.data() + begin);
  z.avail_in = static_cast<uInt>(end - begin);
  z.next_out = block.data.data();
  z.avail_out = static_cast<uInt>(block.data.size());
  block.result = inflate(&z, Z_SYNC_FLUSH);
  block.data.resize(block.data.size() - z.avail_out);
  block.unused_input = z.avail_in;
  inflateEnd(&z);
  return block;
}

inline std::uint32_t big_endian_u32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
         std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
}

// One pool for every test of the program: as many threads as the largest job count used.
inline boost::asio::thread_pool& shared_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace segment_test

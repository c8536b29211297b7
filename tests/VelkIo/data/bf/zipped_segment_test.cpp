#include "VelkIo/data/bf/zipped_segment.hpp"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/asio_threading.hpp"
#include "VelkIo/data/bf/chunked_segment.hpp"
#include "VelkIo/data/bf/disk_file.hpp"
#include "VelkIo/data/bf/segment_support.hpp"
#include "support/error_text.hpp"

namespace {

using Velk::bf::ThreadingSupport;
using Velk::bf::ZippedSegment;
using Positions = std::vector<std::uint64_t>;
using namespace segment_test;
using test_support::error_of;

// Stored segments start after a few bytes of something else, as they do in a file.
const Bytes prefix{'h', 'e', 'a', 'd', '!'};
constexpr std::uint64_t start = 5;

ThreadingSupport jobs_on_pool(std::uint64_t jobs) {
  return jobs > 1 ? Velk::bf::asio_threading(shared_pool(), jobs) : ThreadingSupport{};
}

struct Written {
  Bytes stored;
  Positions flush_positions;
  std::uint64_t block = 0;
};

// Writes `data` in pieces whose sizes cycle through `sizes` (all at once when empty).
Written write_segment(const Bytes& data, int level, std::uint64_t block, std::uint64_t jobs,
                      const std::vector<std::size_t>& sizes = {}) {
  MemoryFile file;
  file.bytes = prefix;
  file.position = start;
  file.threading = jobs_on_pool(jobs);
  ZippedSegment segment;
  segment.initialize(file, level);
  segment.set_flush_block_size(block);
  for (std::size_t done = 0, i = 0; done < data.size(); ++i) {
    const std::size_t n =
        sizes.empty() ? data.size() : std::min(sizes[i % sizes.size()], data.size() - done);
    EXPECT_EQ(segment.write(data.data() + done, n), n);
    done += n;
  }
  const std::uint64_t stored_size = segment.write_end();
  Written out;
  out.stored.assign(file.bytes.begin() + start, file.bytes.end());
  EXPECT_EQ(stored_size, out.stored.size());
  out.flush_positions = segment.flush_positions();
  out.block = segment.flush_block_size();
  return out;
}

// A segment set up for reading `written` from a memory file.
struct Reader {
  MemoryFile file;
  ZippedSegment segment;

  Reader(const Written& written, int level, std::uint64_t data_size, std::uint64_t jobs,
         std::uint64_t packed_size = ~std::uint64_t(0)) {
    file.bytes = prefix;
    file.bytes.insert(file.bytes.end(), written.stored.begin(), written.stored.end());
    file.threading = jobs_on_pool(jobs);
    segment.initialize(file, level, start,
                       packed_size == ~std::uint64_t(0) ? written.stored.size() : packed_size,
                       data_size);
    if (!written.flush_positions.empty())
      segment.set_flush_positions(written.flush_positions, written.block);
  }

  Bytes read(std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(segment.read(out.data(), n), n);
    return out;
  }
};

Bytes slice(const Bytes& data, std::size_t from, std::size_t n) {
  return Bytes(data.begin() + from, data.begin() + from + n);
}

// Image samples, random bytes and zeros, ending in a partial block for both block sizes.
const Bytes& test_data() {
  static const Bytes data = mixed_bytes(5 * 65536 + 777, 7);
  return data;
}

const std::vector<std::size_t> misaligned{1, 4095, 70001, 3, 65536, 12345};

TEST(ZippedSegment, LevelZeroStoresTheBytesAsTheyAre) {
  const Bytes data = random_bytes(1000, 1);
  for (int level : {0, -3}) {
    const Written w = write_segment(data, level, 0, 1, {7, 300});
    EXPECT_EQ(w.stored, data);
    EXPECT_TRUE(w.flush_positions.empty());
    Reader r(w, level, data.size(), 1);
    r.segment.seek(700);
    EXPECT_EQ(r.read(300), slice(data, 700, 300));
    r.segment.seek(10);
    EXPECT_EQ(r.read(5), slice(data, 10, 5));
    EXPECT_EQ(error_of([&] { r.read(986); }), "Trying to read beyond segment boundary.");
  }
}

TEST(ZippedSegment, WithoutBlocksTheSegmentIsOneZlibStream) {
  const Bytes data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const Written w = write_segment(data, 6, 0, 4);  // one stream, whatever the job count
  EXPECT_TRUE(w.flush_positions.empty());
  EXPECT_EQ(zlib_decompress(w.stored, data.size()), data);
  EXPECT_EQ(w.stored[0], 0x78);
  EXPECT_EQ((w.stored[0] * 256 + w.stored[1]) % 31, 0);
  EXPECT_EQ(big_endian_u32(w.stored, w.stored.size() - 4), adler32(1, data.data(), data.size()));

  Reader r(w, 6, data.size(), 1);
  EXPECT_EQ(r.read(10), data);  // the wrapped stream checks the Adler-32 itself
  Reader middle(w, 6, data.size(), 1);
  middle.segment.seek(6);
  EXPECT_EQ(middle.read(4), slice(data, 6, 4));
  middle.segment.seek(2);  // back: decompression starts again at 0
  EXPECT_EQ(middle.read(3), slice(data, 2, 3));
}

TEST(ZippedSegment, SmallBlocksEndInFullFlushes) {
  const Bytes data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const Written whole = write_segment(data, 6, 4, 1);
  ASSERT_EQ(whole.flush_positions.size(), 2u);
  EXPECT_EQ(whole.block, 4u);
  // Block 1 decodes with a fresh raw inflater from the first flush position and ends
  // exactly at the second.
  const RawBlock block1 =
      raw_inflate(whole.stored, whole.flush_positions[0], whole.flush_positions[1], 100);
  EXPECT_EQ(block1.data, slice(data, 4, 4));
  EXPECT_EQ(block1.unused_input, 0u);
  EXPECT_EQ(zlib_decompress(whole.stored, 10), data);

  // Pieces of 3 + 7 (cut 3, 1, 4, 2) store the same bytes.
  const Written pieces = write_segment(data, 6, 4, 1, {3, 7});
  EXPECT_EQ(pieces.stored, whole.stored);
  EXPECT_EQ(pieces.flush_positions, whole.flush_positions);

  // A segment that ends on a boundary has a flush position for its last block too.
  const Bytes eight = slice(data, 0, 8);
  const Written exact = write_segment(eight, 6, 4, 1);
  ASSERT_EQ(exact.flush_positions.size(), 2u);
  // After the last flush only the final empty block and the checksum follow.
  EXPECT_EQ(exact.stored.size() - exact.flush_positions[1], 2u + 4u);
  EXPECT_EQ(zlib_decompress(exact.stored, 8), eight);
}

// The stored bytes do not depend on the job count nor on how the writes were cut, and
// every block decodes on its own.
TEST(ZippedSegment, EveryJobCountStoresTheSameDecodableBytes) {
  const Bytes& data = test_data();
  for (int level : {1, 6}) {
    for (std::uint64_t block : {4096u, 65536u}) {
      SCOPED_TRACE(::testing::Message() << "level " << level << ", block " << block);
      const Written reference = write_segment(data, level, block, 1);
      const Positions& f = reference.flush_positions;
      ASSERT_EQ(f.size(), data.size() / block);
      EXPECT_EQ(zlib_decompress(reference.stored, data.size()), data);
      EXPECT_EQ(big_endian_u32(reference.stored, reference.stored.size() - 4),
                adler32_z(1, data.data(), data.size()));
      for (std::size_t k = 1; k < f.size(); ++k) {
        const RawBlock b = raw_inflate(reference.stored, f[k - 1], f[k], block);
        ASSERT_EQ(b.data, slice(data, k * block, block)) << "block " << k;
        ASSERT_EQ(b.unused_input, 0u) << "block " << k;
      }
      for (std::uint64_t jobs : {1u, 2u, 4u, 8u}) {
        for (const auto& sizes : {std::vector<std::size_t>{}, misaligned}) {
          const Written w = write_segment(data, level, block, jobs, sizes);
          EXPECT_EQ(w.stored, reference.stored) << jobs << " jobs, " << sizes.size() << " sizes";
          EXPECT_EQ(w.flush_positions, reference.flush_positions);
        }
      }
    }
  }
}

TEST(ZippedSegment, PythonDecompressesTheSegment) {
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3 with zlib";
  const Bytes& data = test_data();
  const Written w = write_segment(data, 6, 4096, 4, misaligned);
  TempDir dir;
  std::ofstream(dir / "segment", std::ios::binary)
      .write(reinterpret_cast<const char*>(w.stored.data()), static_cast<std::streamsize>(w.stored.size()));
  const std::string command =
      "python3 -c 'import sys, zlib; d = zlib.decompress(open(sys.argv[1], \"rb\").read()); "
      "print(len(d), zlib.crc32(d))' " +
      (dir / "segment").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_EQ(std::string(line), std::to_string(data.size()) + " " +
                                   std::to_string(crc32(0, data.data(), data.size())) + "\n");
}

TEST(ZippedSegment, ReadsAndSeeksGiveTheBytesForEveryJobCount) {
  const Bytes& data = test_data();
  // Written by one stream: the blocks of random bytes are stored larger than a block.
  const Written w = write_segment(data, 6, 4096, 1);
  const std::size_t n = data.size();
  struct Step {
    std::size_t seek, length;  // seek == n: no seek
  };
  const Step steps[] = {
      {n, 10000},          // from the start, through block 0 and on
      {n, 4096 * 3},       // on from inside a block
      {4096 * 7, 4096},    // a whole block from its flush point
      {30000, 100},        // forward inside the next blocks
      {30200, 5000},       // forward inside the current block
      {100, 9000},         // back into block 0 after later blocks
      {4096 * 70 - 1, 4097 * 5},  // across random blocks
      {n - 700, 700},      // the tail to the last byte
      {5, 1},
  };
  for (std::uint64_t jobs : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    Reader whole(w, 6, n, jobs);
    Bytes out;
    for (std::size_t done = 0, i = 0; done < n; ++i) {
      const std::size_t piece = std::min(misaligned[i % misaligned.size()], n - done);
      const Bytes part = whole.read(piece);
      out.insert(out.end(), part.begin(), part.end());
      done += piece;
    }
    EXPECT_EQ(out, data);

    Reader r(w, 6, n, jobs);
    std::size_t position = 0;
    for (const Step& step : steps) {
      if (step.seek != n) {
        EXPECT_EQ(r.segment.seek(step.seek), static_cast<std::int64_t>(step.seek));
        position = step.seek;
      }
      ASSERT_EQ(r.read(step.length), slice(data, position, step.length)) << "at " << position;
      position += step.length;
      EXPECT_EQ(r.segment.tell(), position);
    }
    EXPECT_EQ(error_of([&] { r.segment.seek(n); }), "Invalid position in segment.");
    r.segment.seek(n - 10);
    EXPECT_EQ(error_of([&] { r.read(11); }), "Trying to read beyond segment boundary.");
  }
}

TEST(ZippedSegment, SeekInflatesLessThanOneBlock) {
  const Bytes data = image_bytes(4096 * 10 + 100, 3);
  const Written w = write_segment(data, 6, 4096, 1);
  ASSERT_EQ(w.flush_positions.size(), 10u);
  Reader r(w, 6, data.size(), 1);
  r.read(10);
  r.file.read_offsets.clear();
  r.segment.seek(20000);  // restarts at 16384 with a raw inflater
  ASSERT_FALSE(r.file.read_offsets.empty());
  EXPECT_EQ(r.file.read_offsets.front(), start + w.flush_positions[3]);
  EXPECT_EQ(r.read(100), slice(data, 20000, 100));

  const Written plain = write_segment(data, 6, 0, 1);
  Reader p(plain, 6, data.size(), 1);
  p.segment.seek(30000);
  p.file.read_offsets.clear();
  p.segment.seek(20000);  // without flush points: back to the segment start
  EXPECT_EQ(p.file.read_offsets.front(), start);
  EXPECT_EQ(p.read(100), slice(data, 20000, 100));
}

TEST(ZippedSegment, FlushPositionsAreChecked) {
  const Bytes& data = test_data();
  const Written w = write_segment(data, 6, 4096, 1);
  const Positions& f = w.flush_positions;
  const std::uint64_t packed = w.stored.size();
  struct Case {
    const char* what;
    Positions positions;
    std::uint64_t block;
    bool sound;
  };
  Positions swapped = f;
  std::swap(swapped[3], swapped[4]);
  Positions beyond = f;
  beyond.back() = packed + 1;
  Positions too_many = f;
  too_many.push_back(packed - 1);
  Positions merged = f;  // one stored block of six blocks' worth
  merged.erase(merged.begin() + 1, merged.begin() + 6);
  Positions short_tail(f.begin(), f.begin() + 45);  // the tail holds many random blocks
  const Case cases[] = {
      {"as written", f, 4096, true},
      {"none", {}, 4096, true},
      {"decreasing", swapped, 4096, false},
      {"past the stored bytes", beyond, 4096, false},
      {"more than blocks fit", too_many, 4096, false},
      {"block too large", merged, 4096, false},
      {"tail too large", short_tail, 4096, false},
      {"no block size", f, 0, false},
      {"block size beyond the data", {10}, data.size() + 1, false},
  };
  for (const Case& c : cases) {
    Reader r(Written{w.stored, {}, 0}, 6, data.size(), 4);
    EXPECT_EQ(error_of([&] { r.segment.set_flush_positions(c.positions, c.block); }),
              c.sound ? "<no error>" : "Invalid flush positions in segment.")
        << c.what;
  }
}

TEST(ZippedSegment, DamagedStoredBytes) {
  const Bytes& data = test_data();
  const Written w = write_segment(data, 6, 4096, 1);
  const Positions& f = w.flush_positions;

  // Cut short: the stored bytes run out before the data. (With flush positions the
  // last of them would lie outside the segment, which is refused at once.)
  const Written plain = write_segment(data, 6, 0, 1);
  Reader cut(plain, 6, data.size(), 1, plain.stored.size() - 100);
  EXPECT_EQ(error_of([&] { cut.read(data.size()); }), "Trying to read beyond segment boundary.");

  for (std::uint64_t jobs : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    // A block header that is no block: deflate rejects it.
    Written broken = w;
    std::fill_n(broken.stored.begin() + static_cast<std::ptrdiff_t>(f[3]), 8, 0xFF);
    Reader r(broken, 6, data.size(), jobs);
    EXPECT_EQ(error_of([&] { r.read(data.size()); }), "ZIP inflation failed: Z_DATA_ERROR.");
    Reader seeking(broken, 6, data.size(), jobs);
    EXPECT_EQ(error_of([&] {
                seeking.segment.seek(4096 * 4 + 10);
                seeking.read(10);
              }),
              "ZIP inflation failed: Z_DATA_ERROR.");
  }

  // A stored block with bytes left after its data: block 44 holds random bytes, and so
  // does block 45, whose stored-block header a decoder reads without writing anything;
  // the bytes after that header are further data, more than the block holds.
  Written shifted = w;
  shifted.flush_positions[44] += 10;
  Reader r(shifted, 6, data.size(), 4);
  EXPECT_EQ(error_of([&] { r.read(data.size()); }), "Inconsistency in segment.");
}

TEST(ZippedSegment, MissingChecksumIsOnlyWarnedAbout) {
  const Bytes data = image_bytes(5000, 4);
  const Written w = write_segment(data, 6, 0, 1);
  std::vector<std::string> warnings;
  VelkError::set_global_warning_callback(
      [&](const VelkError& record) { warnings.push_back(record.message); });
  Reader r(w, 6, data.size(), 1, w.stored.size() - 4);
  EXPECT_EQ(r.read(data.size()), data);
  VelkError::set_global_warning_callback(nullptr);
  EXPECT_EQ(warnings, std::vector<std::string>{"Inconsistency in segment."});
}

// The samples i % 37 - 3 of a float stack {16, 16}: at level 9 a segment of under 100 bytes.
Bytes float_ramp() {
  Bytes data(256 * sizeof(float));
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(i % 37 - 3);
    std::memcpy(data.data() + i * sizeof v, &v, sizeof v);
  }
  return data;
}

// A read that reaches the end of the data checks that the stream ends there with the
// Adler-32 of all bytes, and every block must inflate to exactly its own bytes: whatever
// single bit of the stored segment is flipped, the read fails or gives the bytes written.
TEST(ZippedSegment, EveryBitFlipFailsOrReadsTheBytesWritten) {
  const Bytes data = float_ramp();
  for (std::uint64_t block : {0u, 256u}) {
    const Written w = write_segment(data, 9, block, 1);
    for (std::uint64_t jobs : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "block " << block << ", " << jobs << " jobs");
      std::vector<std::size_t> silent;
      for (std::size_t bit = 0; bit < w.stored.size() * 8; ++bit) {
        Written flipped = w;
        flipped.stored[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        Reader r(flipped, 9, data.size(), jobs);
        Bytes out(data.size());
        if (error_of([&] { r.segment.read(out.data(), out.size()); }) == "<no error>" && out != data)
          silent.push_back(bit);
      }
      EXPECT_TRUE(silent.empty()) << silent.size() << " flips read other bytes, the first at bit "
                                  << silent.front();
    }
  }
}

// Blocks of another size than the stored ones inflate to more or fewer bytes than their
// place holds.
TEST(ZippedSegment, BlocksOfAnotherSizeAreInconsistent) {
  const Bytes& data = test_data();
  const Written w = write_segment(data, 6, 4096, 1);
  for (std::uint64_t block : {4095u, 4097u}) {
    for (std::uint64_t jobs : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "block " << block << ", " << jobs << " jobs");
      Reader r(Written{w.stored, w.flush_positions, block}, 6, data.size(), jobs);
      EXPECT_EQ(error_of([&] { r.read(data.size()); }), "Inconsistency in segment.");
    }
  }
}

// Runs jobs on the pool; job number `fail` throws, and every job after it finishes late,
// so that a caller who did not wait for all of them would see them unfinished.
struct FaultyThreading {
  int fail;
  std::atomic<int> launched{0};
  std::atomic<int> finished{0};

  ThreadingSupport support(std::uint64_t count) {
    ThreadingSupport pool = jobs_on_pool(count);
    ThreadingSupport faulty;
    faulty.count = count;
    faulty.launch = [this, pool](std::function<void()> job) {
      const int index = launched++;
      return pool.launch([this, index, job = std::move(job)] {
        struct Done {
          std::atomic<int>& finished;
          ~Done() { ++finished; }
        } done{finished};
        if (index == fail) throw std::runtime_error("injected fault");
        if (index > fail) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        job();
      });
    };
    return faulty;
  }
};

TEST(ZippedSegment, JobFaultSurfacesAfterEveryJobFinished) {
  const Bytes source = test_data();
  const Written w = write_segment(source, 6, 4096, 1);
  {
    FaultyThreading threading{2};
    MemoryFile file;
    file.threading = threading.support(4);
    ZippedSegment segment;
    segment.initialize(file, 6);
    segment.set_flush_block_size(4096);
    auto data = std::make_unique<Bytes>(source);
    EXPECT_EQ(error_of([&] { segment.write(data->data(), data->size()); }), "injected fault");
    EXPECT_GT(threading.launched.load(), 3);
    EXPECT_EQ(threading.finished.load(), threading.launched.load());
    data.reset();  // no job may still read it
  }
  {
    FaultyThreading threading{2};
    Reader r(w, 6, source.size(), 4);
    r.file.threading = threading.support(4);
    auto out = std::make_unique<Bytes>(source.size());
    EXPECT_EQ(error_of([&] { r.segment.read(out->data(), out->size()); }), "injected fault");
    EXPECT_EQ(threading.finished.load(), threading.launched.load());
    out.reset();  // no job may still write to it
  }
}

TEST(ZippedSegment, JobsNeedALaunchFunction) {
  const Bytes data = image_bytes(10000, 5);
  MemoryFile file;
  file.threading.count = 4;
  ZippedSegment segment;
  segment.initialize(file, 6);
  segment.set_flush_block_size(4096);
  EXPECT_THROW(segment.write(data.data(), data.size()), std::bad_function_call);

  // One job (the default) compresses on the calling thread and never launches.
  MemoryFile single;
  int launches = 0;
  single.threading.launch = [&](std::function<void()>) {
    ++launches;
    return std::future<void>();
  };
  ZippedSegment one;
  one.initialize(single, 6);
  one.set_flush_block_size(4096);
  one.write(data.data(), data.size());
  one.write_end();
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(zlib_decompress(single.bytes, data.size()), data);
}

TEST(ZippedSegment, FinishingTwiceAddsNothing) {
  const Bytes data = image_bytes(10000, 6);
  for (std::uint64_t jobs : {1u, 4u}) {
    MemoryFile file;
    file.threading = jobs_on_pool(jobs);
    ZippedSegment segment;
    segment.initialize(file, 6);
    segment.set_flush_block_size(4096);
    segment.write(data.data(), data.size());
    const std::uint64_t size = segment.write_end();
    EXPECT_EQ(segment.write_end(), size);
    EXPECT_EQ(file.bytes.size(), size);
  }
}

TEST(ZippedSegment, FileBoundary) {
  const Bytes data = random_bytes(3000, 8);
  for (int level : {0, 6}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const std::uint64_t stored = write_segment(data, level, 0, 1).stored.size();
    MemoryFile file;
    file.bytes = prefix;
    file.position = start;
    ZippedSegment segment;
    EXPECT_EQ(error_of([&] { segment.set_file_boundary(100); }),
              "Cannot set file boundary on uninitialized zipped segment.");
    segment.initialize(file, level);
    EXPECT_EQ(error_of([&] { segment.set_file_boundary(start); }),
              "Cannot set file boundary before current write position.");
    segment.set_file_boundary(start + stored - 1);
    EXPECT_EQ(error_of([&] {
                segment.write(data.data(), data.size());
                segment.write_end();
              }),
              "Trying to write beyond file segment boundary.");
    EXPECT_LE(file.bytes.size(), start + stored - 1);
  }
}

TEST(ZippedSegment, CallsOutOfOrder) {
  MemoryFile file;
  MemoryFile read_only;
  read_only.writable = false;
  MemoryFile closed;
  closed.readable = closed.writable = false;
  char c = 0;
  ZippedSegment segment;
  EXPECT_EQ(error_of([&] { segment.initialize(read_only, 6); }),
            "Cannot initialize: No write access to file.");
  EXPECT_EQ(error_of([&] { segment.initialize(closed, 6, 0, 10, 10); }),
            "Cannot initialize: No read access to file.");
  EXPECT_EQ(error_of([&] { segment.write(&c, 1); }),
            "Cannot write to zipped segment: Not in write mode.");
  EXPECT_EQ(error_of([&] { segment.set_flush_block_size(10); }),
            "Setting flush block size only possible in write mode.");

  segment.initialize(file, 6);
  EXPECT_EQ(error_of([&] { segment.read(&c, 1); }),
            "Cannot read from zipped segment: Not in read mode.");
  EXPECT_EQ(error_of([&] { segment.seek(0); }), "Cannot seek: Not in read mode.");
  EXPECT_EQ(error_of([&] { segment.set_flush_positions({}, 0); }),
            "Cannot set flush positions: Not in read mode.");
  EXPECT_EQ(error_of([&] { segment.set_flush_block_size(ZippedSegment::max_flush_block_size + 1); }),
            "Flush block size 1073741825 exceeds the largest of 1073741824 bytes.");
  segment.write(&c, 1);
  EXPECT_EQ(error_of([&] { segment.set_flush_block_size(10); }),
            "Setting flush block size not possible after writing has started.");

  ZippedSegment bad_level;
  bad_level.initialize(file, 10);
  EXPECT_EQ(error_of([&] { bad_level.write(&c, 1); }), "ZIP deflation failed: Z_STREAM_ERROR.");
}

// Two compressed stacks written interleaved into one file: each through its chunked
// segment, both with parallel jobs.
TEST(ZippedSegment, InterleavedCompressedSegmentsInOneFile) {
  using Velk::bf::ChunkedSegment;
  using Velk::bf::DiskFile;
  TempDir dir;
  const Bytes a_data = image_bytes(200000, 11);
  const Bytes b_data = mixed_bytes(150001, 12);
  struct Stored {
    std::uint64_t start, end, size;
    Positions flush;
    std::vector<ChunkedSegment::Chunk> chunks;
  } a, b;
  {
    DiskFile file(dir / "f", DiskFile::Write);
    file.set_threading_support(jobs_on_pool(4));
    ChunkedSegment a_chunks, b_chunks;
    ZippedSegment a_zip, b_zip;
    a.start = file.tell();
    a_chunks.initialize(file, true, true);
    a_zip.initialize(a_chunks, 6);
    a_zip.set_flush_block_size(8192);
    file.write("other header", 12);
    b.start = file.tell();
    b_chunks.initialize(file, true, true);
    b_zip.initialize(b_chunks, 1);
    b_zip.set_flush_block_size(4096);
    for (std::size_t i = 0; i * 30000 < 200000; ++i) {
      const std::size_t an = std::min<std::size_t>(30000, a_data.size() - i * 30000);
      a_zip.write(a_data.data() + i * 30000, an);
      if (i * 30000 < b_data.size())
        b_zip.write(b_data.data() + i * 30000, std::min<std::size_t>(30000, b_data.size() - i * 30000));
    }
    a.size = a_zip.write_end();
    a.flush = a_zip.flush_positions();
    a.chunks = a_chunks.chunk_positions();
    a.end = file.tell();
    file.write("footer", 6);
    b.size = b_zip.write_end();
    b.flush = b_zip.flush_positions();
    b.chunks = b_chunks.chunk_positions();
    b.end = file.tell();
    EXPECT_GT(a.chunks.size(), 3u);
    EXPECT_GT(b.chunks.size(), 3u);
  }
  DiskFile file(dir / "f", DiskFile::Read);
  file.set_threading_support(jobs_on_pool(4));
  for (const auto& [stored, data, block, level] :
       {std::tuple{&a, &a_data, 8192u, 6}, std::tuple{&b, &b_data, 4096u, 1}}) {
    ChunkedSegment chunks;
    chunks.initialize(file, stored->start, stored->chunks, stored->end - stored->start);
    EXPECT_EQ(chunks.to_chunk_position(stored->end) - stored->start, stored->size);
    ZippedSegment zip;
    zip.initialize(chunks, level, stored->start, stored->size, data->size());
    zip.set_flush_positions(stored->flush, block);
    Bytes out(data->size());
    zip.read(out.data(), out.size());
    EXPECT_EQ(out, *data);
    zip.seek(data->size() / 3);
    Bytes part(1000);
    zip.read(part.data(), part.size());
    EXPECT_EQ(part, slice(*data, data->size() / 3, 1000));
  }
}

// A layer below whose room ends at `room` bytes, as a disk's does: a write that passes it
// stores what fits and fails.
class Room_Below final : public Velk::bf::DiskFileAccess {
 public:
  MemoryFile file;
  std::uint64_t room = ~std::uint64_t(0);

  bool is_open_for_reading() const override { return true; }
  bool is_open_for_writing() const override { return true; }
  std::uint64_t tell() const override { return file.tell(); }
  std::int64_t seek(std::uint64_t p) override { return file.seek(p); }
  std::uint64_t read(void* buffer, std::uint64_t count) override { return file.read(buffer, count); }
  std::uint64_t write(const void* data, std::uint64_t count) override {
    if (file.position + count > room) {
      if (file.position < room) file.write(data, room - file.position);
      throw std::runtime_error("No space left on device");
    }
    return file.write(data, count);
  }
  std::int32_t flush_file_buffers() override { return 0; }
  const ThreadingSupport& threading_support() const override { return file.threading; }
};

// A write that fails where room ends leaves the segment as the call before it left it, in
// every job count and with or without blocks: finished there, the stored bytes are those of
// a segment of the acknowledged bytes alone (where they fit; else the finish fails too);
// with room again, the failed call made anew and the rest give the whole data.
TEST(ZippedSegment, AFailedWriteGoesBackToTheCallBefore) {
  const Bytes data = mixed_bytes(2 * 65536 + 777, 11);
  const std::vector<std::size_t> pieces{5000, 16384, 777, 30000};
  for (const std::uint64_t block : {0, 16384})
    for (const std::uint64_t jobs : {1, 2, 4}) {
      const auto whole = write_segment(data, 1, block, jobs, pieces).stored.size();
      for (std::uint64_t room = start; room <= start + whole + 16; room += whole / 15 + 1) {
        SCOPED_TRACE("block " + std::to_string(block) + ", " + std::to_string(jobs) + " jobs, room " +
                     std::to_string(room));
        for (const bool freed : {false, true}) {
          Room_Below below;
          below.file.bytes = prefix;
          below.file.position = start;
          below.file.threading = jobs_on_pool(jobs);
          below.room = room;
          ZippedSegment segment;
          segment.initialize(below, 1);
          segment.set_flush_block_size(block);
          std::size_t acknowledged = 0, i = 0;
          for (; acknowledged < data.size(); ++i) {
            const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - acknowledged);
            try {
              segment.write(data.data() + acknowledged, n);
            } catch (const std::runtime_error&) {
              break;
            }
            acknowledged += n;
          }
          EXPECT_EQ(segment.tell(), acknowledged);
          if (freed) {
            below.room = ~std::uint64_t(0);
            for (; acknowledged < data.size(); ++i) {
              const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - acknowledged);
              segment.write(data.data() + acknowledged, n);
              acknowledged += n;
            }
          }
          const Bytes expected = slice(data, 0, acknowledged);
          const Written clean = write_segment(expected, 1, block, jobs, pieces);
          std::string finished = "finished";
          try {
            segment.write_end();
          } catch (const std::runtime_error& e) {
            finished = e.what();
          }
          if (start + clean.stored.size() > room && !freed) {
            EXPECT_EQ(finished, "No space left on device");
            continue;
          }
          ASSERT_EQ(finished, "finished");
          const Bytes stored(below.file.bytes.begin() + start,
                             below.file.bytes.begin() + static_cast<std::ptrdiff_t>(start + clean.stored.size()));
          EXPECT_EQ(stored, clean.stored);
          EXPECT_EQ(segment.flush_positions(), clean.flush_positions);
          EXPECT_EQ(zlib_decompress(stored, expected.size()), expected);
        }
      }
    }
}

}  // namespace

#include "VelkIo/data/bf/chunked_segment.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/disk_file.hpp"
#include "VelkIo/data/bf/segment_support.hpp"
#include "support/error_text.hpp"

namespace {

using Velk::bf::ChunkedSegment;
using Velk::bf::DiskFile;
using Chunks = std::vector<ChunkedSegment::Chunk>;
using segment_test::TempDir;
using test_support::error_of;

using segment_test::contents;

std::string read_text(ChunkedSegment& segment, std::size_t n) {
  std::string text(n, '\0');
  segment.read(text.data(), n);
  return text;
}

class ChunkedSegmentTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "file";
};

TEST_F(ChunkedSegmentTest, InterleavedSegmentsReadBackClean) {
  Chunks stored_a, stored_b;
  {
    DiskFile file(path, DiskFile::Write);
    ChunkedSegment a, b;
    a.initialize(file, true, true);
    a.write("aaaa", 4);
    b.initialize(file, true, true);  // starts at 4
    b.write("bbb", 3);
    a.write("AA", 2);  // the file moved on: a new chunk at 7
    b.write("BB", 2);
    a.write("a", 1);
    EXPECT_EQ(a.tell(), 7u);
    EXPECT_EQ(b.tell(), 4u + 5u);
    stored_a = a.chunk_positions();
    stored_b = b.chunk_positions();
    EXPECT_EQ(stored_a, (Chunks{{4, 7}, {6, 11}}));
    EXPECT_EQ(stored_b, (Chunks{{3, 5}}));
    // The footer of a would follow at 12: the segment holds 7 bytes.
    EXPECT_EQ(a.to_chunk_position(12), 7u);
  }
  EXPECT_EQ(contents(path), "aaaabbbAABBa");

  DiskFile file(path, DiskFile::Read);
  ChunkedSegment a, b;
  a.initialize(file, 0, stored_a, 12);
  b.initialize(file, 4, stored_b, 8);
  EXPECT_EQ(read_text(a, 3), "aaa");
  EXPECT_EQ(read_text(b, 5), "bbbBB");
  EXPECT_EQ(read_text(a, 4), "aAAa");
  a.seek(1);
  EXPECT_EQ(read_text(a, 6), "aaaAAa");  // one read across both gaps
  a.seek(4);                             // exactly the start of a chunk
  EXPECT_EQ(read_text(a, 2), "AA");
  EXPECT_EQ(a.to_chunk_position(8), 5u);
  a.seek(20);  // past the data: placed in the last chunk
  EXPECT_EQ(file.tell(), 25u);
}

TEST_F(ChunkedSegmentTest, FirstDataAfterAnotherHeaderRepeatsTheStart) {
  Chunks stored;
  {
    DiskFile file(path, DiskFile::Write);
    file.write("HA", 2);
    ChunkedSegment a;
    a.initialize(file, true, true);  // starts at 2
    file.write("HB", 2);             // the header of another stack
    a.write("aaa", 3);
    stored = a.chunk_positions();
    EXPECT_EQ(stored, (Chunks{{0, 2}}));
    EXPECT_EQ(a.to_chunk_position(7), 5u);
  }
  DiskFile file(path, DiskFile::Read);
  ChunkedSegment a;
  a.initialize(file, 2, stored, 5);
  EXPECT_EQ(read_text(a, 3), "aaa");
  a.seek(3);
  EXPECT_EQ(read_text(a, 2), "aa");
  a.seek(2);
  EXPECT_EQ(read_text(a, 1), "a");
  EXPECT_EQ(a.get_aligned_compressed_chunk_ranges(stored, 2, 3, {0, 3}), (Chunks{{4, 7}}));
}

TEST_F(ChunkedSegmentTest, MovedFilePointer) {
  DiskFile file(path, DiskFile::Write);
  ChunkedSegment fixed;
  fixed.initialize(file, false, false);
  fixed.write("a", 1);
  EXPECT_EQ(contents(path), "a");  // flushed by the write
  file.write("x", 1);
  EXPECT_EQ(error_of([&] { fixed.write("b", 1); }),
            "File pointer has moved but chunk-wise writing not allowed.");
  EXPECT_EQ(file.tell(), 2u);  // nothing written
  EXPECT_EQ(fixed.write("b", 0), 0u);  // an empty write looks at nothing
  EXPECT_TRUE(fixed.chunk_positions().empty());

  ChunkedSegment chunked;
  chunked.initialize(file, true, true);
  chunked.write("ccc", 3);
  file.seek(3);
  EXPECT_EQ(error_of([&] { chunked.write("d", 1); }), "File pointer moved backwards.");
  file.seek(DiskFile::end_position);
  file.write("x", 1);
  chunked.write("", 0);
  EXPECT_TRUE(chunked.chunk_positions().empty());
}

// A file that takes the first `taken` bytes of its next write and then refuses the rest,
// once: as stdio takes what fits in its buffer before the system refuses to write it.
class FailingFile final : public Velk::bf::DiskFileAccess {
 public:
  segment_test::MemoryFile memory;
  std::optional<std::uint64_t> taken;

  bool is_open_for_reading() const override { return memory.is_open_for_reading(); }
  bool is_open_for_writing() const override { return memory.is_open_for_writing(); }
  std::uint64_t tell() const override { return memory.tell(); }
  std::int64_t seek(std::uint64_t position) override { return memory.seek(position); }
  std::uint64_t read(void* buffer, std::uint64_t count) override { return memory.read(buffer, count); }
  std::uint64_t write(const void* data, std::uint64_t count) override {
    if (!taken) return memory.write(data, count);
    memory.write(data, std::min(*std::exchange(taken, std::nullopt), count));
    throw std::runtime_error("No space left on device");
  }
  std::int32_t flush_file_buffers() override { return 0; }
  const Velk::bf::ThreadingSupport& threading_support() const override { return memory.threading_support(); }
  std::string text() const { return std::string(memory.bytes.begin(), memory.bytes.end()); }
};

// What a failed write left in the file is not the segment's: the file is put back where
// the segment stands, and the next write (a truncation's zeros, say) follows the last
// whole one, in the same piece, whether the segment may be written in chunks or not.
TEST_F(ChunkedSegmentTest, AFailedWriteLeavesTheFileWhereTheSegmentStands) {
  for (const bool chunk_wise : {false, true}) {
    SCOPED_TRACE(chunk_wise);
    FailingFile file;
    ChunkedSegment segment;
    segment.initialize(file, chunk_wise, false);
    segment.write("aaaa", 4);
    file.taken = 2;
    EXPECT_EQ(error_of([&] { segment.write("bbbb", 4); }), "No space left on device");
    EXPECT_EQ(file.tell(), 4u);
    EXPECT_EQ(segment.tell(), 4u);
    segment.write("cccc", 4);
    EXPECT_EQ(file.text(), "aaaacccc");
    EXPECT_EQ(segment.chunk_positions(), Chunks{});
  }
}

TEST_F(ChunkedSegmentTest, SeekingWhileWriting) {
  DiskFile file(path, DiskFile::Write);
  ChunkedSegment a;
  a.initialize(file, true, true);
  a.write("0123", 4);
  file.write("x", 1);
  a.write("45", 2);
  EXPECT_EQ(a.chunk_positions(), (Chunks{{4, 5}}));
  EXPECT_EQ(a.seek(6), 6);
  EXPECT_EQ(error_of([&] { a.seek(7); }), "Cannot seek beyond current position in write mode.");
  EXPECT_EQ(a.seek(2), 2);  // back into the first chunk: the later one is forgotten
  EXPECT_TRUE(a.chunk_positions().empty());
  EXPECT_EQ(file.tell(), 2u);
  a.write("zz", 2);  // overwrites in place, no new chunk
  EXPECT_TRUE(a.chunk_positions().empty());
  file.flush_file_buffers();
  EXPECT_EQ(contents(path), "01zzx45");
}

TEST_F(ChunkedSegmentTest, ReadingAModifiableFileKeepsItsChunks) {
  { std::ofstream(path, std::ios::binary) << "aaXbbYc"; }
  DiskFile file(path, DiskFile::Modify);
  ChunkedSegment a;
  a.initialize(file, 0, {{2, 3}, {4, 6}}, 7);
  EXPECT_TRUE(a.is_open_for_reading());
  EXPECT_FALSE(a.is_open_for_writing());
  EXPECT_EQ(read_text(a, 5), "aabbc");
  a.seek(1);
  EXPECT_EQ(read_text(a, 4), "abbc");
  EXPECT_EQ(a.chunk_positions(), (Chunks{{2, 3}, {4, 6}}));
}

TEST_F(ChunkedSegmentTest, OnePieceMapsLinearly) {
  { std::ofstream(path, std::ios::binary) << "headdata"; }
  DiskFile file(path, DiskFile::Read);
  ChunkedSegment a;
  a.initialize(file, 4, {}, 4);
  a.seek(6);
  EXPECT_EQ(read_text(a, 2), "ta");
  EXPECT_EQ(a.to_chunk_position(8), 8u);
  EXPECT_EQ(a.to_chunk_position(100), 100u);  // no upper bound
  EXPECT_EQ(error_of([&] { a.to_chunk_position(3); }), "File position not inside chunk.");
  EXPECT_EQ(error_of([&] { a.seek(3); }), "Position out of range in chunked segment.");
  EXPECT_TRUE(a.chunk_positions().empty());
}

TEST_F(ChunkedSegmentTest, InitialisationNeedsAccess) {
  { std::ofstream(path, std::ios::binary) << "x"; }
  DiskFile reading(path, DiskFile::Read);
  DiskFile closed;
  ChunkedSegment a;
  EXPECT_FALSE(a.is_open_for_reading());
  EXPECT_FALSE(a.is_open_for_writing());
  EXPECT_EQ(error_of([&] { a.initialize(reading, true, true); }),
            "Cannot initialize: No write access to file.");
  EXPECT_EQ(error_of([&] { a.initialize(closed, 0, {}, 0); }),
            "Cannot initialize: No read access to file.");
  char c;
  EXPECT_EQ(error_of([&] { a.read(&c, 1); }), "File not open.");
}

TEST_F(ChunkedSegmentTest, StoredChunkListsAreChecked) {
  { std::ofstream(path, std::ios::binary) << std::string(200, 'x'); }
  DiskFile file(path, DiskFile::Read);
  struct Case {
    Chunks stored;
    bool sound;
  };
  const Case cases[] = {
      {{}, true},
      {{{0, 5}}, true},  // the start repeated: data after another stack's header
      {{{4, 7}, {6, 11}}, true},
      {{{4, 100}}, true},           // a chunk may start at the very end
      {{{0, 0}, {0, 3}}, false},    // offset 0 only as the first entry
      {{{5, 7}, {3, 9}}, false},    // offsets go back
      {{{4, 3}}, false},            // a chunk before its own segment bytes
      {{{4, 8}, {6, 9}}, false},    // the second chunk overlaps the first
      {{{4, 101}}, false},          // outside the segment
  };
  for (const auto& c : cases) {
    ChunkedSegment a;
    const std::string error = error_of([&] { a.initialize(file, 10, c.stored, 100); });
    EXPECT_EQ(error, c.sound ? "<no error>" : "Invalid chunk list in segment.")
        << ::testing::PrintToString(c.stored);
  }
}

TEST_F(ChunkedSegmentTest, RangesOfStoredBytes) {
  const Chunks stored{{4, 7}, {6, 11}};  // chunks of 4, 2 and 3 bytes in 9
  struct Case {
    std::uint64_t first, last;
    Chunks ranges;
  };
  const Case cases[] = {
      {0, 4, {{100, 104}}},              {1, 3, {{101, 103}}},
      {2, 6, {{102, 104}, {107, 109}}},  {4, 6, {{107, 109}}},
      {5, 9, {{108, 109}, {111, 114}}},  {0, 9, {{100, 104}, {107, 109}, {111, 114}}},
      {3, 3, {}},
  };
  const ChunkedSegment unused;
  for (const auto& c : cases)
    EXPECT_EQ(unused.get_aligned_compressed_chunk_ranges(stored, 100, 9, {c.first, c.last}),
              c.ranges)
        << c.first << ".." << c.last;
  EXPECT_EQ(error_of([&] { unused.get_aligned_compressed_chunk_ranges(stored, 100, 9, {5, 10}); }),
            "Unexpectedly missing chunk");
  EXPECT_EQ(unused.get_aligned_compressed_chunk_ranges({}, 100, 9, {5, 5}), (Chunks{{105, 105}}));
  EXPECT_EQ(error_of([&] {
              unused.get_aligned_compressed_chunk_ranges({{6, 11}, {4, 7}}, 100, 9, {0, 9});
            }),
            "Invalid chunk list in segment.");
}

}  // namespace

// Reading file-backed stacks: positions, exhaustion, the zero tail, complex splitting,
// compressed and chunk-wise segments, parallel jobs and aligned compressed ranges.
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/asio_threading.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using Velk::bf::WriteMode;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

TEST(VbfStackRead, PositionsAndExhaustion) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = file->add_stack(32, {12}, false);
  const auto values = iota<std::int32_t>(12);
  // Even a read of no samples into no buffer is refused before the first write, so the state of
  // the stack is checked first.
  EXPECT_EQ(message_of([&] {
              std::size_t p = 0;
              stack->read(32, nullptr, nullptr, 0, p);
            }),
            "Stack not committed to disk. Cannot read.");
  stack->write(32, values.data(), nullptr, 12);

  std::vector<std::int32_t> out(5);
  std::size_t position = 0;
  // Twelve samples in calls of five give 5, 5 and 2. The position advances to 5 and 10, but the
  // short last call sets it to `exhausted` and not to 12, so a loop can stop on that value.
  EXPECT_EQ(stack->read(32, out.data(), nullptr, 5, position), 5u);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(stack->read(32, out.data(), nullptr, 5, position), 5u);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(out, (std::vector<std::int32_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(stack->read(32, out.data(), nullptr, 5, position), 2u);
  EXPECT_EQ(position, Velk::bf::exhausted);
  // Passing the exhausted position back is an error and not another empty read, so callers must
  // test it between calls.
  EXPECT_EQ(message_of([&] { stack->read(32, out.data(), nullptr, 5, position); }),
            "Invalid position (-1) passed. Possible reason: Last read call exhausted data.");

  // Going on where the last read of the stack ended.
  position = 3;
  stack->read(32, out.data(), nullptr, 2, position);
  position = Velk::bf::continue_reading;
  // The read before started at 3 and took two samples, so this one goes on at 5. Its first value
  // is 6 because iota counts from 1, and the position comes back as a real offset, 7.
  EXPECT_EQ(stack->read(32, out.data(), nullptr, 2, position), 2u);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(out[0], 6);

  // The end itself is a valid position: 12 reads nothing and becomes `exhausted`. One further, 13,
  // throws and leaves the caller's position as it was.
  position = 12;
  EXPECT_EQ(stack->read(32, out.data(), nullptr, 5, position), 0u);
  EXPECT_EQ(position, Velk::bf::exhausted);
  position = 13;
  EXPECT_EQ(message_of([&] { stack->read(32, out.data(), nullptr, 1, position); }),
            "Invalid position (13) passed: the stack holds 12 samples.");
  EXPECT_EQ(position, 13u);

  // Converted on the way, in pieces of the chunk size.
  file->set_chunk_size(16);
  std::vector<double> doubles(12);
  EXPECT_EQ(stack->read(128, doubles.data(), nullptr), 12u);
  EXPECT_EQ(doubles, iota<double>(12));
}

TEST(VbfStackRead, ComplexStacksSplit) {
  TempDir dir;
  auto file = new_file(dir / "f");
  // The type 0x40000040 is the float type 64 with the bit 0x40000000 set for complex samples.
  auto stack = file->add_stack(0x40000040, {2}, false);
  const std::vector<std::complex<float>> values = {{1, 2}, {3, 4}};
  stack->write(0x40000040, values.data(), nullptr, 2);
  std::vector<double> re(2), im(2);
  // Splitting and conversion happen in one read: each interleaved (re, im) pair of floats is taken
  // apart into two double buffers, so {1, 2}, {3, 4} gives 1, 3 and 2, 4.
  stack->read(128, re.data(), im.data());
  EXPECT_EQ(re, (std::vector<double>{1, 3}));
  EXPECT_EQ(im, (std::vector<double>{2, 4}));
  // An imaginary buffer makes sense only for a complex stack read as a real type. The three
  // refusals cover a complex buffer type, a real stack, and a complex stack read as real without
  // that buffer, which would lose the imaginary parts.
  EXPECT_EQ(message_of([&] { stack->read(0x40000040, re.data(), im.data()); }),
            "Imaginary buffer passed but buffer type is already complex.");
  auto real = file->add_stack(64, {1}, false);
  const float one = 1;
  real->write(64, &one, nullptr, 1);
  EXPECT_EQ(message_of([&] { real->read(64, re.data(), im.data()); }),
            "Imaginary buffer passed but stack is not complex.");
  EXPECT_EQ(message_of([&] { stack->read(64, re.data(), nullptr); }),
            "Invalid on-the-fly conversion from 'cplx_single' to 'single'.");
}

TEST(VbfStackRead, SamplesNeverStoredReadAsZeros) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = file->add_stack(4, {12}, WriteModeFlags::sparse_fill, false);
  const auto values = iota<std::uint16_t>(6);
  stack->write(4, values.data(), nullptr, 6);
  stack->truncate();
  // The buffer starts at 99 so that the zeros must come from the read. From position 4 there are
  // two stored samples, 5 and 6, then six past the stored data; all eight count as read.
  std::vector<std::uint16_t> out(8, 99);
  std::size_t position = 4;
  EXPECT_EQ(stack->read(4, out.data(), nullptr, 8, position), 8u);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{5, 6, 0, 0, 0, 0, 0, 0}));
}

TEST(VbfStackRead, CompressedStacksInEveryJobCount) {
  TempDir dir;
  const std::size_t n = 256 * 256 * 8;
  // The image is made in bytes, two for each 16-bit sample, so sample offsets are doubled when
  // they index it.
  const auto image = segment_test::image_bytes(2 * n, 7);
  for (std::uint64_t jobs : {1, 2, 4}) {
    const auto path = dir / ("jobs" + std::to_string(jobs));
    {
      auto file = new_file(path);
      file->set_threading_support(Velk::bf::asio_threading(segment_test::shared_pool(), jobs));
      file->compression_type = 1;
      auto stack = file->add_stack(4, {256, 256, 8}, false);
      // In uneven calls, some ending inside a flush block.
      std::size_t done = 0;
      for (std::size_t piece : {1000, 70000, 300000}) {
        stack->write(4, image.data() + 2 * done, nullptr, piece);
        done += piece;
      }
      // The three pieces add up to 371000 of the 524288 samples; this call writes the other 153288
      // and completes the stack.
      stack->write(4, image.data() + 2 * done, nullptr, n - done);
      file->close();
    }
    auto file = read_file(path);
    // Threading support belongs to the open file object and has to be set again after reopening,
    // or the read would not use the job count under test.
    file->set_threading_support(Velk::bf::asio_threading(segment_test::shared_pool(), jobs));
    auto stack = file->get_stack(0);
    std::vector<unsigned char> out(2 * n);
    stack->read(4, out.data(), nullptr);
    EXPECT_EQ(out, image) << jobs;
    std::vector<std::uint16_t> middle(5000);
    // A read from the middle has to find its place in the compressed data: sample 300000 is byte
    // 600000 of the image, and 5000 samples are 10000 bytes.
    std::size_t position = 300000;
    stack->read(4, middle.data(), nullptr, 5000, position);
    EXPECT_EQ(std::memcmp(middle.data(), image.data() + 600000, 10000), 0) << jobs;
    // Matching samples alone would not show that anything was compressed; a file smaller than the
    // 1048576 raw bytes does.
    EXPECT_LT(std::filesystem::file_size(path), 2 * n) << jobs;
  }
}

TEST(VbfStackRead, SeveralJobsWithoutLaunchAreRefusedBeforeWriting) {
  TempDir dir;
  auto file = new_file(dir / "f");
  // Four jobs with an empty launch function: there is work to share out, but no way to start it.
  file->set_threading_support(Velk::bf::ThreadingSupport{4, {}});
  file->compression_type = 1;
  auto stack = file->add_stack(4, {256, 256}, false);
  const std::vector<std::uint16_t> values(256 * 256, 3);
  EXPECT_EQ(message_of([&] { stack->write(4, values.data(), nullptr, values.size()); }),
            "Cannot compress in 4 parallel jobs: the file's threading support has no launch function.");
  // The status is still 1, as the refused call stored nothing, so the same stack can take the
  // write below. The file keeps its four jobs for that write; only compression is switched off.
  EXPECT_EQ(stack->io_status(), 1);
  // Without compression, or with one job, nothing needs launching.
  stack->set_compression(0, 1);
  stack->write(4, values.data(), nullptr, values.size());
  EXPECT_EQ(samples<std::uint16_t>(*stack, 4), values);
}

TEST(VbfStackRead, ChunkWiseStacksInterleaved) {
  TempDir dir;
  const auto path = dir / "f";
  const auto values = iota<std::uint32_t>(4000);
  {
    auto file = new_file(path);
    file->write_mode = WriteModeFlags::chunk_wise;
    file->compression_type = 1;
    // The order of add_stack() calls sets the indices used after reopening: c is 0, a is 1 and b
    // is 2.
    auto c = file->add_stack(16, {4000}, WriteModeFlags::chunk_wise | WriteModeFlags::sparse_fill, false);
    auto a = file->add_stack(16, {4000}, false);
    auto b = file->add_stack(16, {1000, 0}, false);
    // Each turn puts a chunk of a in front of a chunk of b, so neither is contiguous. After four
    // turns a has all its 4000 samples and is complete, while b has grown to four indices of 1000
    // and is ended by close().
    for (int i = 0; i < 4; ++i) {
      a->write(16, values.data() + 1000 * i, nullptr, 1000);
      b->write(16, values.data() + 1000 * i, nullptr, 1000);
    }
    EXPECT_EQ(a->io_status(), 0);
    // c started before the others wrote, stored nothing and ends now.
    c->truncate();
    file->close();
  }
  auto file = read_file(path);
  EXPECT_EQ(samples<std::uint32_t>(*file->get_stack(1), 16), values);
  EXPECT_EQ(file->get_stack(2)->shape(), (std::vector<std::size_t>{1000, 4}));
  EXPECT_EQ(samples<std::uint32_t>(*file->get_stack(2), 16), values);
  // Its one stored zero sample keeps the others' bytes out of it.
  EXPECT_EQ(file->get_stack(0)->samples_written(), 1u);
  // Only one sample of c is stored; the other 3999 are filled in as zeros by the read.
  EXPECT_EQ(samples<std::uint32_t>(*file->get_stack(0), 16), std::vector<std::uint32_t>(4000, 0));
}

TEST(VbfStackRead, ChunkWiseStacksWithoutSamples) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    file->write_mode = WriteModeFlags::chunk_wise;
    auto growing = file->add_stack(1, {3, 0}, false);
    auto empty = file->add_stack(1, {3, 0}, false);
    const auto values = iota<std::uint8_t>(6);
    growing->write(1, values.data(), nullptr, 6);
    // Ending a growing stack before its first write leaves the open axis at 0, so it has 3 * 0 = 0
    // elements. Meanwhile the six samples of the other stack make two indices of three.
    empty->write_end(1);
    file->close();
  }
  auto file = read_file(dir / "f");
  EXPECT_EQ(samples<std::uint8_t>(*file->get_stack(0), 1), iota<std::uint8_t>(6));
  EXPECT_EQ(file->get_stack(1)->number_of_elements(), 0u);
}

TEST(VbfStackRead, AlignedCompressedRanges) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = file->add_stack(4, {512, 512}, false);
  stack->set_compression(1, 1);
  stack->set_flush_block_size(65536);
  const auto image = segment_test::image_bytes(512 * 512 * 2, 3);
  stack->write(4, image.data(), nullptr, 512 * 512);
  // The record can be read while the file is still open, because the last sample completed the
  // stack.
  const Bytes bytes = file_bytes(dir / "f");
  const std::uint64_t header = get<std::uint64_t>(bytes, 14);
  // No name was set, so the data follows the 368 fixed header bytes directly; with one, its length
  // would have to be added as in the footer tests.
  const std::uint64_t start = header + 368;
  const std::uint64_t size = get<std::uint64_t>(bytes, header + 352);
  const std::uint64_t footer = start + size;
  // Two empty axis labels take only their 4-byte lengths, which is the 8 added here. Position k is
  // the end of block k, counted from the start of the data. The 524288 raw bytes make 8 blocks of
  // 65536.
  const auto flush = [&](std::size_t k) { return get<std::uint64_t>(bytes, footer + 1528 + 8 + 8 * k); };
  ASSERT_EQ(get<std::uint64_t>(bytes, footer + 1408), 8u);
  // After the two axis labels come the flush positions.
  const auto first = stack->get_aligned_compressed_chunk_ranges({0, 65536});
  ASSERT_EQ(first.size(), 1u);
  // Ranges go in as raw bytes and come out as file offsets. The first block starts 2 bytes into
  // the data, after the zlib header, so that the range holds deflate data only.
  EXPECT_EQ(first[0], (std::pair<std::size_t, std::size_t>{start + 2, start + flush(0)}));
  const auto middle = stack->get_aligned_compressed_chunk_ranges({65536, 3 * 65536});
  // Blocks 1 and 2 lie next to each other and come back as one range, from the end of block 0 to
  // the end of block 2.
  EXPECT_EQ(middle, (std::vector<std::pair<std::size_t, std::size_t>>{{start + flush(0), start + flush(2)}}));
  // In order: an empty range, one that ends before it starts, a start off the block grid, and an
  // end at block 9 when only 8 were written.
  for (const auto& range : {std::pair<std::size_t, std::size_t>{0, 0}, {65536, 0}, {1, 65536}, {0, 9 * 65536}})
    EXPECT_EQ(message_of([&] { stack->get_aligned_compressed_chunk_ranges(range); }),
              "Requested range is not flush point aligned, empty or has not yet been written");
  auto plain = file->add_stack(4, {4}, false);
  plain->set_flush_block_size(0);
  plain->truncate();
  EXPECT_EQ(message_of([&] { plain->get_aligned_compressed_chunk_ranges({0, 8}); }), "No flush blocks available");
}

// A stack whose stored flush positions are wrong fails every read with that error, not only
// the first: the next would go on with the damaged segment and give what it decodes.
TEST(VbfStackRead, DamagedFlushPositionsFailEveryRead) {
  TempDir dir;
  const auto path = dir / "f";
  const auto image = segment_test::image_bytes(2 * 16384, 5);
  {
    auto file = new_file(path);
    auto stack = file->add_stack(4, {128, 128}, false);
    stack->set_compression(1, 1);
    stack->set_flush_block_size(1024);
    stack->write(4, image.data(), nullptr, 16384);
    file->close();
  }
  Bytes bytes = file_bytes(path);
  const Record record(path);
  // The 16384 samples are 32768 bytes, which makes 32 blocks of 1024. Checking the number first
  // makes sure that the offset below points into the list of flush positions.
  ASSERT_EQ(record.foot<std::uint64_t>(1408), 32u);
  // After the two axis labels come the flush positions: the 11th is made the 10th.
  const std::size_t positions = record.footer + 1528 + 8;
  set(bytes, positions + 8 * 10, get<std::uint64_t>(bytes, positions + 8 * 9));
  put_file(path, bytes);
  for (const std::uint64_t jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    // Opening the file succeeds in spite of the damage; the positions are checked when samples are
    // read.
    auto file = read_file(path);
    file->set_threading_support(Velk::bf::asio_threading(segment_test::shared_pool(), jobs));
    auto stack = file->get_stack(0);
    std::vector<std::uint16_t> out(16384);
    // The same stack object is used for all attempts, since a new one would hide an error reported
    // only once. The second read takes bytes 10000 to 10019, inside block 9 (9216 to 10239) and so
    // before block 10, which the edit left without input, and it has to fail all the same.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(message_of([&] { stack->read(4, out.data(), nullptr); }), "Invalid flush positions in segment.");
      std::size_t position = 5000;
      EXPECT_EQ(message_of([&] { stack->read(4, out.data(), nullptr, 10, position); }),
                "Invalid flush positions in segment.");
    }
  }
}

}  // namespace

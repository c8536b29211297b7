// Legacy raw ".dbl" images: the header bytes, every read code, refusals of files that do
// not hold what their header promises, and the one-stack file a container file object
// opens them as.
#include "VelkIo/data/bf/raw_image.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using segment_test::TempDir;

using Sizes = std::vector<std::uint32_t>;

void* code(int value) { return reinterpret_cast<void*>(std::intptr_t(value)); }

int write_dbl(const std::filesystem::path& path, Sizes sizes, const void* samples, int mode,
              std::vector<float> lengths = {1.5f, 2.5f, 3.5f, 4.5f}) {
  return velk_dbl_write(path.c_str(), sizes.data(), lengths.data(), samples, mode);
}

TEST(RawImage, HeaderBytesAndStoredSamples) {
  TempDir dir;
  const auto wide = iota<double>(60, 0.25);
  ASSERT_EQ(write_dbl(dir / "a.dbl", {3, 4, 5, 1}, wide.data(), 0), 1);
  Bytes bytes = file_bytes(dir / "a.dbl");
  ASSERT_EQ(bytes.size(), 128u + 60 * 8);
  // Sizes big-endian in the axis order 2, 1, 0, 3; lengths little-endian in the same.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{0, 5, 0, 4, 0, 3, 0, 1}));
  EXPECT_EQ(get<float>(bytes, 8), 3.5f);
  EXPECT_EQ(get<float>(bytes, 12), 2.5f);
  EXPECT_EQ(get<float>(bytes, 16), 1.5f);
  EXPECT_EQ(get<float>(bytes, 20), 4.5f);
  EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 128), Bytes(104, 0));
  EXPECT_EQ(get<double>(bytes, 128 + 59 * 8), 59.25);

  // Mode 1 narrows f64 samples, mode 2 takes f32 samples; both store kind 1.
  const auto single = iota<float>(60, 0.25f);
  for (const auto& [mode, samples] : {std::pair{1, static_cast<const void*>(wide.data())},
                                      std::pair{2, static_cast<const void*>(single.data())}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(write_dbl(dir / "b.dbl", {3, 4, 5, 1}, samples, mode), 1);
    bytes = file_bytes(dir / "b.dbl");
    ASSERT_EQ(bytes.size(), 128u + 60 * 4);
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(get<float>(bytes, 128 + 59 * 4), 59.25f);
  }

  // A shorter image over a longer one leaves no stale tail behind.
  ASSERT_EQ(write_dbl(dir / "a.dbl", {2, 1, 1, 1}, single.data(), 2), 1);
  EXPECT_EQ(file_bytes(dir / "a.dbl").size(), 128u + 2 * 4);
  // The largest size a header holds.
  ASSERT_EQ(write_dbl(dir / "c.dbl", {1, 1, 65535, 1}, std::vector<float>(65535).data(), 2), 1);
  bytes = file_bytes(dir / "c.dbl");
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 2), (Bytes{0xFF, 0xFF}));
}

TEST(RawImage, EveryReadCode) {
  TempDir dir;
  const auto wide = iota<double>(24, 0.5);
  const auto single = iota<float>(24, 0.5f);
  ASSERT_EQ(write_dbl(dir / "wide.dbl", {2, 3, 4, 1}, wide.data(), 0), 1);
  ASSERT_EQ(write_dbl(dir / "single.dbl", {2, 3, 4, 1}, single.data(), 2), 1);
  const struct {
    int code;
    bool callers_buffer;
    int from_wide;    // result for the f64 file
    int from_single;  // result for the f32 file
  } cases[] = {
      {170, true, 2, 2}, {171, true, 1, 2}, {172, true, 1, 1},
      {174, false, 2, 2}, {175, false, 1, 2}, {176, false, 1, 1}, {0, false, 1, 1},
  };
  for (const auto& c : cases) {
    for (const bool from_wide : {true, false}) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << (from_wide ? " f64 file" : " f32 file"));
      const auto path = dir / (from_wide ? "wide.dbl" : "single.dbl");
      std::vector<double> buffer(24, -1.0);  // n x 8 bytes, as the codes that convert need
      std::uint32_t sizes[4] = {9, 9, 9, 9};
      float lengths[4] = {};
      void* samples = code(c.code);
      const int result = velk_dbl_read(path.c_str(), c.callers_buffer ? static_cast<void*>(buffer.data()) : sizes,
                                       lengths, &samples);
      ASSERT_EQ(result, from_wide ? c.from_wide : c.from_single);
      EXPECT_EQ(std::vector<float>(lengths, lengths + 4), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
      const void* out = buffer.data();
      if (!c.callers_buffer) {
        EXPECT_EQ(Sizes(sizes, sizes + 4), (Sizes{2, 3, 4, 1}));
        out = samples;
      }
      if (result == 1) {
        const auto* values = static_cast<const double*>(out);
        EXPECT_EQ(std::vector<double>(values, values + 24), wide);
      } else {
        const auto* values = static_cast<const float*>(out);
        EXPECT_EQ(std::vector<float>(values, values + 24), single);
      }
      if (!c.callers_buffer) std::free(samples);
    }
  }

  // Header only: sizes, lengths and the stored kind.
  for (const int header_code : {160, 173}) {
    std::uint32_t sizes[4] = {};
    float lengths[4] = {};
    void* samples = code(header_code);
    EXPECT_EQ(velk_dbl_read((dir / "wide.dbl").c_str(), sizes, lengths, &samples), 1);
    EXPECT_EQ(Sizes(sizes, sizes + 4), (Sizes{2, 3, 4, 1}));
    EXPECT_EQ(samples, code(header_code));
    EXPECT_EQ(velk_dbl_read((dir / "single.dbl").c_str(), sizes, lengths, &samples), 2);
  }
}

TEST(RawImage, FilesThatDoNotHoldTheirSamplesAreRefused) {
  TempDir dir;
  const auto wide = iota<double>(24);
  ASSERT_EQ(write_dbl(dir / "good.dbl", {2, 3, 4, 1}, wide.data(), 0), 1);
  const Bytes good = file_bytes(dir / "good.dbl");
  Bytes huge = good;  // 65535^4 samples promised: more than 64 bits of bytes
  for (int i = 0; i < 8; ++i) huge[i] = 0xFF;
  Bytes large = good;  // 2^32 samples promised by a file of 320 bytes
  for (const int i : {0, 2}) large[i] = 0xFF, large[i + 1] = 0xFF;
  put_file(dir / "short_header.dbl", Bytes(good.begin(), good.begin() + 127));
  put_file(dir / "short_samples.dbl", Bytes(good.begin(), good.end() - 1));
  put_file(dir / "huge.dbl", huge);
  put_file(dir / "large.dbl", large);
  std::filesystem::create_directory(dir / "folder.dbl");
  const struct {
    const char* name;
    bool header_reads;  // a header-only read does not look at the samples
  } files[] = {{"short_header.dbl", false}, {"short_samples.dbl", true}, {"huge.dbl", true},
               {"large.dbl", true}, {"missing.dbl", false}, {"folder.dbl", false}};
  for (const auto& f : files) {
    for (const int read_code : {160, 171, 175, 0}) {
      SCOPED_TRACE(testing::Message() << f.name << " code " << read_code);
      std::vector<double> buffer(24);
      std::uint32_t sizes[4] = {};
      float lengths[4] = {};
      void* samples = code(read_code);
      EXPECT_EQ(velk_dbl_read((dir / f.name).c_str(), read_code == 171 ? static_cast<void*>(buffer.data()) : sizes,
                              lengths, &samples),
                read_code == 160 && f.header_reads ? 1 : 0);
      EXPECT_EQ(samples, code(read_code));
    }
    // Opened as a container file, every one of them is refused with the same text.
    EXPECT_EQ(message_of([&] { Velk::open_file(dir / f.name, DiskFile::Read); }), "Error reading .dbl file.");
  }

  // Null arguments and sizes the header cannot hold.
  std::uint32_t sizes[4] = {};
  float lengths[4] = {};
  void* samples = code(160);
  EXPECT_EQ(velk_dbl_read(nullptr, sizes, lengths, &samples), 0);
  EXPECT_EQ(velk_dbl_read((dir / "good.dbl").c_str(), nullptr, lengths, &samples), 0);
  EXPECT_EQ(velk_dbl_read((dir / "good.dbl").c_str(), sizes, nullptr, &samples), 0);
  EXPECT_EQ(velk_dbl_read((dir / "good.dbl").c_str(), sizes, lengths, nullptr), 0);
  EXPECT_EQ(write_dbl(dir / "new.dbl", {65536, 1, 1, 1}, wide.data(), 0), 0);
  EXPECT_EQ(write_dbl(dir / "new.dbl", {2, 1, 1, 1}, nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.dbl"));
  EXPECT_EQ(write_dbl(dir / "missing" / "new.dbl", {2, 1, 1, 1}, wide.data(), 0), 0);
}

TEST(RawImage, FunctionsAreExportedUnmangled) {
  for (const char* name : {"velk_dbl_read", "velk_dbl_write"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr);
  }
}

TEST(RawImage, OpensAsAFileOfOneStack) {
  TempDir dir;
  const struct {
    Sizes sizes;
    std::vector<std::size_t> shape;
    int mode;
  } cases[] = {
      {{3, 4, 5, 2}, {3, 4, 5, 2}, 0},
      // Axes of size 1 between longer ones count: every sample stays reachable.
      {{100, 1, 50, 1}, {100, 1, 50}, 2},
      {{1, 7, 1, 1}, {1, 7}, 0},
      // A stack without axes holds no samples, so the one sample keeps an axis.
      {{1, 1, 1, 1}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sizes[0] << "x" << c.sizes[1] << "x" << c.sizes[2] << "x" << c.sizes[3]);
    const std::size_t n = std::size_t(c.sizes[0]) * c.sizes[1] * c.sizes[2] * c.sizes[3];
    const auto values = iota<double>(n);
    const auto single = iota<float>(n);
    ASSERT_EQ(write_dbl(dir / "image.dbl", c.sizes, c.mode == 2 ? static_cast<const void*>(single.data()) : values.data(),
                        c.mode),
              1);
    auto file = Velk::create_file(false);
    // Defaults for new stacks do not apply to the raw samples.
    file->compression_type = 1;
    file->open(dir / "." / "image.dbl", DiskFile::Read);
    ASSERT_EQ(file->get_num_stacks(), 1u);
    const auto stack = file->get_stack(0);
    EXPECT_EQ(stack->shape(), c.shape);
    EXPECT_EQ(stack->type(), c.mode == 0 ? 128 : 64);
    EXPECT_EQ(stack->io_status(), 0);
    EXPECT_EQ(stack->samples_written(), n);
    std::vector<double> lengths = {1.5, 2.5, 3.5, 4.5};
    lengths.resize(c.shape.size());
    EXPECT_EQ(stack->lengths(), lengths);
    EXPECT_EQ(samples<double>(*stack, 128), values);
    // Read-only, without tags or images.
    EXPECT_EQ(file->mode(), DiskFile::Read);
    EXPECT_EQ(message_of([&] { file->add_stack(64, {1}, false); }), "File not open for writing.");
    EXPECT_TRUE(file->metadata().ome().images().empty());
    FILE* stream = file->detach();
    EXPECT_EQ(std::ftell(stream), 0);
    std::fclose(stream);
  }
}

TEST(RawImage, OnlyTheExactExtensionOpensAsRawImage) {
  TempDir dir;
  const auto values = iota<double>(4);
  ASSERT_EQ(write_dbl(dir / "image.DBL", {4, 1, 1, 1}, values.data(), 0), 1);
  EXPECT_EQ(message_of([&] { Velk::open_file(dir / "image.DBL", DiskFile::Read); }), "No VBF file header found.");
  // Written or modified, a ".dbl" path is a VBF file like any other.
  EXPECT_EQ(message_of([&] { Velk::open_file(dir / "image.DBL", DiskFile::Modify); }), "No VBF file header found.");
  new_file(dir / "new.dbl")->close();
  EXPECT_EQ(Velk::open_file(dir / "new.dbl", DiskFile::Modify)->get_num_stacks(), 0u);

  Bytes bytes = file_bytes(dir / "image.DBL");
  bytes.pop_back();
  put_file(dir / "short.dbl", bytes);
  EXPECT_EQ(message_of([&] { Velk::open_file(dir / "short.dbl", DiskFile::Read); }), "Error reading .dbl file.");
  EXPECT_EQ(message_of([&] { Velk::open_file(dir / "missing.dbl", DiskFile::Read); }), "Error reading .dbl file.");

  // An open file object refuses another file and keeps its own.
  put_file(dir / "image.dbl", file_bytes(dir / "image.DBL"));
  auto file = Velk::open_file(dir / "image.dbl", DiskFile::Read);
  EXPECT_EQ(message_of([&] { file->open(dir / "image.dbl", DiskFile::Read); }), "File already open or attached.");
  EXPECT_EQ(samples<double>(*file->get_stack(0), 128), values);
}

}  // namespace

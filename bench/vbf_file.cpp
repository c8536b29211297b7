// Throughput of container files: a uint16 stack of 2048 x 2048 frames written and read
// uncompressed beside raw fwrite and fread of the same bytes (on /dev/shm and on disk,
// with and without no_flush), and compressed writing through a file at 1, 2, 4 and 8
// jobs beside a compressed data segment written directly on a file with the same flush
// blocks. Writes end with fsync on both sides. A table of ratios closes the run.
//
// Options (before the Google Benchmark ones):
//   --bytes=N       size of the uncompressed stack, with an optional K, M or G suffix
//                   (default 128M; the goal figures use --bytes=2G); whole 8 MiB frames,
//                   or below that whole rows of 4 KiB (a smoke run: --bytes=4K --zbytes=4K
//                   --benchmark_min_time=0 runs everything once, quickly)
//   --zbytes=N      size of the compressed stack (default 64M)
//   --dir=PATH      folder on disk (default: the system's temporary folder)
//   --shm=PATH      folder in memory (default /dev/shm; "" leaves it out)
//
// Names: <write|read>/<shm|disk>/<raw|vbf|vbf_no_flush>, zwrite/<segment|vbf>/p<N>. Every
// benchmark stands alone (filters, --benchmark_enable_random_interleaving); the output
// follows --benchmark_format, and the closing table goes to stderr with JSON or CSV.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "VelkIo/data/bf/asio_threading.hpp"
#include "VelkIo/data/bf/chunked_segment.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/zipped_segment.hpp"
#include "support/file_bench.hpp"
#include "support/size_text.hpp"

namespace {

using namespace Velk::bf;
namespace fs = std::filesystem;

constexpr std::uint64_t row_bytes = 2048 * 2;
constexpr std::uint64_t frame_bytes = 2048 * row_bytes;
std::uint64_t total_bytes = std::uint64_t(128) << 20;
std::uint64_t compressed_bytes = std::uint64_t(64) << 20;
std::map<std::string, fs::path> places;  // name -> folder of its own
const std::vector<std::uint64_t> job_counts{1, 2, 4, 8};

std::vector<unsigned char> plain_data;
std::vector<unsigned char> image_data;

std::uint64_t xorshift(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Frames of photon counts: a background that varies across the frame with Poisson noise.
std::vector<unsigned char> image(std::uint64_t bytes) {
  std::vector<unsigned char> out(bytes);
  std::mt19937 engine(1);
  std::poisson_distribution<int> poisson(100);
  std::vector<std::uint16_t> noise(1 << 16);
  for (auto& n : noise) n = static_cast<std::uint16_t>(poisson(engine));
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 2 <= out.size(); i += 2) {
    const std::size_t pixel = (i / 2) % (2048 * 2048);
    const auto v = static_cast<std::uint16_t>(300 + pixel / 16384 + (pixel % 2048) / 32 + noise[xorshift(s) & 0xFFFF]);
    std::memcpy(out.data() + i, &v, 2);
  }
  return out;
}

// Whole frames; below one frame (a smoke run), whole rows.
std::vector<std::uint64_t> shape_of(std::uint64_t bytes) {
  if (bytes % frame_bytes != 0) return {2048, bytes / row_bytes};
  return {2048, 2048, bytes / frame_bytes};
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool put_raw(const fs::path& path) {
  File f(std::fopen(path.c_str(), "wb"), std::fclose);
  return f && std::fwrite(plain_data.data(), 1, plain_data.size(), f.get()) == plain_data.size();
}

void put_vbf(const fs::path& path, bool no_flush) {
  auto file = Velk::create_file(true);
  file->open(path, DiskFile::Write);
  if (no_flush) file->write_mode = WriteModeFlags::no_flush;
  auto stack = file->add_stack(4, shape_of(plain_data.size()), false);
  stack->write(4, plain_data.data(), nullptr, plain_data.size() / 2);
  file->close();
}

void raw_write(benchmark::State& state, fs::path dir) {
  const fs::path path = dir / "raw.bin";
  for (auto _ : state) {
    if (!put_raw(path)) state.SkipWithError("fwrite failed");
    test_support::sync_file(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data.size()));
}

// The read benchmarks may run before the write that makes their file (in another order
// or interleaved): they make it themselves then, untimed.
void raw_read(benchmark::State& state, fs::path dir) {
  const fs::path path = dir / "raw.bin";
  if (!fs::exists(path) && !put_raw(path)) state.SkipWithError("fwrite failed");
  std::vector<unsigned char> out(plain_data.size());
  for (auto _ : state) {
    File f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f || std::fread(out.data(), 1, out.size(), f.get()) != out.size()) state.SkipWithError("fread failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data.size()));
}

void vbf_write(benchmark::State& state, fs::path dir, bool no_flush) {
  const fs::path path = dir / "stack.vbf";
  for (auto _ : state) {
    put_vbf(path, no_flush);
    test_support::sync_file(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data.size()));
}

void vbf_read(benchmark::State& state, fs::path dir) {
  const fs::path path = dir / "stack.vbf";
  if (!fs::exists(path)) put_vbf(path, false);
  std::vector<unsigned char> out(plain_data.size());
  for (auto _ : state) {
    auto file = Velk::create_file(true);
    file->open(path, DiskFile::Read);
    file->get_stack(0)->read(4, out.data(), nullptr);
  }
  if (out != plain_data) state.SkipWithError("the stack read back other samples");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data.size()));
}

ThreadingSupport threading(boost::asio::thread_pool& pool, std::uint64_t jobs) {
  return jobs > 1 ? asio_threading(pool, jobs) : ThreadingSupport{};
}

// The flush block the stack chooses for 2048 x 2048 uint16 frames: a quarter frame row
// band of 256 KiB.
constexpr std::uint64_t image_block = 262144;

void segment_write(benchmark::State& state, fs::path dir, std::uint64_t jobs) {
  boost::asio::thread_pool pool(jobs);
  const fs::path path = dir / "segment.bin";
  std::uint64_t stored = 0;
  for (auto _ : state) {
    DiskFile file(path, DiskFile::Write);
    file.set_threading_support(threading(pool, jobs));
    ChunkedSegment chunks;
    chunks.initialize(file, false, false);
    ZippedSegment zip;
    zip.initialize(chunks, 1);
    zip.set_flush_block_size(image_block);
    zip.write(image_data.data(), image_data.size());
    stored = zip.write_end();
    file.flush_file_buffers();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_data.size()));
  state.counters["ratio"] = static_cast<double>(image_data.size()) / static_cast<double>(stored);
}

void vbf_compressed_write(benchmark::State& state, fs::path dir, std::uint64_t jobs) {
  boost::asio::thread_pool pool(jobs);
  const fs::path path = dir / "compressed.vbf";
  for (auto _ : state) {
    auto file = Velk::create_file(true);
    file->open(path, DiskFile::Write);
    file->set_threading_support(threading(pool, jobs));
    file->compression_type = 1;
    auto stack = file->add_stack(4, shape_of(image_data.size()), false);
    stack->write(4, image_data.data(), nullptr, image_data.size() / 2);
    file->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_data.size()));
  state.counters["ratio"] = static_cast<double>(image_data.size()) / static_cast<double>(fs::file_size(path));
}

// ---- table ----------------------------------------------------------------------------

void print_table(const std::map<std::string, double>& seconds, std::FILE* out) {
  const auto find = [&](const std::string& name) {
    const auto it = seconds.find(name);
    return it == seconds.end() ? 0.0 : it->second;
  };
  const double mb = static_cast<double>(total_bytes) / 1e6;
  std::fprintf(out, "\nUncompressed uint16 stack of %.0f MB beside fwrite/fread (MB/s; ratio = raw time / vbf time)\n", mb);
  std::fprintf(out, "| way | place | raw | vbf | ratio | vbf no_flush | ratio |\n|---|---|---|---|---|---|---|\n");
  for (const char* way : {"write", "read"}) {
    for (const auto& [place, dir] : places) {
      const std::string base = fmt::format("{}/{}/", way, place);
      const double raw = find(base + "raw"), vbf = find(base + "vbf"), nf = find(base + "vbf_no_flush");
      if (raw == 0 || vbf == 0) continue;
      std::fprintf(out, "| %s | %s | %.0f | %.0f | %.2f |", way, place.c_str(), mb / raw, mb / vbf, raw / vbf);
      if (nf > 0)
        std::fprintf(out, " %.0f | %.2f |\n", mb / nf, raw / nf);
      else
        std::fprintf(out, " - | - |\n");
    }
  }
  const double zmb = static_cast<double>(compressed_bytes) / 1e6;
  std::fprintf(out, "\nCompressed writing (level 1, 256 KiB flush blocks) of %.0f MB through a file beside the segment "
              "alone (MB/s; ratio = segment time / file time)\n",
              zmb);
  std::fprintf(out, "| jobs | segment | vbf file | ratio |\n|---|---|---|---|\n");
  for (std::uint64_t jobs : job_counts) {
    const double segment = find(fmt::format("zwrite/segment/p{}", jobs));
    const double vbf = find(fmt::format("zwrite/vbf/p{}", jobs));
    if (segment == 0 || vbf == 0) continue;
    std::fprintf(out, "| %llu | %.0f | %.0f | %.2f |\n", static_cast<unsigned long long>(jobs), zmb / segment,
                zmb / vbf, segment / vbf);
  }
}

// Whole frames, or whole rows (at least one) below a frame.
std::uint64_t frames(std::uint64_t bytes) {
  if (bytes < frame_bytes) return std::max<std::uint64_t>(1, bytes / row_bytes) * row_bytes;
  return bytes / frame_bytes * frame_bytes;
}

fs::path make_dir(const fs::path& parent) {
  std::string pattern = (parent / "bench_vbf_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in " + parent.string());
  return pattern;
}

void register_all(double min_time) {
  const auto add = [min_time](const std::string& name, auto&& fn) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (min_time > 0) b->MinTime(min_time);
  };
  for (const auto& [place, dir_] : places) {
    const fs::path dir = dir_;
    add(fmt::format("write/{}/raw", place), [=](benchmark::State& s) { raw_write(s, dir); });
    add(fmt::format("write/{}/vbf", place), [=](benchmark::State& s) { vbf_write(s, dir, false); });
    add(fmt::format("write/{}/vbf_no_flush", place), [=](benchmark::State& s) { vbf_write(s, dir, true); });
    add(fmt::format("read/{}/raw", place), [=](benchmark::State& s) { raw_read(s, dir); });
    add(fmt::format("read/{}/vbf", place), [=](benchmark::State& s) { vbf_read(s, dir); });
  }
  const fs::path zdir = places.count("disk") ? places["disk"] : places.begin()->second;
  for (std::uint64_t jobs : job_counts) {
    add(fmt::format("zwrite/segment/p{}", jobs), [=](benchmark::State& s) { segment_write(s, zdir, jobs); });
    add(fmt::format("zwrite/vbf/p{}", jobs), [=](benchmark::State& s) { vbf_compressed_write(s, zdir, jobs); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  fs::path disk = fs::temp_directory_path();
  std::string shm = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bytes=", 0) == 0)
      total_bytes = test_support::parse_size(arg.substr(8));
    else if (arg.rfind("--zbytes=", 0) == 0)
      compressed_bytes = test_support::parse_size(arg.substr(9));
    else if (arg.rfind("--dir=", 0) == 0)
      disk = arg.substr(6);
    else if (arg.rfind("--shm=", 0) == 0)
      shm = arg.substr(6);
    else
      rest.push_back(argv[i]);
  }
  total_bytes = frames(total_bytes);
  compressed_bytes = frames(compressed_bytes);
  places["disk"] = make_dir(disk);
  if (!shm.empty() && fs::is_directory(shm)) places["shm"] = make_dir(shm);
  plain_data = image(total_bytes);
  image_data = image(compressed_bytes);

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  register_all(test_support::min_time(argc, argv, 0.5));
  test_support::RunCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_table(collector.seconds, collector.table());
  for (const auto& [place, dir] : places) fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}

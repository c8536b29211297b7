// Throughput of compressed data segments (zlib segment on a chunked segment on a disk
// file) at 1, 2, 4 and 8 jobs and two flush block sizes, beside one zlib stream at the
// same level and pigz with the same job count, on synthetic 16-bit images (background
// plus Poisson noise), zeros and random bytes. A table of ratios closes the run.
//
// Options (before the Google Benchmark ones):
//   --bytes=N   size of each data set, with an optional K, M or G suffix (default 32M;
//               the figures in the project's notes use --bytes=1G)
//   --dir=PATH  folder for the files written (default: the system's temporary folder)
//   --calls=N   bytes per segment write or read call (default: the whole data set)
//
// Names: <write|read>/<data>/L<level>/<zlib|pigz/p<N>|segment/p<N>/B<K>>. Every benchmark
// stands alone (filters, --benchmark_enable_random_interleaving); with repetitions the
// table takes the medians. The output follows --benchmark_format, and the closing table
// goes to stderr with JSON or CSV. A smoke run: --bytes=64K --benchmark_min_time=0.
//
// The figures of compressed writing beside pigz on a loaded machine, old against new
// build, in runs taken in turns: bench/segments_before_after.py.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "VelkIo/data/bf/asio_threading.hpp"
#include "VelkIo/data/bf/chunked_segment.hpp"
#include "VelkIo/data/bf/disk_file.hpp"
#include "VelkIo/data/bf/zipped_segment.hpp"
#include "support/file_bench.hpp"
#include "support/size_text.hpp"

namespace {

using namespace Velk::bf;
namespace fs = std::filesystem;

std::uint64_t total_bytes = std::uint64_t(32) << 20;
std::uint64_t call_bytes = 0;  // 0: one call for everything
fs::path work_dir;

const std::vector<std::uint64_t> job_counts{1, 2, 4, 8};
const std::vector<std::uint64_t> block_sizes{256 << 10, 1 << 20};
const char* const kinds[] = {"image", "zeros", "random"};

// ---- data sets ------------------------------------------------------------------------

// One data set at a time is kept (and written to a file for pigz).
struct Data {
  std::string kind;
  std::vector<unsigned char> bytes;
  fs::path raw;
};
Data data;

// Segments written from the current data set, by level and block size.
struct StoredSegment {
  fs::path path;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> flush_positions;
};
std::map<std::string, StoredSegment> stored;

std::uint64_t xorshift(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void make(std::vector<unsigned char>& out, const std::string& kind) {
  out.assign(total_bytes, 0);
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  if (kind == "random") {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = xorshift(s);
      std::memcpy(out.data() + i, &v, 8);
    }
  } else if (kind == "image") {
    // 512 x 512 images of photon counts: a background that varies across the image, with
    // Poisson noise of mean 100 (drawn from a table, which keeps 1 GiB quick to make).
    std::mt19937 engine(1);
    std::poisson_distribution<int> poisson(100);
    std::vector<std::uint16_t> noise(1 << 16);
    for (auto& n : noise) n = static_cast<std::uint16_t>(poisson(engine));
    for (std::size_t i = 0; i + 2 <= out.size(); i += 2) {
      const std::size_t pixel = (i / 2) % (512 * 512);
      const auto v = static_cast<std::uint16_t>(300 + pixel / 2048 + (pixel % 512) / 8 +
                                                noise[xorshift(s) & 0xFFFF]);
      std::memcpy(out.data() + i, &v, 2);
    }
  }
}

const Data& data_for(const std::string& kind) {
  if (data.kind != kind) {
    // The files of the previous data set are not needed any more.
    for (const auto& [name, segment] : stored) fs::remove(segment.path);
    stored.clear();
    make(data.bytes, kind);
    data.kind = kind;
    data.raw = work_dir / "input.raw";
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(data.raw.c_str(), "wb"), std::fclose);
    std::fwrite(data.bytes.data(), 1, data.bytes.size(), f.get());
  }
  return data;
}

// ---- segments -------------------------------------------------------------------------

ThreadingSupport threading(boost::asio::thread_pool& pool, std::uint64_t jobs) {
  return jobs > 1 ? asio_threading(pool, jobs) : ThreadingSupport{};
}

std::string key(const std::string& kind, int level, std::uint64_t block) {
  return fmt::format("{}/{}/{}", kind, level, block);
}

// Writes the data set as a stack does: through a chunked segment on the file.
StoredSegment write_segment(const Data& d, int level, std::uint64_t block,
                            boost::asio::thread_pool& pool, std::uint64_t jobs) {
  StoredSegment out;
  out.path = work_dir / fmt::format("segment_{}_{}_{}.bin", d.kind, level, block);
  DiskFile file(out.path, DiskFile::Write);
  file.set_threading_support(threading(pool, jobs));
  ChunkedSegment chunks;
  chunks.initialize(file, false, true);
  ZippedSegment zip;
  zip.initialize(chunks, level);
  zip.set_flush_block_size(block);
  const std::uint64_t step = call_bytes ? call_bytes : d.bytes.size();
  for (std::uint64_t done = 0; done < d.bytes.size(); done += step)
    zip.write(d.bytes.data() + done, std::min(step, d.bytes.size() - done));
  out.size = zip.write_end();
  out.flush_positions = zip.flush_positions();
  file.flush_file_buffers();
  return out;
}

const StoredSegment& segment_for(const std::string& kind, int level, std::uint64_t block) {
  auto it = stored.find(key(kind, level, block));
  if (it == stored.end()) {
    boost::asio::thread_pool pool(1);
    it = stored.emplace(key(kind, level, block), write_segment(data_for(kind), level, block, pool, 1))
             .first;
  }
  return it->second;
}

void finish(benchmark::State& state, std::uint64_t bytes, std::uint64_t packed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(packed);
}

void segment_write(benchmark::State& state, std::string kind, int level, std::uint64_t block,
                   std::uint64_t jobs) {
  const Data& d = data_for(kind);
  boost::asio::thread_pool pool(jobs);
  StoredSegment s;
  for (auto _ : state) s = write_segment(d, level, block, pool, jobs);
  stored[key(kind, level, block)] = s;
  finish(state, d.bytes.size(), s.size);
}

void segment_read(benchmark::State& state, std::string kind, int level, std::uint64_t block,
                  std::uint64_t jobs) {
  const StoredSegment& s = segment_for(kind, level, block);
  const std::uint64_t n = data_for(kind).bytes.size();
  std::vector<unsigned char> out(n);
  boost::asio::thread_pool pool(jobs);
  DiskFile file(s.path, DiskFile::Read);
  file.set_threading_support(threading(pool, jobs));
  for (auto _ : state) {
    ChunkedSegment chunks;
    chunks.initialize(file, 0, {}, s.size);
    ZippedSegment zip;
    zip.initialize(chunks, level, 0, s.size, n);
    zip.set_flush_positions(s.flush_positions, block);
    const std::uint64_t step = call_bytes ? call_bytes : n;
    for (std::uint64_t done = 0; done < n; done += step)
      zip.read(out.data() + done, std::min(step, n - done));
  }
  if (out != data.bytes) state.SkipWithError("segment read back other bytes");
  finish(state, n, s.size);
}

// ---- peers ----------------------------------------------------------------------------

// One zlib stream over all of `in`, its output handed to `sink` in pieces of 4 MiB at
// most; returns the stored size.
template <class Sink>
std::uint64_t zlib_deflate(const std::vector<unsigned char>& in, int level, Sink&& sink) {
  std::vector<unsigned char> buffer(4 << 20);
  z_stream z{};
  deflateInit(&z, level);
  z.next_in = const_cast<Bytef*>(in.data());
  std::uint64_t packed = 0;
  int rc;
  do {
    const std::uint64_t left = in.size() - static_cast<std::uint64_t>(z.next_in - in.data());
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(std::uint64_t(1) << 30, left));
    const int flush = z.avail_in == left ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      const std::size_t produced = buffer.size() - z.avail_out;
      sink(buffer.data(), produced);
      packed += produced;
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return packed;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File open_c(const fs::path& path, const char* mode) { return File(std::fopen(path.c_str(), mode), std::fclose); }

void zlib_write(benchmark::State& state, std::string kind, int level) {
  const Data& d = data_for(kind);
  std::uint64_t packed = 0;
  for (auto _ : state) {
    File f = open_c(work_dir / "zlib.zz", "wb");
    packed = zlib_deflate(d.bytes, level, [&](const unsigned char* p, std::size_t n) {
      std::fwrite(p, 1, n, f.get());
    });
  }
  finish(state, d.bytes.size(), packed);
}

void zlib_read(benchmark::State& state, std::string kind, int level) {
  const Data& d = data_for(kind);
  const fs::path path = work_dir / fmt::format("zlib_{}_{}.zz", kind, level);
  std::uint64_t packed;
  {
    File f = open_c(path, "wb");
    packed = zlib_deflate(d.bytes, level, [&](const unsigned char* p, std::size_t n) {
      std::fwrite(p, 1, n, f.get());
    });
  }
  std::vector<unsigned char> out(d.bytes.size());
  std::vector<unsigned char> in(4 << 20);
  for (auto _ : state) {
    // The stored bytes come from the file in pieces of 4 MiB, as they do for a segment.
    File f = open_c(path, "rb");
    z_stream z{};
    inflateInit(&z);
    z.next_out = out.data();
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (z.avail_in == 0) {
        z.avail_in = static_cast<uInt>(std::fread(in.data(), 1, in.size(), f.get()));
        z.next_in = in.data();
      }
      const std::uint64_t left = out.size() - static_cast<std::uint64_t>(z.next_out - out.data());
      z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(std::uint64_t(1) << 30, left));
      rc = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
  }
  if (out != d.bytes) state.SkipWithError("zlib read back other bytes");
  finish(state, d.bytes.size(), packed);
}

void run_or_fail(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void pigz_write(benchmark::State& state, std::string kind, int level, std::uint64_t jobs) {
  const Data& d = data_for(kind);
  const fs::path out = work_dir / "pigz.zz";
  const std::string command =
      fmt::format("pigz -z -p {} -{} -c '{}' > '{}'", jobs, level, d.raw.string(), out.string());
  for (auto _ : state) run_or_fail(state, command);
  finish(state, d.bytes.size(), fs::file_size(out));
}

void pigz_read(benchmark::State& state, std::string kind, int level) {
  const Data& d = data_for(kind);
  const fs::path packed = work_dir / fmt::format("pigz_{}_{}.zz", kind, level);
  run_or_fail(state, fmt::format("pigz -z -{} -c '{}' > '{}'", level, d.raw.string(),
                                 packed.string()));
  const std::string command = fmt::format("pigz -d -c '{}' > /dev/null", packed.string());
  for (auto _ : state) run_or_fail(state, command);
  finish(state, d.bytes.size(), fs::file_size(packed));
}

// ---- table ----------------------------------------------------------------------------

struct Result {
  double seconds = 0;  // per iteration
  double ratio = 0;
};

// The runs by name: single runs, or the medians of repeated ones.
std::map<std::string, Result> results_of(const test_support::RunCollector& collector) {
  std::map<std::string, Result> results;
  for (const auto& [name, seconds] : collector.seconds) {
    Result& r = results[name];
    r.seconds = seconds;
    const auto counters = collector.counters.find(name);
    if (counters != collector.counters.end() && counters->second.count("ratio"))
      r.ratio = counters->second.at("ratio");
  }
  return results;
}

std::string block_name(std::uint64_t block) { return fmt::format("B{}K", block >> 10); }

void print_table(const std::map<std::string, Result>& results, std::FILE* out) {
  const double mb = static_cast<double>(total_bytes) / 1e6;
  const auto find = [&](const std::string& name) -> const Result* {
    const auto it = results.find(name);
    return it == results.end() ? nullptr : &it->second;
  };
  const auto cell = [](const Result* r, const Result* peer) {
    return r && peer ? fmt::format("{:.2f}", peer->seconds / r->seconds) : std::string("-");
  };
  std::fprintf(out, "\nSegments beside one zlib stream and pigz, %.0f MB per data set (MB/s, speed "
              "ratios, compression ratio)\n",
              mb);
  for (const char* kind : kinds) {
    for (int level : {1, 6}) {
      for (const char* way : {"write", "read"}) {
        const std::string base = fmt::format("{}/{}/L{}/", way, kind, level);
        const Result* zlib = find(base + "zlib");
        if (!zlib) continue;
        std::fprintf(out, "\n%s %s level %d: zlib %.0f MB/s (ratio %.2f)", way, kind, level,
                    mb / zlib->seconds, zlib->ratio);
        if (const Result* pigz = find(base + (std::string(way) == "read" ? "pigz" : "pigz/p1")))
          std::fprintf(out, ", pigz%s %.0f MB/s (ratio %.2f)", std::string(way) == "read" ? " -d" : " -p 1",
                      mb / pigz->seconds, pigz->ratio);
        std::fprintf(out, "\n| jobs | block | MB/s | x zlib | x pigz | ratio |\n|---|---|---|---|---|---|\n");
        for (std::uint64_t jobs : job_counts) {
          const Result* pigz = find(std::string(way) == "read" ? base + "pigz"
                                                               : fmt::format("{}pigz/p{}", base, jobs));
          for (std::uint64_t block : block_sizes) {
            const Result* r = find(fmt::format("{}segment/p{}/{}", base, jobs, block_name(block)));
            if (!r) continue;
            std::fprintf(out, "| %llu | %s | %.0f | %s | %s | %.2f |\n",
                        static_cast<unsigned long long>(jobs), block_name(block).c_str(),
                        mb / r->seconds, cell(r, zlib).c_str(), cell(r, pigz).c_str(), r->ratio);
          }
        }
      }
    }
  }
}

void register_all(double min_time) {
  for (const char* kind_name : kinds) {
    const std::string kind = kind_name;
    for (int level : {1, 6}) {
      const auto add = [min_time](const std::string& name, auto&& fn) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (min_time > 0) b->MinTime(min_time);
      };
      const std::string w = fmt::format("write/{}/L{}/", kind, level);
      add(w + "zlib", [=](benchmark::State& s) { zlib_write(s, kind, level); });
      for (std::uint64_t jobs : job_counts) {
        add(fmt::format("{}pigz/p{}", w, jobs), [=](benchmark::State& s) { pigz_write(s, kind, level, jobs); });
        for (std::uint64_t block : block_sizes)
          add(fmt::format("{}segment/p{}/{}", w, jobs, block_name(block)),
              [=](benchmark::State& s) { segment_write(s, kind, level, block, jobs); });
      }
      const std::string r = fmt::format("read/{}/L{}/", kind, level);
      add(r + "zlib", [=](benchmark::State& s) { zlib_read(s, kind, level); });
      add(r + "pigz", [=](benchmark::State& s) { pigz_read(s, kind, level); });
      for (std::uint64_t jobs : job_counts)
        for (std::uint64_t block : block_sizes)
          add(fmt::format("{}segment/p{}/{}", r, jobs, block_name(block)),
              [=](benchmark::State& s) { segment_read(s, kind, level, block, jobs); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bytes=", 0) == 0)
      total_bytes = test_support::parse_size(arg.substr(8));
    else if (arg.rfind("--dir=", 0) == 0)
      dir = arg.substr(6);
    else if (arg.rfind("--calls=", 0) == 0)
      call_bytes = test_support::parse_size(arg.substr(8));
    else
      rest.push_back(argv[i]);
  }
  std::string pattern = ((dir.empty() ? fs::temp_directory_path() : fs::path(dir)) / "bench_segments_XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  work_dir = pattern;
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  register_all(test_support::min_time(argc, argv, 0.2));
  test_support::RunCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_table(results_of(collector), collector.table());
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
  benchmark::Shutdown();
  return 0;
}

// Compaction of a container file with unused reserved space beside `cp --sparse=always` of
// the same file. The file holds one uint16 stack that reserved room for twice its samples,
// so half of it is spare space the filesystem keeps as a hole: both sides copy the used
// half and leave the rest out, and both end with the copy on the device (fsync).
//
// Options (before the Google Benchmark ones):
//   --bytes=N   size of the source file, with an optional K, M or G suffix (default 256M;
//               the goal figure uses --bytes=1G)
//   --dir=PATH  folder on disk (default: the system's temporary folder)
//
// Names: compact/cp_sparse, compact/copy_file_if_sparse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelkIo/data/bf/compacter.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "support/file_bench.hpp"
#include "support/size_text.hpp"

namespace {

using namespace Velk::bf;
namespace fs = std::filesystem;

std::uint64_t total_bytes = std::uint64_t(256) << 20;
fs::path folder;

// A stack of total/2 bytes of samples that reserved total/2 bytes more than it used.
void make_source(const fs::path& path) {
  const std::uint64_t samples = total_bytes / 4;
  std::vector<std::uint16_t> block(std::uint64_t(1) << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);
  auto file = Velk::create_file(true);
  file->open(path, DiskFile::Write);
  auto stack = file->add_stack(4, {samples}, false);
  stack->reserve(total_bytes / 2);
  for (std::uint64_t done = 0; done < samples; done += block.size())
    stack->write(4, block.data(), nullptr, std::min<std::uint64_t>(block.size(), samples - done));
  file->close();
  test_support::sync_file(path);
}

void cp_sparse(benchmark::State& state) {
  const std::string command = "cp --sparse=always '" + (folder / "source.vbf").string() + "' '" +
                              (folder / "cp.vbf").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    test_support::sync_file(folder / "cp.vbf");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void compact(benchmark::State& state) {
  for (auto _ : state)
    if (!Velk::copy_file_if_sparse(folder / "source.vbf", folder / "compacted.vbf"))
      state.SkipWithError("nothing compacted");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
  state.counters["kept"] = static_cast<double>(fs::file_size(folder / "compacted.vbf")) /
                           static_cast<double>(fs::file_size(folder / "source.vbf"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  fs::path disk = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bytes=", 0) == 0)
      total_bytes = test_support::parse_size(arg.substr(8));
    else if (arg.rfind("--dir=", 0) == 0)
      disk = arg.substr(6);
    else
      rest.push_back(argv[i]);
  }
  total_bytes = std::max<std::uint64_t>(total_bytes / 4 * 4, 4);
  std::string pattern = (disk / "bench_compact_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in " + disk.string());
  folder = pattern;
  make_source(folder / "source.vbf");

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  for (const auto& [name, fn] : {std::pair{"compact/cp_sparse", &cp_sparse}, std::pair{"compact/copy_file_if_sparse", &compact}})
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  test_support::SecondsCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double cp = collector.seconds["compact/cp_sparse"], ours = collector.seconds["compact/copy_file_if_sparse"];
  if (cp > 0 && ours > 0) {
    const double mb = static_cast<double>(total_bytes) / 1e6;
    std::fprintf(collector.table(),
                 "\nCopy of a %.0f MB file, half of it unused reserved space (MB/s of the source; ratio = cp time / "
                 "compaction time)\n| cp --sparse=always | copy_file_if_sparse | ratio |\n|---|---|---|\n"
                 "| %.0f | %.0f | %.2f |\n",
                 mb, mb / cp, mb / ours, cp / ours);
  }
  fs::remove_all(folder);
  benchmark::Shutdown();
  return 0;
}

// Region copies of in-memory stacks and Trevix archives. Names:
//   region_copy/transposed  a transposed view of a 2048 x 2048 x 64 uint16 stack made into
//                           a compact stack (create_stack over a view; items: samples)
//   region_copy/memcpy      memcpy of the same bytes, for scale
//   trevix/pack             a tree of small files packed into an archive stack
//   trevix/unpack           that archive restored into a fresh directory
// bench/stacks_vs_peers.py runs these beside NumPy and tar.
//
// Flags besides Google Benchmark's: --tree=DIR packs DIR instead of a tree of small files
// (--dirs=N directories of 100 files, default 100) made in a temporary directory;
// --scratch=DIR unpacks below DIR; --frames=N gives the stack N frames of 2048 x 2048
// (default 64).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VelkIo/data/archive.hpp"
#include "VelkIo/data/common.hpp"

namespace {

namespace fs = std::filesystem;
using Velk::arrays::Region;
using Velk::arrays::StackInterface;
using Velk::arrays::StackView;

std::vector<std::size_t> shape{2048, 2048, 64};
int tree_dirs = 100;

std::shared_ptr<StackInterface> source_stack() {
  static std::shared_ptr<StackInterface> stack = [] {
    std::shared_ptr<StackInterface> s = Velk::create_stack(4, shape);
    auto* p = static_cast<std::uint16_t*>(s->get_data_ptr());
    for (std::size_t i = 0, n = s->number_of_elements(); i < n; ++i)
      p[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    return s;
  }();
  return stack;
}

void region_copy_transposed(benchmark::State& state) {
  const StackView view{Region(shape).permute({1, 0, 2}), source_stack()};
  for (auto _ : state) {
    auto copy = Velk::create_stack(view, 0, true);
    benchmark::DoNotOptimize(copy->get_data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(view.stack->number_of_elements()));
}

void region_copy_memcpy(benchmark::State& state) {
  auto source = source_stack();
  const std::size_t bytes = source->number_of_elements() * 2;
  std::unique_ptr<char[]> out(new char[bytes]);
  std::memset(out.get(), 0, bytes);
  for (auto _ : state) {
    std::memcpy(out.get(), source->get_data_ptr(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(source->number_of_elements()));
}

fs::path tree_flag, scratch_flag;

// tree_dirs directories of 100 files of 100 to 4000 bytes each.
fs::path small_file_tree() {
  static fs::path tree = [] {
    if (!tree_flag.empty()) return tree_flag;
    std::string pattern = (fs::temp_directory_path() / "bench-trevix-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    const fs::path root = fs::path(pattern) / "tree";
    std::mt19937 random(7);
    std::string bytes;
    for (int d = 0; d < tree_dirs; ++d) {
      const fs::path dir = root / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        bytes.resize(100 + random() % 3900);
        for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << bytes;
      }
    }
    return root;
  }();
  return tree;
}

fs::path scratch() {
  static fs::path dir = [] {
    if (!scratch_flag.empty()) return scratch_flag;
    std::string pattern = (fs::temp_directory_path() / "bench-trevix-out-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return fs::path(pattern);
  }();
  return dir;
}

void trevix_pack(benchmark::State& state) {
  const fs::path tree = small_file_tree();
  for (auto _ : state) {
    auto stack = Trevix::Archive::pack(tree, "bench", "");
    benchmark::DoNotOptimize(stack->get_data_ptr());
  }
}

void trevix_unpack(benchmark::State& state) {
  std::shared_ptr<const StackInterface> stack = Trevix::Archive::pack(small_file_tree(), "bench", "");
  const fs::path target = scratch() / "unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    Trevix::Archive::unpack(stack, target);
  }
  fs::remove_all(target);
}

}  // namespace

BENCHMARK(region_copy_transposed)->Name("region_copy/transposed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(region_copy_memcpy)->Name("region_copy/memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(trevix_pack)->Name("trevix/pack")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(trevix_unpack)->Name("trevix/unpack")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tree=", 0) == 0)
      tree_flag = arg.substr(7);
    else if (arg.rfind("--scratch=", 0) == 0)
      scratch_flag = arg.substr(10);
    else if (arg.rfind("--frames=", 0) == 0)
      shape[2] = std::max(1, std::atoi(arg.c_str() + 9));
    else if (arg.rfind("--dirs=", 0) == 0)
      tree_dirs = std::max(1, std::atoi(arg.c_str() + 7));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

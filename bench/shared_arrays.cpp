// Moving a private array into shared memory: Velk::Array::share() of N bytes (a new
// segment made in /dev/shm, its room reserved, the bytes copied in), then the array let go
// (the segment unmapped and removed), beside malloc, memcpy and free of the same bytes, for
// scale. The private array is made and filled outside the timing. Names: share/N,
// memcpy_fresh/N; a table of ratios (the copy's time over the share's) closes the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "VelkIo/core/array.hpp"
#include "support/file_bench.hpp"

namespace {

void share(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto array = std::make_unique<Velk::Array>(n);
    std::memset(array->data(), 7, n);
    state.ResumeTiming();
    try {
      benchmark::DoNotOptimize(array->share());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    array.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void memcpy_fresh(benchmark::State& state) {
  test_support::memcpy_fresh(state, static_cast<std::size_t>(state.range(0)));
}

void print_ratios(const std::map<std::string, double>& seconds, std::FILE* out) {
  test_support::print_ratio_heading(out);
  for (const auto& [name, time] : seconds)
    if (name.rfind("share/", 0) == 0)
      test_support::print_ratio_row(out, seconds, name, "memcpy_fresh/" + name.substr(6));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const std::int64_t mib : {1, 16, 256}) {
    benchmark::RegisterBenchmark("share", share)->Arg(mib << 20)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("memcpy_fresh", memcpy_fresh)
        ->Arg(mib << 20)
        ->Unit(benchmark::kMicrosecond);
  }
  return test_support::run_benchmarks(print_ratios);
}

// The --divide_counts=N option of benchmarks with fixed sizes: a quick run (the test
// command's smoke run) divides each data set's count by N and shows only that every case
// still works.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace test_support {

// Takes --divide_counts=N out of the arguments (before benchmark::Initialize sees them)
// and returns N, 1 without it.
inline int take_count_divisor(int& argc, char** argv) {
  int divisor = 1;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--divide_counts=", 16) == 0)
      divisor = std::max(1, std::atoi(argv[i] + 16));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return divisor;
}

// `count` divided by `divisor`, and never less than `least`.
inline long divided(long count, int divisor, long least = 1) {
  return std::max(least, count / divisor);
}

// The whole main() of such a benchmark: sets `divisor` from the arguments, registers the
// cases whose counts depend on it, then runs what the other arguments select.
template <class Register>
int run_benchmarks(int argc, char** argv, int& divisor, Register&& register_cases) {
  divisor = take_count_divisor(argc, argv);
  register_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

inline int run_benchmarks(int argc, char** argv, int& divisor) {
  return run_benchmarks(argc, argv, divisor, [] {});
}

}  // namespace test_support

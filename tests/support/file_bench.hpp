// Helpers of the benchmarks that write files or move bytes beside a peer: putting a file's
// bytes on the device, collecting the time per iteration of every run for the closing
// table and printing it, the copy into fresh memory that many compare with, and the least
// time per benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// Without it a disk run measures how much the page cache happens to take.
inline void sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The reporter of the benchmarks that close with a table of ratios. It shows every run
// as --benchmark_format asks (console, JSON or CSV) and collects, by function name, the
// time per iteration and the counters of single runs, or of the medians of repeated ones
// (also when the repetitions are interleaved with other benchmarks). Made after
// benchmark::Initialize, which reads the flags.
class RunCollector : public benchmark::BenchmarkReporter {
 public:
  std::map<std::string, double> seconds;
  std::map<std::string, std::map<std::string, double>> counters;

  RunCollector() : shown_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    shown_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // The function's name, then its arguments: "data/1048576".
      const std::string& args = run.run_name.args;
      const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate ? !median : medians_.count(name) > 0) continue;
      if (median) medians_.insert(name);
      seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto& values = counters[name];
      for (const auto& [counter, value] : run.counters) values[counter] = value.value;
    }
  }
  void Finalize() override { shown_->Finalize(); }

  // Where the closing table goes: beside the console output, or away from the JSON or CSV
  // text that a script reads.
  std::FILE* table() const {
    std::fflush(stdout);
    return dynamic_cast<const benchmark::ConsoleReporter*>(shown_.get()) ? stdout : stderr;
  }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::set<std::string> medians_;
};

// The peer of a copy into fresh memory: malloc, memcpy and free of `bytes` bytes (the
// system's small pages, faulted in as the copy writes them).
inline void memcpy_fresh(benchmark::State& state, std::size_t bytes) {
  const std::string source(bytes, '\7');
  for (auto _ : state) {
    auto* copy = static_cast<char*>(std::malloc(bytes));
    std::memcpy(copy, source.data(), bytes);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The closing table of ours beside a peer: its heading, then a row per pair (the ratio is
// the peer's time over ours: above 1, ours is faster). A pair with a run missing (a
// filter left it out, it failed) has no row.
inline void print_ratio_heading(std::FILE* out) {
  std::fprintf(out, "\n| ours | time | peer | time | ratio |\n|---|---|---|---|---|\n");
}
inline void print_ratio_row(std::FILE* out, const std::map<std::string, double>& seconds, const std::string& ours,
                            const std::string& peer) {
  const auto a = seconds.find(ours), b = seconds.find(peer);
  if (a == seconds.end() || b == seconds.end()) return;
  std::fprintf(out, "| %s | %.3f ms | %s | %.3f ms | %.2f |\n", ours.c_str(), a->second * 1e3, peer.c_str(),
               b->second * 1e3, b->second / a->second);
}

// The end of the main function of a benchmark that closes with a table: runs the
// benchmarks that the command line selects, prints the table that `print(seconds, out)`
// makes of their times, and gives main's status.
template <class Print>
int run_benchmarks(Print&& print) {
  RunCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print(collector.seconds, collector.table());
  benchmark::Shutdown();
  return 0;
}

// The per-benchmark least time applies unless the command line sets one for all: a smoke
// run with --benchmark_min_time=0 then runs each benchmark once.
inline double min_time(int argc, char** argv, double preferred) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0) return 0;
  return preferred;
}

}  // namespace test_support

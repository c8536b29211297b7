// Helpers of the benchmarks that compare with a peer: putting a file's bytes on the device,
// and collecting the time per iteration of every run for the closing table.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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

// Hands every report on to the reporter that --benchmark_format asks for (console, JSON or
// CSV) and keeps the seconds per iteration by benchmark name (the function's, then its
// arguments: "data/1048576"), of single runs or the medians of repeated ones, for a closing
// table. Made after benchmark::Initialize, which reads the flags.
class SecondsCollector : public benchmark::BenchmarkReporter {
 public:
  std::map<std::string, double> seconds;

  SecondsCollector() : display_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& args = run.run_name.args;
      seconds[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  void Finalize() override { display_->Finalize(); }

  // Where a closing table goes: standard output beside the console report, standard error
  // beside JSON or CSV, so that what a program reads from standard output stays whole.
  std::FILE* table() const {
    std::fflush(stdout);
    return dynamic_cast<benchmark::ConsoleReporter*>(display_.get()) ? stdout : stderr;
  }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
};

}  // namespace test_support

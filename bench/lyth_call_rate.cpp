// Remote calls of the root proxy to a host that runs elsewhere: the C++ side of
// bench/python_application.py, which starts the test host program and compares these
// figures with the same calls made from Python.
//
//   bench_lyth_call_rate --port=N [Google Benchmark options]
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "remote_objects/client/lyth.hpp"

namespace {

int port = 0;

// version(): the smallest request and reply the host answers.
void BM_version(benchmark::State& state) {
  Remote::lyth::Client::Configuration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = static_cast<std::uint16_t>(port);
  configuration.threads = 3;
  const auto application = Remote::lyth::get_application(configuration);
  for (auto _ : state) benchmark::DoNotOptimize(application->version());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_version)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  if (port <= 0 || port > 65535) {
    std::cerr << "usage: bench_lyth_call_rate --port=N [benchmark options]\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

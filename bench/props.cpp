// Hot operations of property trees: sharing copies, typed reads, detaching, path lookups,
// text forms, walks, comparison and the JSON form.
#include <benchmark/benchmark.h>

#include "VelkIo/props/format.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/visitor.hpp"

namespace {

// Builds the tree that the copy, lookup, walk and JSON benchmarks share: 20 groups with values 0
// to 9.5 in steps of 0.5, one indexed path and a 4096-element array. The path set at
// "scan.axes(2).length" must stay the same as the one path_lookup reads.
OProp settings() {
  OProp root;
  for (int i = 0; i < 20; ++i) root["group" + std::to_string(i) + ".value"] = OProp(i * 0.5);
  root["scan.axes(2).length"] = OProp(1.5);
  root["data"] = OProp(OProparray<double>(4096, 1.0));
  return root;
}

void copy_and_read(benchmark::State& state) {
  const OProp root = settings();
  for (auto _ : state) {
    // The copy dies at the end of each pass, so its release is timed along with the copy and the
    // read.
    OProp copy = root;
    benchmark::DoNotOptimize(copy.get<OPropstruct>().size());
  }
}
BENCHMARK(copy_and_read);

void copy_and_detach_array(benchmark::State& state) {
  const OProp data(OProparray<double>(static_cast<std::size_t>(state.range(0)), 1.0));
  for (auto _ : state) {
    // A fresh copy each pass shares the array with data again, so the write below has to detach
    // every time; one copy kept outside the loop would detach only once.
    OProp copy = data;
    copy.set_arr<double>(0)[0] = 2;
    benchmark::DoNotOptimize(copy.content());
  }
  // 8 is the size of a double: Arg(1 << 10) counts 8192 bytes per pass.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(copy_and_detach_array)->Arg(1 << 10)->Arg(1 << 16);

void path_lookup(benchmark::State& state) {
  OProp root = settings();
  for (auto _ : state) benchmark::DoNotOptimize(root.getp("scan.axes(2).length"));
}
BENCHMARK(path_lookup);

void array_to_text(benchmark::State& state) {
  const OProp data(OProparray<double>(4096, 0.1));
  for (auto _ : state) benchmark::DoNotOptimize(velk_val2string(data));
}
BENCHMARK(array_to_text);

void walk(benchmark::State& state) {
  const OProp root = settings();
  // One visitor serves all passes, so its construction is not timed.
  OPropVisitor visitor;
  for (auto _ : state) benchmark::DoNotOptimize(visitor.run(root));
}
BENCHMARK(walk);

// Two structures of n members, the second in the opposite member order.
void compare_structures(benchmark::State& state) {
  OPropstruct forward, backward;
  const auto n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) forward.emplace_back("member" + std::to_string(i), OProp(i));
  // The test reads i before decrementing it, so for n = 16 the body sees 15 down to 0.
  for (int i = n; i-- > 0;) backward.push_back(forward[static_cast<std::size_t>(i)]);
  const OProp a(forward), b(backward);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(compare_structures)->Arg(16)->Arg(1000)->Arg(80000);

void json_form(benchmark::State& state) {
  const OProp root = settings();
  for (auto _ : state) benchmark::DoNotOptimize(JSON::get_value(root));
}
BENCHMARK(json_form);

}  // namespace

BENCHMARK_MAIN();

// Property XML: writing and reading a large value array and a wide structure, next to
// TinyXML parsing and printing the same text alone (building no property tree), and, for
// the array, formatting its doubles alone, the least any writer of the text must do.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "VelkIo/props/xml.hpp"

namespace {

OProp double_array() {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> values(-1e3, 1e3);
  OProparray<double> a(1000000);
  for (double& v : a) v = values(random);
  return OProp(std::move(a));
}

OProp wide_structure() {
  OProp root;
  OPropstruct& s = root.set<OPropstruct>();
  for (int i = 0; i < 10000; ++i) s.emplace_back("member" + std::to_string(i), OProp(i * 0.25));
  return root;
}

const OProp& tree(int which) {
  static const OProp trees[] = {double_array(), wide_structure()};
  return trees[which];
}

const std::string& text(int which) {
  static const std::string texts[] = {velk_export_xml(tree(0), 2), velk_export_xml(tree(1), 2)};
  return texts[which];
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "1e6 doubles" : "1e4 members");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text(state.range(0)).size()));
}

void export_xml(benchmark::State& state) {
  const OProp& t = tree(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(velk_export_xml(t, 2));
  label(state);
}
BENCHMARK(export_xml)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void import_xml(benchmark::State& state) {
  const std::string& t = text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(velk_import_xml(t, 0));
  label(state);
}
BENCHMARK(import_xml)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void tinyxml_parse(benchmark::State& state) {
  const std::string& t = text(state.range(0));
  TiXmlBase::SetCondenseWhiteSpace(false);
  for (auto _ : state) {
    TiXmlDocument document;
    document.Parse(t.c_str(), nullptr, TIXML_ENCODING_UTF8);
    benchmark::DoNotOptimize(document.FirstChild());
  }
  label(state);
}
BENCHMARK(tinyxml_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void tinyxml_print(benchmark::State& state) {
  const std::string& t = text(state.range(0));
  TiXmlBase::SetCondenseWhiteSpace(false);
  TiXmlDocument document;
  document.Parse(t.c_str(), nullptr, TIXML_ENCODING_UTF8);
  for (auto _ : state) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    benchmark::DoNotOptimize(printer.Str().size());
  }
  label(state);
}
BENCHMARK(tinyxml_print)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// std::to_chars of the array's doubles with 17 significant digits, separated by spaces,
// into a buffer made once.
void to_chars_doubles(benchmark::State& state) {
  const auto& values = tree(0).get<OProparray<double>>();
  std::vector<char> buffer(values.size() * 26);
  for (auto _ : state) {
    char* p = buffer.data();
    char* const end = p + buffer.size();
    for (double v : values) {
      p = std::to_chars(p, end, v, std::chars_format::general, 17).ptr;
      *p++ = ' ';
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel("1e6 doubles");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text(0).size()));
}
BENCHMARK(to_chars_doubles)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();

// Loading OME documents of organisation and instrument elements at three sizes N. Time
// should grow linearly with N: compare N = 10000 with N = 1000.
//   UpgradeLegacyDyes  the older dye annotation of N dyes becomes N dyes with colour maps
//                      and N bands that name them, while the document loads.
//   LoadInstrument     an instrument of N detectors and N objectives, each with its
//                      extension annotation, loaded and written.
//   CopyInstrument     that document copied into a new root: every extension is copied
//                      as a new annotation with a fresh ID.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "VelkIo/ome/root.hpp"

namespace {

std::string legacy_text(int dyes) {
  std::string t = R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">)"
                  R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/></Project>)"
                  R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")";
  t += OME::Project::legacy_name_space_value;
  t += R"("><Value>)";
  for (int i = 1; i <= dyes; ++i)
    t += R"(<dye name="dye )" + std::to_string(i) + R"(" display_color="4278255360">)"
         R"(<description>d</description></dye>)";
  t += "</Value></XMLAnnotation></StructuredAnnotations></OME>";
  return t;
}

std::string instrument_text(int parts) {
  std::string t = R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">)"
                  R"(<Instrument ID="Instrument:1">)";
  std::string annotations;
  int annotation = 0;
  auto extension = [&](const char* name_space, const char* inner) {
    const std::string id = "Annotation:" + std::to_string(++annotation);
    annotations += R"(<XMLAnnotation ID=")" + id + R"(" Namespace=")" + name_space +
                   R"("><Value><extension )" + inner + R"(/></Value></XMLAnnotation>)";
    return R"(<AnnotationRef ID=")" + id + R"("/>)";
  };
  for (int i = 1; i <= parts; ++i) {
    const std::string id = std::to_string(i);
    t += R"(<Detector ID="Detector:)" + id + R"(" Type="Other" Gain="2">)" +
         extension(OME::Detector::Extension::name_space_value,
                   R"(other_type="SPAD" dead_time="20" dead_time_unit="ns")") +
         "</Detector>";
    t += R"(<Objective ID="Objective:)" + id + R"(" Immersion="Other" LensNA="1.3">)" +
         extension(OME::Objective::Extension::name_space_value, R"(other_immersion="Silicone")") +
         "</Objective>";
  }
  t += "</Instrument><StructuredAnnotations>" + annotations + "</StructuredAnnotations></OME>";
  return t;
}

template <std::string (*make)(int)>
const std::string& text_of(int size) {
  static std::map<int, std::string> texts;
  auto it = texts.find(size);
  if (it == texts.end()) it = texts.emplace(size, make(size)).first;
  return it->second;
}

void BM_UpgradeLegacyDyes(benchmark::State& state) {
  const std::string& text = text_of<legacy_text>(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OME::Root root(text);
    benchmark::DoNotOptimize(root.ome().bands());
  }
}
BENCHMARK(BM_UpgradeLegacyDyes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadInstrument(benchmark::State& state) {
  const std::string& text = text_of<instrument_text>(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OME::Root root(text);
    benchmark::DoNotOptimize(root.XML());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadInstrument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CopyInstrument(benchmark::State& state) {
  OME::Root source(text_of<instrument_text>(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    OME::Root copy;
    copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyInstrument)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

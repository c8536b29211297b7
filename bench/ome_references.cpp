// Loading and writing OME documents whose elements refer to each other: N images of two
// channels each, every image and channel with its extension annotation and the channels
// with light source and detector settings, one dataset and one folder that list every
// image. Time should grow linearly with N: compare N = 10000 with N = 1000.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

std::string document_text(int images) {
  static constexpr auto image_extension = OME::extension_name_space("/ome/image/extension");
  static constexpr auto channel_extension = OME::extension_name_space("/ome/channel/extension");
  static constexpr auto folder_extension = OME::extension_name_space("/ome/folder/extension");
  std::string t = R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">)";
  std::string annotations, image_references;
  int annotation = 0;
  auto extension = [&](const char* name_space) {
    const std::string id = "Annotation:" + std::to_string(++annotation);
    annotations += R"(<XMLAnnotation ID=")" + id + R"(" Namespace=")" + name_space +
                   R"("><Value><extension/></Value></XMLAnnotation>)";
    return R"(<AnnotationRef ID=")" + id + R"("/>)";
  };
  t += R"(<Instrument ID="Instrument:1"><Laser ID="LightSource:1"/>)"
       R"(<Detector ID="Detector:1"/></Instrument>)";
  for (int i = 1; i <= images; ++i) {
    const std::string id = std::to_string(i);
    t += R"(<Image ID="Image:)" + id + R"(" Name="image )" + id + R"(">)";
    t += R"(<InstrumentRef ID="Instrument:1"/>)";
    t += R"(<Pixels DimensionOrder="XYCZT" ID="Pixels:)" + id +
         R"(" SizeC="2" SizeT="1" SizeX="512" SizeY="512" SizeZ="1" Type="uint16">)";
    for (int c = 0; c < 2; ++c) {
      t += R"(<Channel ID="Channel:)" + id + ":" + std::to_string(c) + R"(">)";
      t += R"(<LightSourceSettings ID="LightSource:1" Wavelength="488"/>)"
           R"(<DetectorSettings ID="Detector:1"/>)";
      t += extension(channel_extension.c_str()) + "</Channel>";
    }
    t += "</Pixels>" + extension(image_extension.c_str()) + "</Image>";
    image_references += R"(<ImageRef ID="Image:)" + id + R"("/>)";
  }
  t += R"(<Dataset ID="Dataset:1">)" + image_references + "</Dataset>";
  t += R"(<Folder ID="Folder:1">)" + image_references + extension(folder_extension.c_str()) +
       "</Folder>";
  t += "<StructuredAnnotations>" + annotations + "</StructuredAnnotations></OME>";
  return t;
}

const std::string& text_of(int images) {
  static std::map<int, std::string> texts;
  auto it = texts.find(images);
  if (it == texts.end()) it = texts.emplace(images, document_text(images)).first;
  return it->second;
}

void BM_LoadAndWrite(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OME::Root root(text);
    benchmark::DoNotOptimize(root.XML());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadAndWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A resolution of a loaded document (its references linked already: every element is
// visited once, nothing is searched).
void BM_Resolve(benchmark::State& state) {
  OME::Root root(text_of(static_cast<int>(state.range(0))));
  for (auto _ : state) root.resolve_references();
}
BENCHMARK(BM_Resolve)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A copy into a new document: the extension annotations are copied with fresh IDs and
// every reference is linked afresh.

void BM_Copy(benchmark::State& state) {
  OME::Root source(text_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    OME::Root copy;
    copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

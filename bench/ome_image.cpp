// Images with many planes: loading, resolving and writing a document whose image has 4
// channels and 50,000 planes; the new-image constructor for a 2048 x 2048 image with
// Z 500, T 10 and C 4 (20,000 planes); setting the exposure time of every plane at 25,000
// and 50,000 planes (and around them), which visits the plane list in one walk.
// --divide_counts=N divides the counts of planes (and the Z of the new image) by N.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "VelkIo/ome/root.hpp"
#include "support/bench_counts.hpp"

namespace {

int count_divisor = 1;

// A count of planes divided for a quick run: whole time points of 4 channels.
int planes(long n) { return static_cast<int>(test_support::divided(n / 4, count_divisor) * 4); }

// One image of 4 channels and `planes` planes (Z 1, C 4, T planes / 4).
std::string document_text(int planes) {
  const int t = planes / 4;
  std::string text = R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">)"
                     R"(<Image ID="Image:1" Name="series"><AcquisitionDate>2024-03-05T14:07:09)"
                     R"(</AcquisitionDate><Pixels ID="Pixels:1" DimensionOrder="XYCZT")"
                     R"( Type="uint16" BigEndian="false" SizeX="512" SizeY="512" SizeZ="1")"
                     R"( SizeC="4" SizeT=")" +
                     std::to_string(t) + R"(" PhysicalSizeX="0.1" PhysicalSizeY="0.1">)";
  for (int c = 0; c < 4; ++c)
    text += R"(<Channel ID="Channel:)" + std::to_string(c + 1) +
            R"(" SamplesPerPixel="1" Color="-1" EmissionWavelength="520"/>)";
  text += "<MetadataOnly/>";
  for (int i = 0; i < t; ++i)
    for (int c = 0; c < 4; ++c)
      text += R"(<Plane TheZ="0" TheT=")" + std::to_string(i) + R"(" TheC=")" +
              std::to_string(c) + R"(" DeltaT=")" + std::to_string(i * 0.05) +
              R"(" DeltaTUnit="s" ExposureTime="10" ExposureTimeUnit="ms" PositionX="1.5")"
              R"( PositionXUnit="mm"/>)";
  return text + "</Pixels></Image></OME>";
}

const std::string& text_of(int planes) {
  static std::map<int, std::string> texts;
  auto it = texts.find(planes);
  if (it == texts.end()) it = texts.emplace(planes, document_text(planes)).first;
  return it->second;
}

void BM_Load(benchmark::State& state) {
  const std::string& text = text_of(planes(50'000));
  for (auto _ : state) {
    OME::Root root(text);
    benchmark::DoNotOptimize(root.ome().images().front().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Resolve(benchmark::State& state) {
  OME::Root root(text_of(planes(50'000)));
  for (auto _ : state) root.resolve_references();
}
// The planes are not visited: channels, references and the grid only.
BENCHMARK(BM_Resolve)->Unit(benchmark::kMicrosecond);

void BM_XML(benchmark::State& state) {
  OME::Root root(text_of(planes(50'000)));
  for (auto _ : state) benchmark::DoNotOptimize(root.XML());
}
BENCHMARK(BM_XML)->Unit(benchmark::kMillisecond);

void BM_NewImage(benchmark::State& state) {
  OME::Image::Dimensions d;
  d.data_type = OME::Image::Data_Type::uint16;
  d.dimension_order = OME::Image::Dimension_Order::XYZTC;
  d.x = 2048;
  d.y = 2048;
  d.z = static_cast<decltype(d.z)>(test_support::divided(500, count_divisor));
  d.t = 10;
  d.c = 4;
  d.voxel_shape_in_meters = {1e-7, 1e-7, 5e-7};
  for (auto _ : state) {
    OME::Root root;
    benchmark::DoNotOptimize(root.ome().images().emplace_back(d)->planes().size());
  }
}
BENCHMARK(BM_NewImage)->Unit(benchmark::kMillisecond);

void BM_SetPlaneExposureTime(benchmark::State& state) {
  OME::Root root(text_of(planes(state.range(0))));
  auto& image = root.ome().images().front();
  double seconds = 0;
  for (auto _ : state) image.set_plane_exposure_time(std::chrono::duration<double>(seconds += 1e-3));
  state.SetItemsProcessed(state.iterations() * planes(state.range(0)));
}
BENCHMARK(BM_SetPlaneExposureTime)->Arg(6'250)->Arg(12'500)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return test_support::run_benchmarks(argc, argv, count_divisor); }

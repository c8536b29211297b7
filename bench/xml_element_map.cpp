// Reading and writing a multi-megabyte metadata document in the XML element map shape.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_writer.hpp"

namespace {

// About 5 MB: one image with many planes and channels, some text and escapes.
const std::string& document_text() {
  // Built once, on the first call, and shared by the three benchmarks; each fetches it before its
  // timed loop, so the building is not measured.
  static const std::string text = [] {
    std::string t = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<OME xmlns="http://example.org/ome/2016-06" )"
                    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";
    for (int image = 0; image < 8; ++image) {
      const std::string id = std::to_string(image);
      // The escaped ampersand here and the angle brackets in the description give the reader
      // entities to decode.
      t += R"(<Image ID="Image:)" + id + R"(" Name="stack &amp; )" + id + R"(">)";
      t += "<Description>Acquired with the second detector &lt;gain 2&gt;</Description>";
      t += R"(<Pixels DimensionOrder="XYCZT" ID="Pixels:)" + id +
           R"(" PhysicalSizeX="0.125" SizeC="4" SizeT="1000" SizeZ="5" Type="uint16">)";
      for (int c = 0; c < 4; ++c)
        t += R"(<Channel Color="-1" ID="Channel:)" + id + ":" + std::to_string(c) +
             R"(" Name="channel )" + std::to_string(c) + R"("/>)";
      // Four channels and five planes share no factor, so each run of 20 values of p meets every
      // TheC and TheZ pair once before TheT steps. The last, p = 2999, gives DeltaT 2.999000, TheC
      // 3, TheT 149 and TheZ 4.
      for (int p = 0; p < 3000; ++p)
        t += R"(<Plane DeltaT=")" + std::to_string(p * 0.001) + R"(" ExposureTime="INF" TheC=")" +
             std::to_string(p % 4) + R"(" TheT=")" + std::to_string(p / 20) + R"(" TheZ=")" +
             std::to_string(p % 5) + R"("/>)";
      t += "</Pixels></Image>";
    }
    t += "</OME>";
    return t;
  }();
  return text;
}

void BM_ReadRange(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // A new value for each pass, so nothing parsed earlier is reused; it is declared before the
    // reader that refers to it and so outlives it.
    JSON::Value value;
    JSON::XML_Reader reader(value);
    const char* p = text.data();
    if (!reader.read(p, p + text.size())) state.SkipWithError("incomplete");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond);

void BM_ReadStream(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // The stream copies the whole text inside the timed loop, a cost that BM_ReadRange does not
    // have.
    std::istringstream in(text);
    JSON::Value value;
    JSON::XML_Reader reader(value);
    if (!reader.read(in)) state.SkipWithError("incomplete");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const std::string& text = document_text();
  JSON::Value value;
  JSON::XML_Reader reader(value);
  const char* p = text.data();
  // Parsed once, ahead of the loop, so that only the writing is timed.
  reader.read(p, p + text.size());
  for (auto _ : state) {
    // Starts empty each time, so the growth of its buffer is part of the measured time.
    std::ostringstream out;
    JSON::write_to_XML(value, out);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes of the source document, not of the output, which puts the rate on the same
  // scale as the two read benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Reading and writing JSON text with this library, nlohmann/json, RapidJSON and simdjson.
//
// Workloads:
//  - Messages: a stream of remote-call messages (requests, results, callback requests and
//    their replies, notifications). This library's reader frames the stream itself from
//    8 KiB pieces, as the transport feeds it; nlohmann/json gets every message pre-framed
//    (it has no incremental reader); RapidJSON reads message after message from the whole
//    stream with kParseStopWhenDoneFlag. Writing serialises every message on its own.
//  - Document: one ~10 MB document of nested lists and maps, numbers and strings.
//  - Numbers: one list of 500,000 doubles and integers, and the same numbers as a stream of
//    top-level values, which builds no containers.
// RapidJSON reads doubles in two modes: its default one rounds some of them wrongly (about
// 10% of the document's), kParseFullPrecisionFlag reads them exactly as this library does
// and is the fair comparison. simdjson (its DOM, reading padded text whole) shows the limit
// of what a parser can do; it builds no tree of owning values.
// Every figure is bytes of JSON text per second. --divide_counts=N divides the sizes of the
// three data sets by N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "VelkIo/json/json.hpp"
#include "support/bench_counts.hpp"

namespace {

// Measures how fast four JSON libraries read and write the same generated texts. messages(),
// document(), numbers() and number_stream() each build their text on the first call and keep it in
// a function-local static, so the benchmarks share one copy and build it outside their timed
// loops. The write benchmarks also parse their input before timing starts. Readers that find the
// ends of values in a stream themselves compare their count with the generated one. count_divisor
// scales the texts and is read while they are built, so it needs its final value before the first
// benchmark body runs.
int count_divisor = 1;

// The numbers of the third data set: pairs of a double and an integer.
std::size_t number_count() {
  // Halving and doubling in integers drops an odd remainder, so 33,333 becomes 33,332. numbers()
  // adds values in pairs, and the stream readers expect exactly this count.
  return static_cast<std::size_t>(test_support::divided(500'000, count_divisor, 2) / 2 * 2);
}

// The messages lie back to back in text with no separator. Message i runs from ends[i - 1], or 0
// for the first, up to ends[i].
struct Message_Stream {
  std::string text;
  std::vector<std::size_t> ends;  // end offset of every message
};

// Goes through the JSON writer so that quotes inside s are escaped; pasted in raw, property_xml
// would end its string early and break the message.
std::string quoted(const std::string& s) { return JSON::dump(JSON::Value(s)); }

const Message_Stream& messages() {
  // The lambda runs once, on the first call; later calls return the same object, so references and
  // pointers into its text stay valid until the program ends.
  static const Message_Stream stream = [] {
    Message_Stream s;
    // The fixed seed repeats the same text from run to run. The standard does not fix the
    // algorithm of uniform_real_distribution, so another standard library may produce other
    // doubles.
    std::mt19937 random(1);
    std::uniform_real_distribution<double> real(-1000.0, 1000.0);
    // The string is bounded by what format_number returns, so the buffer needs no terminator.
    auto number = [&] {
      char buffer[JSON::number_text_size];
      return std::string(buffer, JSON::format_number(buffer, real(random)));
    };
    const char* names[] = {"Measurement 1", "FLIM overview", "Z-stack 0.5 um", "Time lapse",
                           "Spectral scan", "Calibration"};
    const std::string property_xml =
        "<root oprop_version=\"1\"><struct name=\"settings\"><double name=\"gain\">1.5"
        "</double><string name=\"label\">\"laser\" &amp; detector</string></struct></root>";
    // The loop ends on size, not on a number of messages, so the last message may run past the
    // target. ids start at 1, so the stream opens with case 1 and then takes the seven kinds in
    // turn.
    for (long id = 1; s.text.size() < static_cast<std::size_t>(test_support::divided(2'000'000, count_divisor)); ++id) {
      std::string m;
      switch (id % 7) {
        case 0:
          m = R"({"method":"Lyth.measurement_names","params":[0],"id":)" + std::to_string(id) + "}";
          break;
        case 1: {
          m = R"({"id":)" + std::to_string(id) + R"(,"result":[)";
          // Gives 2 to 7 names; n is drawn once, before the first pass.
          for (int i = 0, n = 2 + static_cast<int>(random() % 6); i < n; ++i) {
            if (i) m += ',';
            m += quoted(names[random() % 6]);
          }
          m += "]}";
          break;
        }
        case 2:
          m = R"({"method":"call","params":[)" + std::to_string(random() % 64) + R"(,[{"":)" +
              number() + R"(,"i":)" + number() + R"(},"state",[)" + number() + "," +
              std::to_string(random() % 100000) + R"(]]],"id":)" + std::to_string(id) + "}";
          break;
        case 3:
          m = R"({"deletions":[)" + std::to_string(random() % 1000) + "," +
              std::to_string(random() % 1000) + R"(],"id":)" + std::to_string(id) +
              R"(,"result":null})";
          break;
        case 4:
          m = R"({"method":"Value.get","params":[)" + std::to_string(random() % 500) +
              R"(,"/devices/laser/power"],"id":)" + std::to_string(id) + "}";
          break;
        case 5:
          // The XML is full of double quotes, each of which quoted() escapes, so this kind makes
          // readers undo many escapes in one string.
          m = R"({"id":)" + std::to_string(id) + R"(,"result":)" + quoted(property_xml) + "}";
          break;
        // Reached only when id % 7 is 6. The message carries no id, since a notification expects
        // no reply.
        default:
          m = R"({"method":"Stack.delete","params":[)" + std::to_string(random() % 1000) + "]}";
          break;
      }
      s.text += m;
      // Recorded after the append, so the last entry equals text.size() and ends.size() is the
      // number of messages that readers must find.
      s.ends.push_back(s.text.size());
    }
    return s;
  }();
  return stream;
}

const std::string& document() {
  static const std::string text = [] {
    std::mt19937 random(2);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    JSON::Array records;
    // Running estimate of the final text's size, so that the loop can stop without writing the
    // whole document each time.
    std::size_t approx = 0;
    for (int i = 0; approx < static_cast<std::size_t>(test_support::divided(10'000'000, count_divisor)); ++i) {
      JSON::Array samples;
      for (int k = 0; k < 24; ++k) samples.emplace_back(real(random));
      JSON::Array counts;
      for (int k = 0; k < 8; ++k) counts.emplace_back(static_cast<unsigned>(random() % 100000));
      // Each record mixes doubles, integers, literals, nested objects and a name with escaped
      // quotes; record 5 is named stack 5 "channel" 1.
      JSON::Object record{
          {"id", i},
          {"name", "stack " + std::to_string(i) + " \"channel\" " + std::to_string(i % 4)},
          {"samples", std::move(samples)},
          {"counts", std::move(counts)},
          {"flags", JSON::Array{true, false, nullptr}},
          {"axes", JSON::Array{JSON::Object{{"label", "x"}, {"unit", "um"}, {"length", 512}},
                               JSON::Object{{"label", "t"}, {"unit", "s"}, {"length", 0.25}}}},
      };
      // The 1 stands for the comma between records. This has to come before the move below, which
      // leaves record without its content.
      approx += JSON::dump(JSON::Value(record)).size() + 1;
      records.emplace_back(std::move(record));
    }
    return JSON::dump(JSON::Value(JSON::Object{{"records", std::move(records)}}));
  }();
  return text;
}

// A list of 500,000 numbers as the remote calls carry them: doubles with 17 significant
// digits, and integers. The reading of numbers, with as little else as a value can have.
const std::string& numbers() {
  static const std::string text = [] {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    JSON::Array list;
    // Each pass adds one double and one integer, so the list holds number_count() values in all.
    for (std::size_t i = 0; i < number_count() / 2; ++i) {
      list.emplace_back(real(random));
      // Maps 0..1,999,999 to -1,000,000..999,999. The cast comes before the subtraction because
      // random() is unsigned and would wrap around instead of going negative.
      list.emplace_back(static_cast<long long>(random() % 2000000) - 1000000);
    }
    return JSON::dump(JSON::Value(std::move(list)));
  }();
  return text;
}

// The same numbers as top-level values one after the other, separated by spaces: reading
// them builds no containers, so nothing but the reading of numbers is measured.
const std::string& number_stream() {
  static const std::string text = [] {
    // Cuts off the outer brackets: [1.5,-2] becomes 1.5,-2 here and "1.5 -2 " at the end.
    std::string s = numbers().substr(1, numbers().size() - 2);
    // Replacing every comma is right only because the list holds nothing but numbers; a comma
    // inside a string would be changed too.
    for (char& c : s)
      if (c == ',') c = ' ';
    // A number has no closing character, so a reader fed in pieces can tell that the last one is
    // complete only when something follows it.
    return s + ' ';
  }();
  return text;
}

// ---- this library ---------------------------------------------------------------------------

// Reads every value of `text`, fed in 8 KiB pieces as the transport feeds it; there must be
// `expected` of them.
void velk_read_stream(benchmark::State& state, const std::string& text, std::size_t expected) {
  constexpr std::size_t piece = 8192;
  for (auto _ : state) {
    // One reader lasts for the whole text, because a value may begin in one piece and end in a
    // later one. A new one for each piece would lose the part already read.
    JSON::Reader reader;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const char* p = text.data() + at;
      // Clips the last piece: a text of 10,000 bytes is fed as 8192 and then 1808.
      const char* end = text.data() + std::min(at + piece, text.size());
      // read moves p forward and may return no value when the piece ends inside one. A piece can
      // also hold many values, so the loop goes on until the piece is used up.
      while (p != end)
        if (auto value = reader.read(p, end)) {
          // Using a property of the result keeps the compiler from dropping the parse.
          benchmark::DoNotOptimize(value->index());
          ++count;
        }
    }
    // A lost or split value would make the speed meaningless, so a wrong count marks the run as
    // failed.
    if (count != expected) state.SkipWithError("value count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void velk_parse(benchmark::State& state, const std::string& text) {
  // The parsed value is a temporary, so freeing its tree is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(JSON::parse(text).index());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void VelkIo_ReadMessages(benchmark::State& state) {
  velk_read_stream(state, messages().text, messages().ends.size());
}

void VelkIo_WriteMessages(benchmark::State& state) {
  const auto& s = messages();
  std::vector<JSON::Value> values;
  const char* p = s.text.data();
  JSON::Reader reader;
  // Parses the stream into values before timing, so that the loop below measures writing alone.
  while (p != s.text.data() + s.text.size())
    if (auto v = reader.read(p, s.text.data() + s.text.size())) values.push_back(std::move(*v));
  for (auto _ : state)
    for (const auto& v : values) benchmark::DoNotOptimize(JSON::dump(v).size());
  // The rate uses the size of the source text, not of the text written, so every library is
  // credited with the same bytes even if it formats numbers differently.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void VelkIo_ReadDocument(benchmark::State& state) { velk_parse(state, document()); }

void VelkIo_ReadNumbers(benchmark::State& state) { velk_parse(state, numbers()); }

void VelkIo_ReadNumberStream(benchmark::State& state) {
  velk_read_stream(state, number_stream(), number_count());
}

void VelkIo_WriteDocument(benchmark::State& state) {
  const auto& text = document();
  const JSON::Value value = JSON::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(JSON::dump(value).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void VelkIo_WriteDocumentToStream(benchmark::State& state) {
  const auto& text = document();
  const JSON::Value value = JSON::parse(text);
  for (auto _ : state) {
    // A new stream for each pass, so the growth of its buffer is timed, just as dump() builds a
    // new string each time.
    std::ostringstream out;
    out << value;
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- nlohmann/json --------------------------------------------------------------------------

void Nlohmann_ReadMessages(benchmark::State& state) {
  const auto& s = messages();
  for (auto _ : state) {
    std::size_t start = 0;
    // The recorded offsets frame each message, so this loop does no searching for message ends;
    // each message starts where the one before it ended.
    for (std::size_t end : s.ends) {
      auto value = nlohmann::json::parse(s.text.data() + start, s.text.data() + end);
      benchmark::DoNotOptimize(value.type());
      start = end;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void Nlohmann_WriteMessages(benchmark::State& state) {
  const auto& s = messages();
  // Holds the parsed messages so that only dump() falls inside the timed loop.
  std::vector<nlohmann::json> values;
  std::size_t start = 0;
  for (std::size_t end : s.ends) {
    values.push_back(nlohmann::json::parse(s.text.data() + start, s.text.data() + end));
    start = end;
  }
  for (auto _ : state)
    for (const auto& v : values) benchmark::DoNotOptimize(v.dump().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void Nlohmann_ReadDocument(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text).type());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Nlohmann_WriteDocument(benchmark::State& state) {
  const auto& text = document();
  const auto value = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- RapidJSON ------------------------------------------------------------------------------

template <unsigned Flags>
void rapid_read_messages(benchmark::State& state) {
  const auto& s = messages();
  for (auto _ : state) {
    // StringStream reads up to a terminating null, which c_str() guarantees.
    rapidjson::StringStream in(s.text.c_str());
    std::size_t count = 0;
    // This works as an end test because the text stops right at the last message's closing brace;
    // trailing whitespace would cause one more parse, which would fail.
    while (static_cast<std::size_t>(in.Tell()) < s.text.size()) {
      rapidjson::Document d;
      // Without kParseStopWhenDoneFlag, the next message after the first value would count as an
      // error. With it, the stream stays just behind the value, ready for the next pass.
      d.ParseStream<rapidjson::kParseStopWhenDoneFlag | Flags>(in);
      // Leaves count short, so the check after the loop reports the failure.
      if (d.HasParseError()) break;
      benchmark::DoNotOptimize(d.GetType());
      ++count;
    }
    if (count != s.ends.size()) state.SkipWithError("message count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void RapidJSON_ReadMessages(benchmark::State& state) {
  rapid_read_messages<rapidjson::kParseDefaultFlags>(state);
}

void RapidJSON_ReadMessagesFullPrecision(benchmark::State& state) {
  rapid_read_messages<rapidjson::kParseFullPrecisionFlag>(state);
}

template <class V>
std::size_t rapid_write(const V& value) {
  // A new buffer for each call, so its allocation is timed as it is in the dump() calls of the
  // other libraries. Only the size is returned, which avoids a further copy of the text.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetSize();
}

void RapidJSON_WriteMessages(benchmark::State& state) {
  const auto& s = messages();
  std::vector<rapidjson::Document> values;
  std::size_t start = 0;
  for (std::size_t end : s.ends) {
    values.emplace_back();
    // The length has to be passed because a message inside the stream has no terminator of its
    // own.
    values.back().Parse(s.text.data() + start, end - start);
    start = end;
  }
  for (auto _ : state)
    for (const auto& v : values) benchmark::DoNotOptimize(rapid_write(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

template <unsigned Flags>
void rapid_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Created inside the loop, so the document's memory is allocated and freed within the measured
    // time, as with the temporaries of the other tree-building readers.
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    benchmark::DoNotOptimize(d.GetType());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void RapidJSON_ReadDocument(benchmark::State& state) {
  rapid_parse<rapidjson::kParseDefaultFlags>(state, document());
}

void RapidJSON_ReadDocumentFullPrecision(benchmark::State& state) {
  rapid_parse<rapidjson::kParseFullPrecisionFlag>(state, document());
}

void RapidJSON_ReadNumbersFullPrecision(benchmark::State& state) {
  rapid_parse<rapidjson::kParseFullPrecisionFlag>(state, numbers());
}

void RapidJSON_ReadNumberStreamFullPrecision(benchmark::State& state) {
  const auto& text = number_stream();
  for (auto _ : state) {
    rapidjson::StringStream in(text.c_str());
    std::size_t count = 0;
    // One Document serves all numbers of a pass, unlike in rapid_read_messages, so setting up a
    // document for each value does not drown the reading of numbers.
    rapidjson::Document d;
    // Counts values instead of testing Tell(): the text ends in a space, so after the last number
    // the position is still short of the end, and another parse would find nothing and fail.
    while (count < number_count()) {
      d.ParseStream<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag>(in);
      if (d.HasParseError()) break;
      benchmark::DoNotOptimize(d.GetType());
      ++count;
    }
    if (count != number_count()) state.SkipWithError("number count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void RapidJSON_WriteDocument(benchmark::State& state) {
  const auto& text = document();
  rapidjson::Document d;
  // Runs once before the loop, so only rapid_write is timed.
  d.Parse(text.data(), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(rapid_write(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- simdjson -------------------------------------------------------------------------------

void SimdJSON_ReadMessages(benchmark::State& state) {
  const auto& s = messages();
  // simdjson may read beyond the end of its input, so the text is copied into a padded string. The
  // copy is made before the loop and is not timed.
  const simdjson::padded_string text(s.text);
  // Shared by all passes so that its buffers are reused. The elements point into the parser, so
  // they must be used before it parses again.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::size_t count = 0;
    simdjson::dom::document_stream stream;
    // get returns an error code, where zero means success, and puts the stream into its argument.
    if (parser.parse_many(text).get(stream)) {
      state.SkipWithError("parse_many");
      break;
    }
    for (auto value : stream) {
      simdjson::dom::element e;
      // A message that fails to parse ends the loop early, and the count check below then reports
      // it.
      if (value.get(e)) break;
      benchmark::DoNotOptimize(e.type());
      ++count;
    }
    if (count != s.ends.size()) state.SkipWithError("message count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void simd_parse(benchmark::State& state, const std::string& source) {
  const simdjson::padded_string text(source);
  // Keeps its buffers from pass to pass, so after the first pass mostly parsing is left to
  // measure, not allocation.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(text).get(e)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(e.type());
  }
  // size() leaves out the padding, so this equals the size of the source text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void SimdJSON_ReadDocument(benchmark::State& state) { simd_parse(state, document()); }

void SimdJSON_ReadNumbers(benchmark::State& state) { simd_parse(state, numbers()); }

}  // namespace

// The macros register during static initialisation, before main, and do not run the bodies, so no
// data set is built yet. Results come out in this order, which puts the libraries side by side for
// each workload.
BENCHMARK(VelkIo_ReadMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_ReadMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadMessagesFullPrecision)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdJSON_ReadMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_WriteMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_WriteMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_WriteMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadDocumentFullPrecision)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdJSON_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_ReadNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadNumbersFullPrecision)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdJSON_ReadNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_ReadNumberStream)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_ReadNumberStreamFullPrecision)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_WriteDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(VelkIo_WriteDocumentToStream)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_WriteDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSON_WriteDocument)->Unit(benchmark::kMillisecond);

// No registration callback is passed because the BENCHMARK lines have already registered
// everything.
int main(int argc, char** argv) { return test_support::run_benchmarks(argc, argv, count_divisor); }

// A short tour of what the libraries do: text encodings, JSON values and text, XML
// element maps, physical units, property trees with their XML and JSON forms, sample
// conversion and byte arrays shared through POSIX shared memory.
#include <sys/wait.h>
#include <unistd.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/core/array.hpp"
#include "VelkIo/core/units.hpp"
#include "VelkIo/json/json.hpp"
#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_writer.hpp"
#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "VelkIo/props/xml.hpp"
#include "strings/strings.hpp"

namespace {

void heading(const char* title) { fmt::print("\n== {}\n", title); }

void strings() {
  heading("text encodings");
  const std::string utf8 = "Gr\xc3\xb6\xc3\x9f" "e \xce\xbcm \xf0\x9f\x94\xac";
  const auto wide = qb::strings::detail::convert_encoding<wchar_t>(utf8.data(), utf8.size());
  const auto utf16 = qb::strings::detail::convert_encoding<char16_t>(utf8.data(), utf8.size());
  fmt::print("\"{}\": {} bytes of UTF-8, {} wide characters, {} UTF-16 units\n", utf8,
             utf8.size(), wide.size(), utf16.size());
  const std::string broken = "a\xc3(b\xff";
  fmt::print("malformed input is dropped, never an error: {} bytes give {} characters\n",
             broken.size(),
             qb::strings::detail::convert_encoding<wchar_t>(broken.data(), broken.size()).size());
}

void xml() {
  heading("XML element maps");
  const std::string text =
      R"(<?xml version="1.0" encoding="UTF-8"?><OME><Image ID="Image:0" Name="cells">)"
      R"(<Pixels SizeX="512" SizeY="512" Type="uint16"/></Image></OME>)";
  JSON::Value document;
  JSON::XML_Reader reader(document);
  const char* p = text.data();
  reader.read(p, p + text.size());
  fmt::print("as a JSON value: {}\n", document);
  std::ostringstream out;
  JSON::write_to_XML(document, out);
  fmt::print("written back unchanged: {}\n", out.str() == text);
}

void units() {
  heading("physical units");
  using Velk::units::RuntimeValue;
  RuntimeValue speed("1.5 mm/s");
  RuntimeValue time("40 s");
  RuntimeValue distance = speed;
  distance *= time;
  fmt::print("1.5 mm/s for 40 s = {}\n", distance.format(3, 3, -24, 24));
  fmt::print("compatible with \"um\": {}, with \"s\": {}\n",
             distance.is_compatible(RuntimeValue("um")), distance.is_compatible(RuntimeValue("s")));
}

void properties() {
  heading("property trees");
  OProp tree;
  tree["stage.x"] = 12.5;
  tree["stage.y"] = -3.25;
  tree["name"].set<OPropstring>().from_utf8("scan \xce\xb1");
  auto& gains = tree["detector.gains"].set_arr<double>(3);
  gains[0] = 1.0, gains[1] = 2.5, gains[2] = std::numeric_limits<double>::infinity();
  const std::string xml = velk_export_xml(tree, velk_xml_root);
  fmt::print("property XML ({} bytes): {}...\n", xml.size(), xml.substr(0, 96));
  const OProp back = velk_import_xml(xml, velk_xml_detect);
  fmt::print("read back equal: {}\n", back == tree);
  fmt::print("as JSON: {}\n", JSON::get_value(tree));
}

void conversion() {
  heading("sample conversion");
  const double in[] = {-1.0, 0.4, 127.5, 300.0, std::numeric_limits<double>::quiet_NaN()};
  std::uint8_t out[5] = {};
  const int rc = velk_dt_convert(velk_dt_double, velk_dt_uint8, in, out, 5);
  // Out-of-range values follow the processor's integer rules (truncate, keep the low
  // bits), the same at every optimisation level: -1 -> 255, 300 -> 44, NaN -> 0.
  fmt::print("double -> uint8 (rc {}): {} {} {} {} {}\n", rc, out[0], out[1], out[2], out[3],
             out[4]);
  fmt::print("logical -> double is refused: rc {}\n",
             velk_dt_convert(velk_dt_logical, velk_dt_double, in, out, 1));
}

void shared_memory() {
  heading("shared memory");
  Velk::Array samples(16);
  const std::string name = samples.share();
  fmt::print("16 bytes shared as {}\n", name);
  if (const pid_t child = fork(); child == 0) {
    Velk::Array view(name, 16);  // the same bytes, mapped in another process
    std::memcpy(view.data(), "hello from child", 16);
    _exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  fmt::print("parent reads: {}\n",
             std::string(reinterpret_cast<const char*>(samples.data()), samples.size()));
}

void json() {
  heading("JSON values");
  using JSON::Array;
  using JSON::Object;
  using JSON::Value;

  // A remote-call request as the transport builds it.
  Value request(Object{{"method", "Lyth.measurement_names"}, {"params", Array{0}}, {"id", 17}});
  Value copy = request;
  fmt::print("copy equals original: {}\n", copy == request);
  copy.get<Array>("params");  // path access: throws JSON::Bad_Access when missing
  std::get<Object>(copy)["id"] = 18u;
  fmt::print("after changing the id: {}\n", copy == request);

  // Integers keep their kind; 1 and 1.0 are equal numbers, true is not a number.
  fmt::print("1 == 1.0: {}, true == 1: {}\n", Value(1) == Value(1.0), Value(true) == Value(1));

  // Non-finite doubles and complex numbers have fixed JSON forms.
  const Value inf(std::numeric_limits<double>::infinity());
  fmt::print("infinity is held as the string \"{}\"\n", inf.get<std::string>());
  const Value z(std::complex<double>(1.5, -2));
  const auto back = z.get<std::complex<double>>();
  fmt::print("complex {}{:+}i read back from its map of {} members\n", back.real(), back.imag(),
             z.get<Object>().size());

  // JSON text: compact and indented, and back through the incremental reader, which
  // hands out each message of a stream as soon as its last byte arrives.
  fmt::print("compact: {}\n", request);
  fmt::print("indented:\n{}\n", JSON::dump(copy, true));
  const std::string stream = JSON::dump(request) + JSON::dump(copy);
  JSON::Reader reader;
  const char* p = stream.data();
  const char* const end = p + stream.size();
  const auto first = reader.read(p, p + 20);  // a piece that ends inside the first message
  fmt::print("after 20 bytes: {}\n", first ? "a message" : "nothing yet");
  while (p != end)
    if (auto message = reader.read(p, end))
      fmt::print("message with id {}, equal to what was sent: {}\n", message->get<int>("id"),
                 *message == request || *message == copy);

  // Range-checked reads.
  fmt::print("get<signed char>(127.0) = {}\n", Value(127.0).get<signed char>());
  try {
    Value(128).get<signed char>();
  } catch (const std::bad_variant_access& e) {
    fmt::print("get<signed char>(128) fails: {}\n", e.what());
  }
}

}  // namespace

int main() {
  try {
    strings();
    json();
    xml();
    units();
    properties();
    conversion();
    shared_memory();
  } catch (const std::exception& e) {
    fmt::print(stderr, "demo failed: {}\n", e.what());
    return 1;
  }
  return 0;
}

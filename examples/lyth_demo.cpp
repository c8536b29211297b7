// A short tour of what the libraries do.
#include <complex>
#include <limits>

#include <fmt/format.h>

#include "VelkIo/json/json.hpp"

int main() {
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
  return 0;
}

// Feeds arbitrary bytes to the XML reader. A document that reads completely is written back
// with the element map writer and read again: the second read must complete and give the
// same map, and writing that map must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_writer.hpp"

namespace {

bool read_all(const char* p, const char* end, JSON::Value& value) {
  JSON::XML_Reader reader(value);
  try {
    return reader.read(p, end);
  } catch (const JSON::XML_Reader::Unexpected&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  JSON::Value first;
  if (!read_all(begin, begin + size, first)) return 0;

  std::ostringstream out;
  JSON::write_to_XML(first, out);  // a map the reader made always has a writable shape
  const std::string text = out.str();

  JSON::Value second;
  if (!read_all(text.data(), text.data() + text.size(), second)) std::abort();
  if (!(second == first)) std::abort();

  std::ostringstream again;
  JSON::write_to_XML(second, again);
  if (again.str() != text) std::abort();
  return 0;
}

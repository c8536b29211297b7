// Unit texts on arbitrary input: parsing never crashes or runs away, and a value that
// parses is formatted into text that either parses back to the same unit or is refused.
// Some written forms are refused by design (the atto prefix, a composite whose denominator
// carries the sign, a number followed by an exa prefix without a blank); a form that
// parses must keep the dimension, and a single named unit its value too. Composite units
// keep only the dimension: a leading power applies to the number before it, so
// "2.00 m^2*kg" reads as 4 m^2 kg.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VelkIo/core/units.hpp"

namespace {

using Velk::units::BaseUnit;
using Velk::units::RuntimeValue;

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& written) {
  std::fprintf(stderr, "%s: '%s' was written as '%s'\n", what, text.c_str(), written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RuntimeValue value;
  if (!BaseUnit::parse(text, value)) {
    if (RuntimeValue(text).valid()) fail("assignment accepts what parse refuses", text, "");
    return 0;
  }
  if (!(RuntimeValue(text).is_compatible(value))) fail("assignment differs from parse", text, "");

  // Without and with a blank, without and with prefixes, at the full precision.
  for (int flags : {0, 1, 2, 3}) {
    const std::string written = value.format(16, flags, 0, 0);
    RuntimeValue back;
    if (!BaseUnit::parse(written, back)) continue;
    if (!back.is_compatible(value)) fail("dimension changed", text, written);
    if (value.is_single_unit() && !(back == value)) fail("value changed", text, written);
  }
  // Every precision writes something without failing.
  for (unsigned digits : {0u, 1u, 3u, 17u, 100u})
    for (int flags = 0; flags < 8; ++flags) (void)value.format(digits, flags, 0, 0);
  return 0;
}

// Property paths and the text form of values on arbitrary input: lookups never crash,
// the allocation-free validity check agrees with a real creating walk, and scalar texts
// read back to what they were written as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VelkIo/props/compare.hpp"
#include "VelkIo/props/format.hpp"
#include "VelkIo/props/oprop.hpp"

namespace {

OProp sample() {
  OProp root;
  root["a.b"] = OProp(1);
  root["v"] = OProp(OProparray<double>{0, 1, 2});
  root["c{1}.x"] = OProp(OPropstring(L"t"));
  root["s(1).m"] = OProp(2.5);
  return root;
}

std::size_t digits(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c >= '0' && c <= '9';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Lookups in an existing tree, without creating.
  // The error-text form raises the index failure of a struct array.
  OProp tree = sample();
  try {
    std::string error;
    (void)tree.getp(text, error, false);
  } catch (const std::runtime_error&) {
  }
  try {
    (void)std::as_const(tree).getp(text);
  } catch (const std::runtime_error&) {
  }

  // The validity check decides without building; a creating walk must agree with it
  // (small indexes only, so that the walk builds little).
  const bool valid = velk_prop_is_valid_path(text);
  if (digits(text) <= 6) {
    OProp scratch;
    bool walked = false;
    try {
      std::string e;
      auto [prop, index] = velk_prop_getp_ex(&scratch, text, e, true);
      walked = prop && index.empty();
    } catch (const std::exception&) {
    }
    if (walked != valid) std::abort();
  }

  // Scalars read from any text write a text that reads back to the same value.
  for (int code : {1, 2, 4, 8, 16, 32, 64, 128, 4096, 8192, 0x10000, 0x20000, 0x40000040,
                   0x40000080}) {
    const OProp value = velk_string2val(text, code);
    const std::string written = velk_val2string(value);
    const OProp back = velk_string2val(written, code);
    if (code != 0x20000 && !(back == value)) std::abort();
  }
  return 0;
}

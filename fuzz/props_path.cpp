// Property paths and the text form of values on arbitrary input: lookups never crash,
// creating lookups with index lists of any length build no more than their indexes ask
// for, the allocation-free validity check agrees with a real creating walk, and scalar
// texts read back to what they were written as.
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

// An upper bound of the elements a creating walk of `path` makes in a tree of small arrays:
// every '(...)', '{...}' or '/n' step may make or grow an array to the product of its
// indices plus one. A step whose product exceeds the element bound of creating lookups
// ends the walk before it allocates anything, and so does a step that does not read as
// an index.
double created_elements(const std::string& path) {
  constexpr double bound = 2147483647.0;
  double total = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char open = path[i];
    const bool slash =
        open == '/' && i + 1 < path.size() && path[i + 1] >= '0' && path[i + 1] <= '9';
    if (open != '(' && open != '{' && !slash) continue;
    std::size_t end = path.find_first_of("({./", i + 1);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(i, end - i);
    std::string numbers = step.substr(1);
    if (!slash) {
      if (step.size() < 2 || step.back() != (open == '(' ? ')' : '}')) return total;
      numbers.pop_back();
    }
    double product = 1, number = 0;
    for (char c : numbers) {
      if (c == ',') {
        product *= number + 1;
        number = 0;
      } else if (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
      } else if (c != ' ') {
        return total;
      }
    }
    product *= number + 1;
    if (product > bound) return total;
    total += product;
  }
  return total;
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
  // Creating lookups in it grow its arrays (only in their last dimension) and add members.
  if (created_elements(text) <= 100000) {
    try {
      std::string error;
      if (!velk_prop_getp_ex(&tree, text, error, true).first && error.empty()) std::abort();
    } catch (const std::runtime_error&) {
    }
  }

  // The validity check decides without building; a creating walk must agree with it.
  // Long index lists are walked whenever what they would build is small; indexes whose
  // product passes the element bound are refused without building.
  const bool valid = velk_prop_is_valid_path(text);
  const bool cheap = created_elements(text) <= 100000;
  if (cheap) {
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

// Property trees from outside JSON text through velk_import_json: importing never crashes,
// hangs or runs away with memory; it builds a tree or refuses the text with the errors of
// the JSON reader and the tree builder. A tree it builds exports, and the round trip of
// its text settles at once: the exported text imports to a tree whose text, imported and
// exported again, stays the same. (The first round may still change the text where JSON
// text cannot tell values apart: a complex part -0.0 is written "-0", which reads as the
// integer 0.)
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "VelkIo/props/prop_json.hpp"
#include "support/fuzz_fail.hpp"

using test_support::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OProp tree;
  try {
    tree = velk_import_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  std::string first;
  try {
    first = velk_export_json(tree);
  } catch (const std::exception& e) {
    fail("an imported tree did not export", &e);
  }
  try {
    const std::string second = velk_export_json(velk_import_json(first));
    if (velk_export_json(velk_import_json(second)) != second)
      fail("exported text does not settle after one round trip");
  } catch (const std::exception& e) {
    fail("exported text did not import", &e);
  }
  return 0;
}

// Property XML on arbitrary input: reading never crashes, hangs or runs away with memory,
// and whatever reads back is written and read again to the same text once the first round
// trip has settled its normal form (a struct array of one structure reads as a structure,
// an empty value as nothing, missing dimensions as a row).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "VelkIo/props/xml.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using test_support::fail;

void check_round_trip(const OProp& tree) {
  std::string second;
  try {
    const OProp back = velk_import_xml(velk_export_xml(tree, 2), 0);
    second = velk_export_xml(back, 2);
    const std::string third = velk_export_xml(velk_import_xml(second, 0), 2);
    if (third != second) fail("written text changed on a second round trip");
  } catch (const std::exception& e) {
    fail("text written by the writer did not read back", &e);
  }
  // The other forms read back to the same tree.
  try {
    const OProp back = velk_import_xml(second, 0);
    if (velk_export_xml(velk_import_xml(velk_export_xml(back, 1), 0), 2) != second ||
        velk_export_xml(velk_import_xml(velk_export_xml(back, 1 | 0x1000), 1), 2) != second)
      fail("form 1 read back differently");
  } catch (const std::exception& e) {
    fail("form 1 did not read back", &e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int flags : {0, 3}) {
    OProp tree;
    try {
      tree = velk_import_xml(text, flags);
    } catch (const std::exception&) {
      continue;
    }
    check_round_trip(tree);
  }
  return 0;
}

// Reading legacy raw ".dbl" images from arbitrary bytes with every kind of read code, and
// opening them as a container file: whatever the header promises, the calls deliver or
// refuse (result 0, "Error reading .dbl file."), never read or write past a buffer sized
// by what the file holds, nor allocate more than twice the file.
//
// Input: the bytes of the file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/raw_image.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/fuzz_files.hpp"

namespace {

namespace fs = std::filesystem;

void* code(int value) { return reinterpret_cast<void*>(std::intptr_t(value)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test_support::ScratchDir scratch("dbl-fuzz");
  const fs::path path = scratch.root / "input.dbl";
  test_support::put_bytes(path, data, size);

  // A caller's buffer is as large as the codes that convert in place need for the most
  // samples the file can hold (4 bytes each, widened to 8).
  std::vector<unsigned char> buffer(2 * size + 8);
  for (const int read_code : {160, 170, 171, 172, 173, 174, 175, 0}) {
    std::uint32_t sizes[4] = {};
    float lengths[4] = {};
    void* samples = code(read_code);
    const bool callers = read_code >= 170 && read_code <= 172;
    const int result = velk_dbl_read(path.c_str(), callers ? static_cast<void*>(buffer.data()) : sizes, lengths, &samples);
    if (result < 0 || result > 2) std::abort();
    if (!callers && read_code != 160 && read_code != 173 && result != 0) std::free(samples);
  }

  try {
    auto file = Velk::open_file(path, Velk::bf::DiskFile::Read);
    const auto stack = file->get_stack(0);
    std::vector<double> out(stack->number_of_elements());
    stack->read(velk_dt_double, out.data(), nullptr);
  } catch (const std::exception&) {
  }
  return 0;
}

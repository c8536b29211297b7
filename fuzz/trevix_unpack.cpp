// Fuzz target for restoring Trevix blobs. Every input is unpacked into a fresh target
// directory that holds symbolic links to a directory and a file outside it. Whatever the
// blob holds, the call returns or throws, and nothing outside the target changes: the
// outside directory keeps exactly its one file with its bytes, and the scratch root holds
// nothing but the two directories.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "VelkIo/data/archive.hpp"
#include "support/trevix_scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test_support::TrevixScratch scratch;
  scratch.reset_target();
  try {
    Trevix::Blob::buffer_to_fs(reinterpret_cast<const char*>(data), size, scratch.target);
  } catch (const std::exception&) {
  }
  scratch.check_outside();
  return 0;
}

// Fuzz target for restoring Trevix blobs. Every input is unpacked into a fresh target
// directory that holds symbolic links to a directory and a file outside it. Whatever the
// blob holds, the call returns or throws, and nothing outside the target changes: the
// outside directory keeps exactly its one file with its bytes, and the scratch root holds
// nothing but the two directories.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "VelkIo/data/archive.hpp"

namespace {

namespace fs = std::filesystem;

const char* const victim_bytes = "outside the target";

struct Scratch {
  fs::path root, outside, target;

  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "trevix-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    outside = root / "outside";
    target = root / "target";
    fs::create_directory(outside);
    std::ofstream(outside / "victim", std::ios::binary) << victim_bytes;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void reset_target() {
    fs::remove_all(target);
    fs::create_directory(target);
    fs::create_directory_symlink(outside, target / "link");
    fs::create_symlink(outside / "victim", target / "flink");
  }

  void check_outside() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    if (names != std::set<std::string>{"outside", "target"}) fail("the scratch root changed");
    names.clear();
    for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename());
    if (names != std::set<std::string>{"victim"}) fail("a file appeared outside the target");
    std::ifstream in(outside / "victim", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str() != victim_bytes) fail("a file outside the target was written");
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "trevix_unpack: %s\n", what);
    std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  scratch.reset_target();
  try {
    Trevix::Blob::buffer_to_fs(reinterpret_cast<const char*>(data), size, scratch.target);
  } catch (const std::exception&) {
  }
  scratch.check_outside();
  return 0;
}

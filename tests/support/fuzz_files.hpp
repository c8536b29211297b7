// Helpers of the fuzz targets whose input is a file: a folder of their own, in memory
// where there is one, and the input bytes written to a file in it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace test_support {

// Removed with everything in it when the target ends.
struct ScratchDir {
  TempDir dir;
  const std::filesystem::path& root;

  explicit ScratchDir(const char* prefix)
      : dir(prefix, std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                              : std::filesystem::temp_directory_path()),
        root(dir.path()) {}
};

inline void put_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  std::fclose(out);
}

}  // namespace test_support

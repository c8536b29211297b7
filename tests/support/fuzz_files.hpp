// Helpers of the fuzz targets whose input is a file: a folder of their own, in memory
// where there is one, the input bytes written to a file in it, what a folder holds, and
// the texts of a file's tags.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "VelkIo/json/value.hpp"
#include "support/fuzz_fail.hpp"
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

// A folder's content: relative path -> the file's bytes, or nothing for a folder. A
// symbolic link fails the target: what the library writes out makes none.
using Tree = std::map<std::string, std::optional<std::string>>;

inline Tree listing(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string key = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) fail("a symbolic link was made");
    if (entry.is_directory()) {
      tree[key] = std::nullopt;
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      tree[key] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

// The text member `key` of a tag, or "" where it has none.
inline std::string text_member(const JSON::Value& tag, const char* key) {
  const auto* object = std::get_if<JSON::Object>(&tag);
  if (!object) return {};
  const auto it = object->find(key);
  if (it == object->end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

}  // namespace test_support

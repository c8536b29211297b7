// The scratch folder of the Trevix fuzz targets: a target directory that holds symbolic
// links to a directory and a file outside it, and the check that nothing outside the
// target changed: the outside directory keeps exactly its one file with its bytes, and
// the scratch root holds nothing but the two directories (and the folders a target names
// as its own).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "support/fuzz_fail.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct TrevixScratch {
  std::filesystem::path root, outside, target;
  std::set<std::string> own;  // further folders below the root that the target uses

  explicit TrevixScratch(std::set<std::string> own_folders = {})
      : own(std::move(own_folders)), dir_("trevix-fuzz") {
    namespace fs = std::filesystem;
    root = dir_.path();
    outside = root / "outside";
    target = root / "target";
    fs::create_directory(outside);
    std::ofstream(outside / "victim", std::ios::binary) << victim_bytes;
    own.insert({"outside", "target"});
  }

  void reset_target() {
    namespace fs = std::filesystem;
    fs::remove_all(target);
    fs::create_directory(target);
    fs::create_directory_symlink(outside, target / "link");
    fs::create_symlink(outside / "victim", target / "flink");
  }

  void check_outside() const {
    namespace fs = std::filesystem;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    for (const auto& name : names)
      if (!own.count(name)) fail("the scratch root changed");
    names.clear();
    for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename());
    if (names != std::set<std::string>{"victim"}) fail("a file appeared outside the target");
    std::ifstream in(outside / "victim", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str() != victim_bytes) fail("a file outside the target was written");
  }

  static constexpr const char* victim_bytes = "outside the target";

 private:
  TempDir dir_;  // removed when the target ends
};

}  // namespace test_support

// Fuzz target for the local data files of scripts (Remote::File): container files opened for
// reading, and dataset folders packed into them as archive stacks.
//
// Input: one selector byte, then the bytes it is about.
// - Even selector: the bytes of a container file. Opening it either fails or gives a file
//   whose stacks, tags, archives and metadata read or fail, never crash or hang; what the
//   lists name is found: every dataset they list by its id, every live view by its stack
//   id. Archives are restored into a folder that holds links leading out of it: nothing
//   outside it changes. Only stacks of at most `most_bytes` of samples are read whole (and
//   restored), and archives are restored by their ids only from files whose stacks are all
//   that small.
// - Odd selector: a dataset folder, whose attributes file "zarr/trv/.zattrs" holds the bytes
//   up to the first NUL, and a data file beside it the bytes after it. The folder is packed
//   into a new container file, which is read again: it holds one archive, listed as a
//   dataset exactly when the attributes name one ("did"), found by that id, and restoring
//   it gives the folder back as it was.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/archive.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_transport/file.hpp"
#include "support/fuzz_fail.hpp"
#include "support/fuzz_files.hpp"
#include "support/trevix_scratch.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::fail;
using test_support::listing;
using test_support::text_member;
using test_support::Tree;

// The samples of a stack that is read whole.
constexpr std::size_t most_bytes = std::size_t(1) << 20;



struct Scratch {
  test_support::TrevixScratch trevix{{"input", "dataset", "restored"}};
  const fs::path file = trevix.root / "input" / "file.vbf";
  const fs::path dataset = trevix.root / "dataset";
  const fs::path restored = trevix.root / "restored";
  Scratch() {
    fs::create_directory(trevix.root / "input");
    fs::create_directory(dataset);
  }
};

bool is_invalid_id(const std::exception& e) {
  return std::string_view(e.what()) == "invalid stack id";
}

// Whether the stack's samples are at most most_bytes (a file may say anything).
bool small(const Remote::Stack& stack) {
  const std::size_t sample = velk_dt_get_size(static_cast<int>(stack.type()));
  return sample != 0 && stack.number_of_elements() <= most_bytes / sample;
}

// Every stack's metadata and tags through its proxy (of the first `most_stacks`), the
// archive of each small one restored into the target; whether every stack is small.
constexpr std::size_t most_stacks = 16;
bool read_stacks(Scratch& scratch, const Remote::File& file) {
  bool all_small = file.number_of_stacks() <= most_stacks;
  for (std::size_t i = 0; i < file.number_of_stacks() && i < most_stacks; ++i) {
    std::shared_ptr<Remote::Stack> stack;
    try {
      stack = file.read(i);
      stack->name();
      stack->description();
      stack->labels();
      stack->lengths();
      stack->offsets();
      for (std::size_t axis = 0; axis < stack->number_of_dimensions() && axis < 4; ++axis) {
        // A stack stored without its zeros may declare any axis length, and positions that
        // the file does not store are computed, one per column: only for axes of sizes that
        // a file of this target's could hold.
        if (stack->size(static_cast<int>(axis)) > most_bytes / sizeof(double)) continue;
        stack->col_labels(axis);
        stack->col_positions(axis);
        stack->xy_col_positions(axis);
      }
    } catch (const std::exception&) {
      all_small = false;  // a stack that does not read
      continue;
    }
    for (const bool tree : {false, true}) {
      try {
        tree ? void(stack->tag_("trevix")) : void(stack->tag("trevix"));
      } catch (const std::exception&) {
        // A tag of the other kind.
      }
    }
    if (!small(*stack)) {
      all_small = false;
      continue;
    }
    scratch.trevix.reset_target();
    try {
      file.unpack(i, scratch.trevix.target.string());
    } catch (const std::exception&) {
      // No archive, or one that does not restore.
    }
    scratch.trevix.check_outside();
  }
  return all_small;
}

void read_file(Scratch& scratch, const std::uint8_t* data, std::size_t size) {
  test_support::put_bytes(scratch.file, data, size);
  std::optional<Remote::File> file;
  try {
    file.emplace(scratch.file.string(), Remote::File::Read);
  } catch (const std::exception&) {
    return;
  }
  file->description();
  const bool all_small = read_stacks(scratch, *file);
  try {
    file->metadata();
  } catch (const std::exception&) {
  }
  // Lookups by tag pass over what they cannot read: they fail only as no stack matches
  // (or as a stack cannot be taken from the file, which read_stacks met first).
  JSON::Array datasets, liveviews;
  try {
    datasets = file->trevix_datasets();
    liveviews = file->trevix_liveviews();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& tag : liveviews) {
    try {
      file->read_by_sid(text_member(tag, "sid"));
    } catch (const std::exception& e) {
      if (is_invalid_id(e)) fail("a listed live view is not found by its stack id", &e);
    }
  }
  for (const auto& tag : datasets) {
    if (!all_small) break;  // restoring reads a stack whole
    const std::string aid = text_member(tag, "aid");
    scratch.trevix.reset_target();
    try {
      file->unpack(aid, scratch.trevix.target.string());
    } catch (const std::exception& e) {
      if (is_invalid_id(e)) fail("a listed dataset is not found by its id", &e);
    }
    scratch.trevix.check_outside();
  }
}

void pack_folder(Scratch& scratch, const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const fs::path folder = scratch.dataset / "zarr" / "trv";
  std::error_code ignored;
  fs::remove_all(scratch.dataset, ignored);
  fs::create_directories(folder);
  std::ofstream(folder / ".zattrs", std::ios::binary) << input.substr(0, nul);
  if (nul != std::string_view::npos)
    std::ofstream(folder / "0", std::ios::binary) << input.substr(nul + 1);
  const Tree before = listing(scratch.dataset);

  {
    Remote::File written(scratch.file.string(), Remote::File::Write);
    written.pack(scratch.dataset.string(), "label");
  }
  std::string did;
  try {
    did = Trevix::Archive::read_did(scratch.dataset);
  } catch (const std::exception&) {
    // No dataset id: the archive names none.
  }

  const Remote::File file(scratch.file.string(), Remote::File::Read);
  if (file.number_of_stacks() != 1) fail("a packed folder is not one stack");
  const auto datasets = file.trevix_datasets();
  if (datasets.size() != (did.empty() ? 0u : 1u))
    fail("the dataset of a folder is not listed as such");
  if (!did.empty() && text_member(datasets.front(), "aid") != did)
    fail("a dataset is listed under another id");
  if (!file.trevix_liveviews().empty()) fail("an archived dataset is listed as a live view");
  if (!did.empty()) file.read_by_sid(did);
  fs::remove_all(scratch.restored, ignored);
  file.unpack(did, scratch.restored.string());
  if (listing(scratch.restored) != before)
    fail("restoring the archive does not give the folder back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Warnings (stacks left out of an unfinished file, segments that end oddly) are expected.
  VelkError::set_global_warning_callback([](const VelkError&) {});
  static Scratch scratch;
  if (data[0] & 1)
    pack_folder(scratch, data + 1, size - 1);
  else
    read_file(scratch, data + 1, size - 1);
  return 0;
}

// Compaction of container files: the copy leaves out the reserved bytes stacks never used
// and moves every stored position behind them; files that need none are not copied;
// corrupt files and a destination that is the source are refused without losing anything.
#include "VelkIo/data/bf/compacter.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using namespace vbf_test;
using Velk::copy_file_if_sparse;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

// One stack record of a hand-made file: uint8 samples, then a footer block of `footer`
// bytes (0: a record of stack version 0, which ends with its data) and `spare` reserved
// bytes it never used.
struct Spec {
  Bytes data;
  std::uint32_t footer = 1528;
  std::uint64_t spare = 0;
  // false: the footer stores 0 as its end of the used area (as older writers did).
  bool used_field = true;
};

template <class T>
void put(Bytes& bytes, std::size_t at, T value) {
  if (at + sizeof value <= bytes.size()) set<T>(bytes, at, value);
}

Bytes footer_block(std::uint32_t size) {
  Bytes block(size, 0);
  put<std::uint32_t>(block, 0, size);
  // Dimensionless unit records: exponents 0/1 and factor 1.
  for (std::size_t unit = 0; unit < 16; ++unit) {
    const std::size_t at = 128 + 80 * unit;
    for (std::size_t i = 0; i < 9; ++i) put<std::int32_t>(block, at + 8 * i + 4, 1);
    put<double>(block, at + 72, 1.0);
  }
  return block;
}

// A version 2 file of these records one after another and an empty tag section. Built
// by hand, independently of the writer, so that the layouts the writer never makes
// (stack version 0, short and long footers) can be had too.
Bytes build(const std::vector<Spec>& specs) {
  Bytes file = {'V', 'E', 'L', 'K', '_', 'B', 'F', '\n', 0xFF, 0xFF, 2, 0, 0, 0};
  file.resize(34, 0);
  std::size_t link = 14;
  for (const Spec& spec : specs) {
    const std::uint64_t position = file.size();
    set<std::uint64_t>(file, link, position);
    link = position + 360;
    Bytes header(368, 0);
    const std::string magic = "VELK_BF_STACK\n";
    std::copy(magic.begin(), magic.end(), header.begin());
    set<std::uint16_t>(header, 14, 0xFFFF);
    set<std::uint32_t>(header, 16, spec.footer == 0 ? 0 : 7);
    set<std::uint32_t>(header, 20, 1);
    set<std::uint32_t>(header, 24, static_cast<std::uint32_t>(spec.data.size()));
    set<double>(header, 84, 1.0);
    set<std::uint32_t>(header, 324, 1);
    set<std::uint64_t>(header, 344, 1);
    set<std::uint64_t>(header, 352, spec.data.size());
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), spec.data.begin(), spec.data.end());
    if (spec.footer == 0) continue;
    const std::uint64_t footer = file.size();
    Bytes block = footer_block(spec.footer);
    const std::uint64_t used_end = footer + spec.footer + 4;  // the block and one empty axis label
    put<std::uint64_t>(block, 1432, used_end + spec.spare);
    put<std::uint64_t>(block, 1444, spec.used_field ? used_end : 0);
    file.insert(file.end(), block.begin(), block.end());
    file.resize(used_end + spec.spare, 0);
  }
  set<std::uint64_t>(file, 26, file.size());
  file.resize(file.size() + 4, 0);
  return file;
}

std::vector<Spec> without_spare(std::vector<Spec> specs) {
  for (Spec& spec : specs) spec.spare = 0;
  return specs;
}

Bytes data(std::size_t n, unsigned char first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(first + i);
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VbfCompacter, CopyEqualsTheFileWrittenWithoutSpareSpace) {
  const struct {
    const char* what;
    std::vector<Spec> specs;
  } cases[] = {
      {"one stack", {{data(40, 1), 1528, 1000}}},
      {"two stacks", {{data(10, 1), 1528, 100}, {data(20, 50), 1528, 300}}},
      // A record of stack version 0 has no footer: the next record starts after its data.
      {"version 0 first", {{data(16, 1), 0}, {data(8, 9), 1528, 64}}},
      {"version 0 between", {{data(3, 1), 1528, 7}, {data(5, 2), 0}, {data(6, 3), 1528, 9}}},
      // A newer writer's longer footer keeps the fields where they are; an older writer's
      // shorter one has none and nothing reserved.
      {"long and short footers", {{data(4, 1), 1600, 30}, {data(4, 2), 1408}, {data(4, 3), 1528, 5}}},
      {"end of used area stored as 0", {{data(4, 1), 1528, 0, false}, {data(4, 2), 1528, 11}}},
      {"sparse then dense", {{data(4, 1), 1528, 20}, {data(4, 2)}, {data(4, 3)}}},
      // Long runs of bytes are copied in the kernel, short ones through the buffer.
      {"long runs", {{data(300000, 1), 1528, 70000}, {data(5, 2), 1528, 3}, {data(200000, 3), 1528, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir / "source", build(c.specs));
    ASSERT_TRUE(copy_file_if_sparse(dir / "source", dir / "copy"));
    EXPECT_EQ(file_bytes(dir / "copy"), build(without_spare(c.specs)));
    // The copy has nothing left to compact, and reads like the source.
    EXPECT_FALSE(copy_file_if_sparse(dir / "copy", dir / "again"));
    EXPECT_FALSE(std::filesystem::exists(dir / "again"));
    auto file = read_file(dir / "copy");
    ASSERT_EQ(file->get_num_stacks(), c.specs.size());
    for (std::size_t i = 0; i < c.specs.size(); ++i)
      EXPECT_EQ(samples<unsigned char>(*file->get_stack(i), 1), c.specs[i].data);
  }
}

TEST(VbfCompacter, PositionsBehindSpareSpaceMoveByWhatWasLeftOut) {
  TempDir dir;
  put_file(dir / "source", build({{data(10, 1), 1528, 100}, {data(20, 50), 1528, 300}}));
  ASSERT_TRUE(copy_file_if_sparse(dir / "source", dir / "copy"));
  const Record first(dir / "source"), first_copy(dir / "copy");
  const Record second(dir / "source", 1), second_copy(dir / "copy", 1);
  EXPECT_EQ(file_bytes(dir / "copy").size(), first.bytes.size() - 400);
  EXPECT_EQ(get<std::uint64_t>(first_copy.bytes, 26), get<std::uint64_t>(first.bytes, 26) - 400);
  EXPECT_EQ(first_copy.head<std::uint64_t>(360), first.head<std::uint64_t>(360) - 100);
  // No reserved space is left: both ends are the end of the used area.
  EXPECT_EQ(first_copy.foot<std::uint64_t>(1432), first.foot<std::uint64_t>(1444));
  EXPECT_EQ(first_copy.foot<std::uint64_t>(1444), first.foot<std::uint64_t>(1444));
  EXPECT_EQ(second_copy.foot<std::uint64_t>(1432), second.foot<std::uint64_t>(1444) - 100);
  EXPECT_EQ(second_copy.foot<std::uint64_t>(1444), second.foot<std::uint64_t>(1444) - 100);
}

TEST(VbfCompacter, WrittenFilesWithReservedAndInterleavedStacks) {
  TempDir dir;
  const auto values = iota<double>(1000);
  const auto a = iota<float>(3000), b = iota<float>(3000, 5000.0f);
  {
    auto file = new_file(dir / "source");
    auto reserved = file->add_stack(128, {1000}, false);
    reserved->reserve(1000);
    reserved->write(128, values.data(), nullptr, 300);
    // Two stacks written chunk-wise behind the reserved area, interleaved: each record's
    // data spans the other's header and chunks.
    file->write_mode = WriteModeFlags::chunk_wise;
    file->compression_type = 1;
    auto c = file->add_stack(64, {3000}, false);
    auto d = file->add_stack(64, {3000}, false);
    for (int i = 0; i < 3; ++i) {
      c->write(64, a.data() + 1000 * i, nullptr, 1000);
      d->write(64, b.data() + 1000 * i, nullptr, 1000);
    }
    reserved->write(128, values.data() + 300, nullptr, 700);
    file->close();
  }
  const Record source(dir / "source");
  const std::uint64_t spare = source.foot<std::uint64_t>(1432) - source.foot<std::uint64_t>(1444);
  // The margin a reservation keeps, less the footer that went into it.
  EXPECT_GT(spare, 2000000u);

  ASSERT_TRUE(copy_file_if_sparse(dir / "source", dir / "copy"));
  const Record copy(dir / "copy");
  EXPECT_EQ(file_bytes(dir / "copy").size(), source.bytes.size() - spare);
  EXPECT_EQ(get<std::uint64_t>(copy.bytes, 26), get<std::uint64_t>(source.bytes, 26) - spare);
  EXPECT_EQ(copy.foot<std::uint64_t>(1432), source.foot<std::uint64_t>(1444));
  auto file = read_file(dir / "copy");
  ASSERT_EQ(file->get_num_stacks(), 3u);
  EXPECT_EQ(samples<double>(*file->get_stack(0), 128), values);
  EXPECT_EQ(samples<float>(*file->get_stack(1), 64), a);
  EXPECT_EQ(samples<float>(*file->get_stack(2), 64), b);
  EXPECT_EQ(file->metadata().ome().images().size(), 3u);
  EXPECT_FALSE(copy_file_if_sparse(dir / "copy", dir / "again"));
}

TEST(VbfCompacter, FilesWithoutSpareSpaceAreNotCopied) {
  TempDir dir;
  put_file(dir / "dense", build({{data(4, 1)}, {data(4, 2), 0}}));
  Bytes version1 = build({{data(4, 1), 1528, 100}});
  version1[10] = 1;
  put_file(dir / "version1", version1);
  new_file(dir / "empty")->close();
  for (const char* name : {"dense", "version1", "empty"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(copy_file_if_sparse(dir / name, dir / "copy"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
  }
}

TEST(VbfCompacter, CorruptFilesAreRefusedAndNothingIsLost) {
  const Bytes good = build({{data(10, 1), 1528, 100}, {data(20, 50), 1528, 300}});
  const std::uint64_t second = get<std::uint64_t>(good, 34 + 360);
  const std::uint64_t first_footer = 34 + 368 + 10;
  const auto mutated = [&](auto&& change) {
    Bytes bytes = good;
    change(bytes);
    return bytes;
  };
  const std::string chain = "Invalid stack position specified in header.";
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"not a VBF file", mutated([](Bytes& b) { b[3] = 'X'; }), "No VBF file header found."},
      {"shorter than a file header", Bytes(good.begin(), good.begin() + 20), "No VBF file header found."},
      {"empty file", Bytes(), "No VBF file header found."},
      {"stack magic", mutated([&](Bytes& b) { b[second + 2] = 'X'; }), "Corrupt VBF file."},
      {"newer stack version", mutated([&](Bytes& b) { set<std::uint32_t>(b, second + 16, 8); }),
       "Cannot reliably compact: File stack version newer than compacter version."},
      {"used beyond reserved",
       mutated([&](Bytes& b) {
         set<std::uint64_t>(b, first_footer + 1444, get<std::uint64_t>(b, first_footer + 1432) + 1);
       }),
       "Cannot compact file: VBF file is corrupt: Invalid size of used data section."},
      {"chain back to the first stack", mutated([&](Bytes& b) { set<std::uint64_t>(b, second + 360, 34); }),
       chain},
      {"chain to itself", mutated([&](Bytes& b) { set<std::uint64_t>(b, second + 360, second); }), chain},
      {"chain past the end", mutated([&](Bytes& b) { set<std::uint64_t>(b, 34 + 360, b.size() - 100); }), chain},
      {"chain near 2^64", mutated([&](Bytes& b) { set<std::uint64_t>(b, 34 + 360, ~std::uint64_t(0) - 8); }),
       chain},
      {"data size past the end",
       mutated([&](Bytes& b) { set<std::uint64_t>(b, second + 352, ~std::uint64_t(0) - 100); }),
       "Corrupt VBF file."},
      {"footer size below 4", mutated([&](Bytes& b) { set<std::uint32_t>(b, first_footer, 3); }),
       "Corrupt VBF file."},
      {"reserved area past the end",
       mutated([&](Bytes& b) { set<std::uint64_t>(b, first_footer + 1432, b.size() + 1); }),
       "Corrupt VBF file."},
      // The first stack's spare space would take the second stack's header with it.
      {"reserved area over the next record",
       mutated([&](Bytes& b) { set<std::uint64_t>(b, first_footer + 1432, second + 100); }),
       "Corrupt VBF file."},
      // The tag-section field behind the description would be patched inside the header.
      {"description over the first stack", mutated([](Bytes& b) { set<std::uint32_t>(b, 22, 19); }),
       "Corrupt VBF file."},
      // A position past the end is no position in the file; moved, it would still be
      // none, and the copy could not be opened.
      {"tag section past the end", mutated([](Bytes& b) { set<std::uint64_t>(b, 26, ~std::uint64_t(0)); }),
       "Corrupt VBF file."},
      {"tag section one past the end", mutated([](Bytes& b) { set<std::uint64_t>(b, 26, b.size() + 1); }),
       "Corrupt VBF file."},
      {"used area inside the footer",
       mutated([&](Bytes& b) { set<std::uint64_t>(b, first_footer + 1444, first_footer + 100); }),
       "Corrupt VBF file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir / "source", c.bytes);
    put_file(dir / "copy", {'o', 'l', 'd'});
    EXPECT_EQ(message_of([&] { copy_file_if_sparse(dir / "source", dir / "copy"); }), c.error);
    // The destination keeps what it held and no temporary file stays behind.
    EXPECT_EQ(file_bytes(dir / "copy"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(file_bytes(dir / "source"), c.bytes);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "source"}));
  }
}

TEST(VbfCompacter, DestinationThatIsTheSourceIsRefused) {
  TempDir dir;
  const Bytes bytes = build({{data(10, 1), 1528, 100}});
  put_file(dir / "source", bytes);
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_hard_link(dir / "source", dir / "hard");
  std::filesystem::create_symlink(dir / "source", dir / "soft");
  for (const auto& destination : {dir / "source", dir.path() / "sub" / ".." / "source", dir / "hard", dir / "soft"}) {
    SCOPED_TRACE(destination);
    EXPECT_THROW(
        try { copy_file_if_sparse(dir / "source", destination); } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Cannot compact a file onto itself: the destination is the source.");
          throw;
        },
        std::invalid_argument);
    EXPECT_EQ(file_bytes(dir / "source"), bytes);
  }
}

TEST(VbfCompacter, FailuresToPlaceTheCopyLeaveNothingBehind) {
  TempDir dir;
  put_file(dir / "source", build({{data(10, 1), 1528, 100}}));
  EXPECT_EQ(message_of([&] { copy_file_if_sparse(dir / "source", dir / "missing" / "copy"); }),
            "Could not open file: No such file or directory");
  // The copy is complete when the rename fails: it is removed again.
  std::filesystem::create_directories(dir / "folder" / "inside");
  EXPECT_EQ(message_of([&] { copy_file_if_sparse(dir / "source", dir / "folder"); }).rfind(
                "Could not replace the destination file: ", 0),
            0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "source"}));
  EXPECT_EQ(names_in(dir / "folder"), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(message_of([&] { copy_file_if_sparse(dir / "none", dir / "copy"); }),
            "Could not open file: No such file or directory");
}

}  // namespace

// The stack footer: what it stores, older and newer footers, and corrupt records.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

// Positions of the first stack record of a file's bytes.
struct Layout {
  // Each position is an offset from the start of the file, so it indexes the byte vector directly.
  // Only the header's own offset is read from a fixed place, byte 14; the other two are derived
  // from header fields.
  std::uint64_t header, data_start, footer;
  explicit Layout(const Bytes& bytes) {
    header = get<std::uint64_t>(bytes, 14);
    // The 368 fixed bytes of the header are followed by two parts of variable length, whose sizes
    // in bytes stand at header + 336 (the name) and header + 340. The samples start after both.
    data_start = header + 368 + get<std::uint32_t>(bytes, header + 336) + get<std::uint32_t>(bytes, header + 340);
    // The size at header + 352 counts bytes as stored, so compression moves the footer closer. Six
    // uncompressed floats put it 24 bytes after data_start.
    footer = data_start + get<std::uint64_t>(bytes, header + 352);
  }
};

// A float stack {3, 2} with labels, units, column data and tags.
void write_described_stack(const std::filesystem::path& path) {
  auto file = new_file(path);
  auto stack = file->add_stack(64, {3, 2}, false);
  stack->set_labels({"X", "channel"});
  // The lists are spread over both axes so that the per-axis fields of the footer can be told
  // apart. Each has as many entries as its axis has indices, two for axis 1 and three for axis 0;
  // a list of another length would be dropped when the footer is stored.
  stack->set_col_labels(1, {"red", "green"});
  stack->set_col_positions(0, {0.5, 1.0, 4.0});
  stack->set_xy_col_positions(1, {{1, 2}, {3, 4}});
  Velk::units::RuntimeValue volts("V");
  stack->set_data_units(volts);
  stack->set_units(1, Velk::units::RuntimeValue("s"));
  stack->set_tag("note", JSON::Value(std::string("kept")));
  const auto values = iota<float>(6);
  // Six samples fill the 3 x 2 shape, which completes the stack, so no truncate() is needed before
  // close().
  stack->write(64, values.data(), nullptr, 6);
  file->close();
}

TEST(VbfStackFooter, StoresAndRestoresTheMetadata) {
  TempDir dir;
  write_described_stack(dir / "f");
  const Bytes bytes = file_bytes(dir / "f");
  const Layout at(bytes);
  const std::uint64_t f = at.footer;
  // The footer begins with the size of its own fixed block, which tells a reader where the
  // variable part starts.
  EXPECT_EQ(get<std::uint32_t>(bytes, f), 1528u);
  // The 1 is a flag and not a length: three positions are stored for axis 0, and their number
  // follows from the axis size. Each such table has 4 bytes for each of 15 axes, 60 in all, so the
  // one at f + 4 ends where the label table starts, at f + 64.
  EXPECT_EQ(get<std::uint32_t>(bytes, f + 4), 1u);       // column positions of axis 0
  EXPECT_EQ(get<std::uint32_t>(bytes, f + 64 + 4), 1u);  // column labels of axis 1
  EXPECT_EQ(get<std::uint32_t>(bytes, f + 1468 + 4), 1u);  // (x, y) positions of axis 1
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1408), 0u);
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1424), 4u + 8 + 4 + 6);
  EXPECT_EQ(get<std::uint32_t>(bytes, f + 1440), 0u);
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1452), 6u);
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1460), 0u);
  // The variable part in bytes: two axis labels, each a 4-byte length and its text (16), three
  // column positions (24), the column labels "red" and "green" (16), the tag section (22) and two
  // (x, y) pairs of doubles (32). That makes 110, so the record ends at f + 1638. A change to
  // write_described_stack() must be followed here.
  const std::uint64_t used = f + 1528 + (4 + 1 + 4 + 7) + 3 * 8 + (4 + 3 + 4 + 5) + (4 + 8 + 4 + 6) + 2 * 16;
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1444), used);
  EXPECT_EQ(get<std::uint64_t>(bytes, f + 1432), used);
  EXPECT_EQ(get<std::uint64_t>(bytes, 26), used);
  // Units beyond the rank are the dimensionless record.
  EXPECT_EQ(get<std::int32_t>(bytes, f + 208 + 80 * 14), 0);
  // Axis 14 is the last of the 15 unit records of 80 bytes: 208 + 80 * 14 = 1328, and the record
  // ends at 1408, where the number of flush positions is stored.
  EXPECT_EQ(get<std::int32_t>(bytes, f + 208 + 80 * 14 + 4), 1);
  EXPECT_EQ(get<double>(bytes, f + 208 + 80 * 14 + 72), 1.0);

  auto file = read_file(dir / "f");
  auto stack = file->get_stack(0);
  EXPECT_EQ(stack->labels(), (std::vector<std::string>{"X", "channel"}));
  EXPECT_EQ(stack->col_labels(1), (std::vector<std::string>{"red", "green"}));
  EXPECT_TRUE(stack->col_labels(0).empty());
  EXPECT_EQ(stack->col_positions(0), (std::vector<double>{0.5, 1.0, 4.0}));
  EXPECT_EQ(stack->xy_col_positions(1), (std::vector<std::pair<double, double>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(stack->data_units(), Velk::units::RuntimeValue("V"));
  EXPECT_EQ(stack->units(1), Velk::units::RuntimeValue("s"));
  EXPECT_EQ(std::get<JSON::Value>(stack->tag("note")), JSON::Value(std::string("kept")));
  EXPECT_EQ(stack->samples_written(), 6u);
}

TEST(VbfStackFooter, ChunkListsAndTheReaderVersion) {
  TempDir dir;
  struct Case {
    int turns;
    std::uint64_t entries;
    std::uint32_t reader_version;
  };
  // Stack a comes first in the file, so it is the one Layout finds. Its chunk list has one entry
  // less than it has turns, and the required reader version rises to 6 only with the second entry.
  for (const Case c : {Case{1, 0, 0}, Case{2, 1, 0}, Case{3, 2, 6}}) {
    const auto path = dir / ("turns" + std::to_string(c.turns));
    const auto values = iota<std::uint16_t>(30);
    {
      auto file = new_file(path);
      file->write_mode = WriteModeFlags::chunk_wise;
      auto a = file->add_stack(4, {10 * std::uint64_t(c.turns)}, false);
      a->write(4, values.data(), nullptr, 10);
      auto b = file->add_stack(4, {10 * std::uint64_t(c.turns)}, false);
      for (int i = 1; i < c.turns; ++i) {
        // The write to b between two writes to a keeps a's chunks from lying next to each other.
        // Without it there would be no gap for a's chunk list to describe.
        b->write(4, values.data(), nullptr, 10);
        a->write(4, values.data() + 10 * i, nullptr, 10);
      }
      // With turns - 1 writes of 10 samples, b stays 10 short of its shape, so it has to be ended
      // explicitly.
      b->truncate();
      file->close();
    }
    const Bytes bytes = file_bytes(path);
    const Layout at(bytes);
    EXPECT_EQ(get<std::uint64_t>(bytes, at.footer + 1460), c.entries) << c.turns;
    EXPECT_EQ(get<std::uint32_t>(bytes, at.footer + 1440), c.reader_version) << c.turns;
    auto file = read_file(path);
    EXPECT_EQ(samples<std::uint16_t>(*file->get_stack(0), 4), iota<std::uint16_t>(10 * c.turns)) << c.turns;
  }
}

// A copy of the file whose first footer has `size` bytes in its fixed block: longer ones
// get unknown bytes at the end, shorter ones lose their last fields.
void resize_footer(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t size) {
  Bytes bytes = file_bytes(from);
  const Layout at(bytes);
  // Bytes are added or removed at the end of the fixed block, in front of the variable part. The
  // footer's own offset does not change, so `at` stays usable after the edit.
  const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(at.footer + 1528);
  if (size > 1528)
    bytes.insert(end, size - 1528, 0xAB);
  else
    bytes.erase(end - (1528 - size), end);
  set<std::uint32_t>(bytes, at.footer, size);
  // The end offset at byte 26 moves with the footer. The sum runs from left to right in 64 bits,
  // so a smaller size is subtracted correctly: 1408 gives 120 less. Computing size - 1528 first
  // would wrap around in 32 bits.
  set<std::uint64_t>(bytes, 26, get<std::uint64_t>(bytes, 26) + size - 1528);
  put_file(to, bytes);
}

TEST(VbfStackFooter, LongerAndShorterFooters) {
  TempDir dir;
  write_described_stack(dir / "f");
  resize_footer(dir / "f", dir / "long", 1600);
  {
    auto file = read_file(dir / "long");
    auto stack = file->get_stack(0);
    EXPECT_EQ(stack->labels(), (std::vector<std::string>{"X", "channel"}));
    EXPECT_EQ(stack->col_labels(1), (std::vector<std::string>{"red", "green"}));
    EXPECT_EQ(std::get<JSON::Value>(stack->tag("note")), JSON::Value(std::string("kept")));
    EXPECT_EQ(samples<float>(*stack, 64), iota<float>(6));
  }
  // Cutting at 1408 removes 120 bytes: the number of flush positions, the tag section size, the
  // samples written and the (x, y) flags. The flags for labels and column positions lie below 1408
  // and still work, while the tag reads as not set and the sample count falls back to the full
  // shape, 6.
  resize_footer(dir / "f", dir / "short", 1408);
  auto file = read_file(dir / "short");
  auto stack = file->get_stack(0);
  EXPECT_EQ(stack->labels(), (std::vector<std::string>{"X", "channel"}));
  EXPECT_EQ(stack->col_positions(0), (std::vector<double>{0.5, 1.0, 4.0}));
  EXPECT_TRUE(stack->tag_keys().empty());
  EXPECT_TRUE(stack->xy_col_positions(1).empty());
  EXPECT_EQ(stack->samples_written(), 6u);
  EXPECT_EQ(samples<float>(*stack, 64), iota<float>(6));
}

TEST(VbfStackFooter, ReaderVersions) {
  TempDir dir;
  write_described_stack(dir / "f");
  Bytes bytes = file_bytes(dir / "f");
  const Layout at(bytes);
  // The reader's own version is 7, so 8 is the smallest value refused. 0xFFFFFFFE is still
  // compared as a number, but 0xFFFFFFFF in the second loop is accepted, so it does not count as a
  // version.
  for (const std::uint32_t version : {std::uint32_t(8), std::uint32_t(0xFFFFFFFE)}) {
    set<std::uint32_t>(bytes, at.footer + 1440, version);
    put_file(dir / "g", bytes);
    EXPECT_EQ(message_of([&] { read_file(dir / "g"); }),
              "Cannot read stack with file format reader version 7. Need >= " + std::to_string(version) + ".");
  }
  for (const std::uint32_t version : {std::uint32_t(7), std::uint32_t(0xFFFFFFFF)}) {
    set<std::uint32_t>(bytes, at.footer + 1440, version);
    put_file(dir / "g", bytes);
    EXPECT_NO_THROW(read_file(dir / "g")) << version;
  }
}

TEST(VbfStackFooter, StoredNanLengthsReadAsOne) {
  TempDir dir;
  write_described_stack(dir / "f");
  Bytes bytes = file_bytes(dir / "f");
  // Axis lengths are doubles from header + 84 on, so axis 1 is at 84 + 8 = 92.
  set<double>(bytes, Layout(bytes).header + 92, std::nan(""));
  put_file(dir / "f", bytes);
  auto file = read_file(dir / "f");
  EXPECT_EQ(file->get_stack(0)->length(1), 1.0);
}

TEST(VbfStackFooter, ListsThatNoLongerFitTheirAxisAreDropped) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    // Positions computed while the growing axis was shorter are a cache, dropped quietly.
    auto growing = file->add_stack(1, {2, 0}, false);
    growing->set_length(1, 1.0);
    const auto values = iota<std::uint8_t>(6);
    growing->write(1, values.data(), nullptr, 4);
    // Asking for the positions here is what fills the cache, with two entries for the 4 / 2 = 2
    // columns written so far. The next write adds a third column and makes it stale.
    EXPECT_EQ(growing->col_positions(1).size(), 2u);
    growing->write(1, values.data() + 4, nullptr, 2);
    Warnings warnings;
    growing->write_end(1);
    EXPECT_TRUE(warnings.texts.empty());
    // Lists set before the axis changed its size cannot be stored.
    auto resized = std::dynamic_pointer_cast<Velk::bf::StackImp>(file->add_stack(1, {2}, false));
    resized->set_col_labels(0, {"a", "b"});
    resized->set_col_positions(0, {1.0, 2.0});
    resized->set_shape({3});
    resized->truncate();
    // The same Warnings object has been listening since before write_end(1), and was empty after
    // it, so both texts come from truncate(), which stores the footer. Positions are reported
    // before labels, although the labels were set first.
    EXPECT_EQ(warnings.texts,
              (std::vector<std::string>{"The column positions of axis 0 no longer match its 3 indices and are not stored.",
                                        "The column labels of axis 0 no longer match its 3 indices and are not stored."}));
    file->close();
  }
  auto file = read_file(dir / "f");
  EXPECT_EQ(file->get_stack(0)->col_positions(1), (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_TRUE(file->get_stack(1)->col_labels(0).empty());
  EXPECT_EQ(samples<std::uint8_t>(*file->get_stack(0), 1), iota<std::uint8_t>(6));
}

// Fields of a valid record changed to what a damaged or crafted file may hold: each is
// refused with a clear error before anything is allocated for it.
TEST(VbfStackFooter, CorruptRecordsAreRefused) {
  TempDir dir;
  write_described_stack(dir / "f");
  const Bytes good = file_bytes(dir / "f");
  const Layout at(good);
  const std::string short_read = "Failed reading ";
  struct Case {
    const char* what;
    std::uint64_t offset;
    int width;
    std::uint64_t value;
    std::string message;  // exact, or the start of a short read's message
  };
  const std::uint64_t h = at.header, f = at.footer;
  // The variable part opens with the 4-byte length of axis 0's label, so this offset holds a
  // length and no text.
  const std::uint64_t labels = f + 1528;
  // Most values are far larger than the file, so the read itself has to fail. The others are just
  // past a limit: rank 16 of 15, 7 samples of 6, a tag section of 10 bytes where 22 are needed,
  // and a footer of 2 bytes, less than its own size field.
  const std::vector<Case> cases = {
      {"rank", h + 20, 4, 16, "Corrupt VBF file: a stack header names 16 axes, the most is 15."},
      {"sample type", h + 324, 4, 3, "Corrupt VBF file: a stack header names sample type 3."},
      {"compression", h + 328, 4, 2, "Corrupt VBF file: a stack header names compression type 2."},
      {"huge axis with column positions", h + 24, 4, 0xFFFFFFFF, short_read},
      {"name length", h + 336, 4, 0xFFFFFFF0, short_read},
      {"data size", h + 352, 8, std::uint64_t(1) << 62, short_read},
      {"footer size", f, 4, 2, "Corrupt VBF file: a stack footer of 2 bytes."},
      {"long footer", f, 4, 0xFFFFFFFF, short_read},
      {"label length", labels, 4, 0x7FFFFFFF, short_read},
      {"extra text", f + 124, 4, 0xFFFFFF, short_read},
      {"flush positions", f + 1408, 8, std::uint64_t(1) << 61, short_read},
      {"tag section", f + 1424, 8, std::uint64_t(1) << 40, short_read},
      {"tag section too small", f + 1424, 8, 10, "Corrupt VBF file: "},
      {"chunk list", f + 1460, 8, std::uint64_t(1) << 60, short_read},
      {"samples written", f + 1452, 8, 7, "Corrupt VBF file: 7 samples written to a stack of 6."},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    // The width has to match the field, or the neighbour is overwritten too: the rank at h + 20 is
    // directly followed by the first axis size at h + 24.
    if (c.width == 4)
      set<std::uint32_t>(bytes, c.offset, static_cast<std::uint32_t>(c.value));
    else
      set<std::uint64_t>(bytes, c.offset, c.value);
    put_file(dir / "bad", bytes);
    const std::string message = message_of([&] { read_file(dir / "bad"); });
    // An expected text that ends in a space is only the start of the message, and rfind(text, 0)
    // == 0 tests for that start. Exact messages in the table must therefore not end in a space.
    if (c.message.empty() || c.message == short_read || c.message.back() == ' ')
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.what;
  }
}

TEST(VbfStackFooter, StacksOfVersionZeroHaveNoFooter) {
  TempDir dir;
  write_described_stack(dir / "f");
  Bytes bytes = file_bytes(dir / "f");
  const Layout at(bytes);
  // The stack's version is at header + 16. The footer bytes stay in the file, but the label "X"
  // reads as empty, which shows they are not used; the sample count then comes from the shape, 3 *
  // 2 = 6.
  set<std::uint32_t>(bytes, at.header + 16, 0);
  put_file(dir / "f", bytes);
  auto file = read_file(dir / "f");
  auto stack = file->get_stack(0);
  EXPECT_EQ(stack->samples_written(), 6u);
  EXPECT_TRUE(stack->labels()[0].empty());
  EXPECT_EQ(samples<float>(*stack, 64), iota<float>(6));
}

}  // namespace

// The container file object: file header, modes, stack chain, closing, file tags,
// streamed tags, the metadata callbacks and the OME document.
#include "VelkIo/data/bf/file.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/compacter.hpp"
#include "VelkIo/data/bf/raw_image.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/data/ome_image.hpp"
#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using Velk::bf::FileInterface;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

// The ten bytes a file begins with. After them come the version (4 bytes at 10), the first stack's
// position (8 at 14), the description's length (4 at 22) and the description from 26 on; in a
// version 2 file the 8-byte tag section position follows it. The fixed offsets in the tests below
// rest on this layout; the tag section position is at 26, and the header 34 bytes long, only while
// the description is empty.
const Bytes magic = {'V', 'E', 'L', 'K', '_', 'B', 'F', '\n', 0xFF, 0xFF};

// Spells a number out lowest byte first, whatever the byte order of the machine: le64(34) is 34
// followed by seven zeros.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A closed file of `n` float stacks {4, 3} holding 1, 2, 3, ...
void write_float_stacks(const std::filesystem::path& path, int n, bool metadata_less = false) {
  auto file = new_file(path, metadata_less);
  const auto values = iota<float>(12);
  // Each stack gets its 4 * 3 = 12 samples in one write and is complete before the next is added;
  // a plain stack still waiting for samples would make the next add_stack() fail.
  for (int i = 0; i < n; ++i) file->add_stack(64, {4, 3}, false)->write(64, values.data(), nullptr, 12);
  file->close();
}

// With no description the header is 10 + 4 + 8 + 4 + 8 = 34 bytes, so the tag section starts at
// 34. A tag is stored as key length, key, value length and value, and a key length of 0 ends the
// section.
TEST(VbfFile, EmptyFileIsHeaderTagPositionAndTagSection) {
  TempDir dir;
  new_file(dir / "bare", true)->close();
  // The first stack position is 0 as there is no stack, and the closing four zeros are the end
  // marker of a section without tags: 38 bytes in total.
  EXPECT_EQ(file_bytes(dir / "bare"),
            concat({magic, {2, 0, 0, 0}, le64(0), {0, 0, 0, 0}, le64(34), {0, 0, 0, 0}}));

  // With metadata the section holds "ome_xml": the new document's text.
  new_file(dir / "ome")->close();
  const Bytes bytes = file_bytes(dir / "ome");
  const std::string xml = OME::Root().XML();
  // Header, key length, the 7 characters of "ome_xml", value length, the text and the end marker.
  // The value length is therefore at 34 + 4 + 7 = 45 and the text at 49.
  ASSERT_EQ(bytes.size(), 34 + 4 + 7 + 4 + xml.size() + 4);
  EXPECT_EQ(get<std::uint64_t>(bytes, 26), 34u);
  EXPECT_EQ(get<std::uint32_t>(bytes, 34), 7u);
  EXPECT_EQ(std::string(bytes.begin() + 38, bytes.begin() + 45), "ome_xml");
  EXPECT_EQ(get<std::uint32_t>(bytes, 45), xml.size());
  EXPECT_EQ(std::string(bytes.begin() + 49, bytes.end() - 4), xml);
  EXPECT_EQ(get<std::uint32_t>(bytes, bytes.size() - 4), 0u);
}

TEST(VbfFile, DescriptionChainAndStacksReadBack) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    file->set_file_desc("three stacks");
    const auto values = iota<float>(12);
    for (int i = 0; i < 3; ++i) file->add_stack(64, {4, 3}, false)->write(64, values.data(), nullptr, 12);
    // Adding a stack has written the header, and the first stack lies right behind the
    // description, so the description can no longer change its length.
    EXPECT_EQ(message_of([&] { file->set_file_desc("late"); }),
              "Header already written. Cannot set file description.");
    EXPECT_EQ(file->get_num_stacks(), 3u);
    file->close();
  }
  const Bytes bytes = file_bytes(dir / "f");
  // The first stack follows the header, each header points to the next, the last to 0.
  const std::uint64_t first = get<std::uint64_t>(bytes, 14);
  // 26 bytes up to the description, its 12 characters and the 8 bytes of the tag section position
  // put the first stack at 46.
  EXPECT_EQ(first, 26u + 12 + 8);
  std::uint64_t position = first;
  int count = 0;
  // The position of the next stack is held 360 bytes into each stack header. The loop counts a
  // stack for each position that is not 0, so it ends at 3 after reading the last header's 0.
  for (; position != 0; ++count) position = get<std::uint64_t>(bytes, position + 360);
  EXPECT_EQ(count, 3);

  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  std::string description;
  file->get_file_desc(description);
  EXPECT_EQ(description, "three stacks");
  ASSERT_EQ(file->get_num_stacks(), 3u);
  EXPECT_EQ(samples<float>(*file->get_stack(2), 64), iota<float>(12));
  // Indexes start at 0, so 3 is the first one past the three stacks.
  EXPECT_EQ(message_of([&] { file->get_stack(3); }), "Invalid stack index '3'.");
  EXPECT_THROW(file->get_stack(3), VelkError);
  EXPECT_EQ(message_of([&] { file->set_file_desc("x"); }), "Read-only handle specified in write function.");
  EXPECT_EQ(message_of([&] { file->add_stack(64, {1}, false); }), "File not open for writing.");
}

TEST(VbfFile, IncompleteFileIsRefusedAndTheStreamStays) {
  TempDir dir;
  write_float_stacks(dir / "f", 1);
  Bytes bytes = file_bytes(dir / "f");
  // Clears the tag section position, which is at 26 because this file has no description. A 0
  // there is what a writer leaves that ended before closing the file.
  set<std::uint64_t>(bytes, 26, 0);
  put_file(dir / "f", bytes);
  FILE* stream = std::fopen((dir / "f").c_str(), "r");
  std::fseek(stream, 0, SEEK_SET);
  auto file = Velk::create_file(false);
  EXPECT_EQ(message_of([&] { file->attach(stream, DiskFile::Read); }), "File incomplete. Metadata missing.");
  // The refused attach() has read the header by now, yet the caller finds the stream where it was
  // before the call.
  EXPECT_EQ(std::ftell(stream), 0);
  // The stream stays attached until the object lets go of it.
  EXPECT_EQ(file->detach(), stream);
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
}

// A tag-section position read from a file lies inside that file, also for an object that
// does not read the tags; 0 still marks a file its writer never closed.
TEST(VbfFile, TagSectionPastTheEndIsRefused) {
  TempDir dir;
  write_float_stacks(dir / "f", 1, true);
  const Bytes good = file_bytes(dir / "f");
  // One byte past the end, a position far outside the file, and the largest 64-bit value, which
  // would turn into -1 if it were taken as a signed file offset and so slip past a plain
  // comparison with the file size.
  for (const std::uint64_t position : {std::uint64_t(good.size()) + 1, std::uint64_t(1) << 40, ~std::uint64_t(0)}) {
    Bytes bytes = good;
    set<std::uint64_t>(bytes, 26, position);
    put_file(dir / "bad", bytes);
    for (const bool metadata_less : {true, false})
      EXPECT_EQ(message_of([&] { read_file(dir / "bad", metadata_less); }),
                "Corrupt VBF file: the tag section position " + std::to_string(position) +
                    " lies past the end of the file.")
          << position << (metadata_less ? ", metadata-less" : "");
  }
  // At the very end: an empty section, which only an object that reads no tags accepts.
  Bytes at_end = good;
  // The position equals the file size here, so not even the four bytes of an end marker follow it.
  // It is the largest position that is not past the end.
  set<std::uint64_t>(at_end, 26, good.size());
  put_file(dir / "end", at_end);
  EXPECT_EQ(read_file(dir / "end", true)->get_num_stacks(), 1u);
  set<std::uint64_t>(at_end, 26, 0);
  put_file(dir / "unfinished", at_end);
  EXPECT_EQ(read_file(dir / "unfinished", true)->get_num_stacks(), 1u);
}

TEST(VbfFile, VersionOneFileHasNoTagSection) {
  TempDir dir;
  // A version 1 header stops after the description: 26 bytes and the two characters of "hi", with
  // no tag section position. Reading one as in version 2 would run past the end of this file.
  put_file(dir / "v1", concat({magic, {1, 0, 0, 0}, le64(0), {2, 0, 0, 0}, {'h', 'i'}}));
  auto file = Velk::open_file(dir / "v1", DiskFile::Read);
  std::string description;
  file->get_file_desc(description);
  EXPECT_EQ(description, "hi");
  EXPECT_EQ(file->get_num_stacks(), 0u);
  // Without a tag section there is no "ome_xml" either, and the document is an empty one rather
  // than an error.
  EXPECT_THROW(file->tag("ome_xml"), std::out_of_range);
  EXPECT_TRUE(file->metadata().ome().images().empty());
}

TEST(VbfFile, WrongHeadersAndChainsAreRefused) {
  TempDir dir;
  write_float_stacks(dir / "f", 2);
  const Bytes good = file_bytes(dir / "f");
  const std::uint64_t first = get<std::uint64_t>(good, 14);
  const std::uint64_t second = get<std::uint64_t>(good, first + 360);
  // Each case overwrites the eight bytes at `at` with `value` in a fresh copy of the good file, so
  // that a refusal comes from that one change.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint64_t value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"magic", 0, 0x5858585858585858, "No VBF file header found."},
      {"first stack beyond the file", 14, 1u << 30, "Invalid stack position specified in header."},
      {"first stack near the end", 14, good.size() - 100, "Invalid stack position specified in header."},
      {"chain back to itself", second + 360, second, "Invalid stack position specified in header."},
      {"chain back to the first", second + 360, first, "Invalid stack position specified in header."},
      {"stack magic", second, 0x5858585858585858, "Stack header not in VBF format."},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    set<std::uint64_t>(bytes, c.at, c.value);
    put_file(dir / "bad", bytes);
    EXPECT_EQ(message_of([&] { Velk::open_file(dir / "bad", DiskFile::Read); }), c.message) << c.what;
  }
  // Files too short to hold a file header are no VBF files, whatever they begin with.
  for (const std::size_t size : {0, 1, 8, 25}) {
    // The part of the header before the description takes 26 bytes, so 25 is one short even though
    // the magic bytes are complete.
    put_file(dir / "short", Bytes(good.begin(), good.begin() + size));
    EXPECT_EQ(message_of([&] { Velk::open_file(dir / "short", DiskFile::Read); }), "No VBF file header found.")
        << size;
  }
}

TEST(VbfFile, AddingBesideAStackNotYetWritten) {
  TempDir dir;
  const auto chunk_wise = Velk::bf::WriteMode(WriteModeFlags::chunk_wise);
  {
    auto file = new_file(dir / "plain");
    file->add_stack(64, {4}, false);
    // The plain stack has no samples yet and cannot be started chunk-wise, so the place where the
    // next stack would go is not settled. Asking for chunk-wise writing of the new stack, as
    // below, does not help: it is the earlier stack that matters.
    EXPECT_EQ(message_of([&] { file->add_stack(64, {4}, false); }),
              "Cannot add next stack: Could not start chunk wise writing on previous stack.");
    EXPECT_EQ(message_of([&] { file->add_stack(64, {4}, chunk_wise, false); }),
              "Cannot add next stack: Could not start chunk wise writing on previous stack.");
    // A refused add_stack() leaves no trace in the count.
    EXPECT_EQ(file->get_num_stacks(), 1u);
  }
  {
    auto file = new_file(dir / "chunks");
    // Type 0 means the data type is not set. The stack may be written chunk-wise, but it cannot be
    // started while the size of its samples is unknown, hence the different message.
    file->add_stack(0, {4}, chunk_wise, false);
    EXPECT_EQ(message_of([&] { file->add_stack(64, {4}, chunk_wise, false); }),
              "Cannot add next stack: Previous stack has undetermined data type.");
  }
  // Both chunk-wise: the earlier one starts, and both take samples in turn.
  auto file = new_file(dir / "both");
  auto a = file->add_stack(64, {4}, chunk_wise, false);
  auto b = file->add_stack(16, {4}, chunk_wise, false);
  // Checked before either stack has been given a sample, so this state of the first stack does not
  // come from a write.
  EXPECT_EQ(a->io_status(), 4);
  const auto fa = iota<float>(4);
  const auto ub = iota<std::uint32_t>(4, 10);
  // Single samples in turn make each write follow one to the other stack, so a stack that relied
  // on the file position left by its own last write would put its samples in the wrong place.
  for (int i = 0; i < 4; ++i) {
    a->write(64, &fa[i], nullptr, 1);
    b->write(16, &ub[i], nullptr, 1);
  }
  file->close();
  auto read = Velk::open_file(dir / "both", DiskFile::Read);
  EXPECT_EQ(samples<float>(*read->get_stack(0), 64), fa);
  EXPECT_EQ(samples<std::uint32_t>(*read->get_stack(1), 16), ub);
}

TEST(VbfFile, DetachAfterReadingStandsAtTheEndOfTheTagSection) {
  TempDir dir;
  write_float_stacks(dir / "f", 2);
  const auto size = file_bytes(dir / "f").size();
  Bytes padded = file_bytes(dir / "f");
  // The 100 bytes after the tag section tell its end from the end of the file: the stream has to
  // stand at `size`, not at `size` + 100.
  padded.resize(size + 100, 'x');
  put_file(dir / "f", padded);
  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  // The object opened this file by its path, so nothing counts as attached. detach() hands the
  // stream over all the same, and the caller then has to close it.
  EXPECT_FALSE(file->is_attached());
  FILE* stream = file->detach();
  EXPECT_EQ(static_cast<std::size_t>(ftello(stream)), size);
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(file->mode(), -1);
  std::fclose(stream);
}

// A path is the file the system finds by it: "link/../t.vbf", link being a symbolic link to
// real/sub, is real/t.vbf in every mode, for the legacy raw image and for the source of the
// compacting copy, and the file beside the link is left alone; the failure texts name the
// path as it was given.
TEST(VbfFile, APathThroughALinkIsTheFileTheSystemFindsByIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "sub");
  std::filesystem::create_directory_symlink(dir / "real" / "sub", dir / "link");
  // Leaves the ".." in the path. The system follows the link first and reaches real/, while
  // shortening "link/.." as text would lead to `dir` itself.
  const auto through = [&](const char* name) { return dir.path() / "link" / ".." / name; };
  const Bytes beside = {'u', 'n', 'r', 'e', 'l', 'a', 't', 'e', 'd'};
  // These stand where a path shortened as text would lead, under the names used below. If a call
  // took the wrong path, it would read or overwrite one of them, which the comparison near the end
  // shows.
  for (const char* name : {"t.vbf", "x.dbl", "c.vbf"}) put_file(dir / name, beside);

  write_float_stacks(through("t.vbf"), 1);
  ASSERT_TRUE(std::filesystem::exists(dir / "real" / "t.vbf"));
  {
    auto file = Velk::open_file(through("t.vbf"), DiskFile::Modify);
    file->add_stack(64, {4, 3}, false)->write(64, iota<float>(12).data(), nullptr, 12);
    file->close();
  }
  EXPECT_EQ(Velk::open_file(through("t.vbf"), DiskFile::Read)->get_num_stacks(), 2u);
  EXPECT_EQ(Velk::open_file(dir / "real" / "t.vbf", DiskFile::Read)->get_num_stacks(), 2u);

  const std::vector<std::uint32_t> sizes = {2, 2, 1, 1};
  const std::vector<float> lengths = {1, 1, 1, 1};
  const auto values = iota<double>(4);
  // Written by its direct path, so that only the reading goes through the link.
  ASSERT_EQ(velk_dbl_write((dir / "real" / "x.dbl").c_str(), sizes.data(), lengths.data(), values.data(), 0), 1);
  EXPECT_EQ(samples<double>(*Velk::open_file(through("x.dbl"), DiskFile::Read)->get_stack(0), velk_dt_double),
            values);

  // A file whose stack reserved room it never used, so that the copy is made.
  {
    auto file = new_file(dir / "real" / "s.vbf");
    auto stack = file->add_stack(64, {4, 3}, false);
    stack->reserve(0);
    stack->write(64, iota<float>(12).data(), nullptr, 12);
    file->close();
  }
  EXPECT_TRUE(Velk::copy_file_if_sparse(through("s.vbf"), dir / "real" / "c.vbf"));
  EXPECT_EQ(samples<float>(*Velk::open_file(dir / "real" / "c.vbf", DiskFile::Read)->get_stack(0), 64),
            iota<float>(12));

  for (const char* name : {"t.vbf", "x.dbl", "c.vbf"}) EXPECT_EQ(file_bytes(dir / name), beside) << name;
  EXPECT_EQ(message_of([&] { Velk::open_file(through("missing.vbf"), DiskFile::Read); }),
            "Could not open file: No such file or directory: '" + through("missing.vbf").string() + "'");
}

// A stream opened for appending would put every write at the file's end, whatever the
// file's positions say, and so leave a file that cannot be read back: it is refused for
// writing and modifying, left as it was and not attached.
TEST(VbfFile, AStreamOpenedForAppendingIsRefusedForWriting) {
  TempDir dir;
  write_float_stacks(dir / "f", 1);
  const Bytes bytes = file_bytes(dir / "f");
  // Both append modes are tried with both writing modes, each time on a newly opened stream, since
  // the mode of a stream is fixed by fopen().
  for (const char* how : {"a", "a+"}) {
    for (const DiskFile::Mode mode : {DiskFile::Write, DiskFile::Modify}) {
      SCOPED_TRACE(std::string(how) + " " + std::to_string(mode));
      FILE* stream = std::fopen((dir / "f").c_str(), how);
      ASSERT_NE(stream, nullptr);
      auto file = Velk::create_file(false);
      EXPECT_EQ(message_of([&] { file->attach(stream, mode); }),
                "Cannot write through a stream opened for appending (\"a\" or \"a+\"): every write would go "
                "to its end, not where the file is positioned.");
      EXPECT_FALSE(file->is_open());
      EXPECT_EQ(message_of([&] { file->add_stack(64, {1}, false); }), "File not open for writing.");
      // The object goes before the stream is closed. As attach() refused the stream, it still
      // belongs to the caller, and fclose() here is its only close.
      file.reset();
      std::fclose(stream);
      EXPECT_EQ(file_bytes(dir / "f"), bytes);
    }
  }
  // Read through such a stream as through any other.
  FILE* stream = std::fopen((dir / "f").c_str(), "a+");
  auto file = Velk::create_file(false);
  file->attach(stream, DiskFile::Read);
  EXPECT_EQ(samples<float>(*file->get_stack(0), 64), iota<float>(12));
  std::fclose(file->detach());
}

TEST(VbfFile, SeekToTheEndOfAStack) {
  TempDir dir;
  write_float_stacks(dir / "f", 2);
  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  const Bytes bytes = file_bytes(dir / "f");
  const std::uint64_t second = get<std::uint64_t>(bytes, get<std::uint64_t>(bytes, 14) + 360);
  // The stacks lie end to end, so the end of stack 0 is the position its header gives for stack 1.
  EXPECT_EQ(file->seek_to_end_of_stack(0), second);
  // With two stacks the valid numbers are 0 and 1.
  EXPECT_EQ(message_of([&] { file->seek_to_end_of_stack(2); }), "Invalid stack number.");
  auto writing = new_file(dir / "g");
  EXPECT_EQ(message_of([&] { writing->seek_to_end_of_stack(0); }),
            "File must be open in read mode to allow seeking to end of file.");
}

TEST(VbfFile, ModifyAppendsStacksAndANewTagSection) {
  TempDir dir;
  write_float_stacks(dir / "f", 1);
  {
    auto file = Velk::open_file(dir / "f", DiskFile::Modify);
    EXPECT_EQ(file->get_num_stacks(), 1u);
    // The tag and the stack are added to what the file already holds; the second object below
    // reads them back from disk, not from this object's memory.
    file->set_tag("added", "yes");
    const auto values = iota<std::int16_t>(5);
    file->add_stack(8, {5}, false)->write(8, values.data(), nullptr, 5);
    file->close();
  }
  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  ASSERT_EQ(file->get_num_stacks(), 2u);
  EXPECT_EQ(samples<std::int16_t>(*file->get_stack(1), 8), iota<std::int16_t>(5));
  EXPECT_EQ(file->tag("added"), "yes");
  // The document read from the file with one image more.
  EXPECT_EQ(file->metadata().ome().images().size(), 2u);
}

// The accepted range is 16 to 2^32 - 1 bytes, tested at both ends: 15 and 2^32 are refused, 16 and
// UINT32_MAX are taken. A complex double takes 16 bytes, and 2^32 no longer fits 32 bits.
TEST(VbfFile, ChunkSizeMustHoldASampleAndStayBelowFourGiB) {
  auto file = Velk::create_file(false);
  for (std::uint64_t bad : {std::uint64_t(0), std::uint64_t(15), std::uint64_t(1) << 32})
    EXPECT_THROW(file->set_chunk_size(bad), std::invalid_argument) << bad;
  file->set_chunk_size(16);
  file->set_chunk_size(UINT32_MAX);
}

TEST(VbfFile, SmallChunksConvertAndTransferInPieces) {
  TempDir dir;
  auto file = new_file(dir / "f");
  file->set_chunk_size(16);
  std::vector<std::uint64_t> pieces;
  file->set_progress_cb([&](std::uint64_t bytes) {
    pieces.push_back(bytes);
    return true;
  });
  const auto values = iota<double>(7);
  auto stack = file->add_stack(128, {7}, false);
  stack->write(128, values.data(), nullptr, 7);
  // Seven doubles are 56 bytes, which chunks of 16 split into 16 + 16 + 16 + 8. The callback is
  // told the size of each piece, not a running total. The check comes before the read below, which
  // would add its own pieces.
  EXPECT_EQ(pieces, (std::vector<std::uint64_t>{16, 16, 16, 8}));
  // Reads doubles as floats while the file is still open for writing, so the conversion also has
  // to work chunk by chunk, two doubles at a time and one at the end.
  std::vector<float> out(7);
  stack->read(64, out.data(), nullptr);
  EXPECT_EQ(out, iota<float>(7));

  // A callback that returns false cancels the transfer, on reading as well as on writing.
  file->set_progress_cb([](std::uint64_t) { return false; });
  EXPECT_EQ(message_of([&] { stack->read(64, out.data(), nullptr); }), "Cancelled by user.");
  EXPECT_EQ(message_of([&] { file->add_stack(128, {2}, false)->write(128, values.data(), nullptr, 2); }),
            "Cancelled by user.");
}

TEST(VbfFile, ReopeningStartsAfresh) {
  TempDir dir;
  {
    auto file = new_file(dir / "tagged");
    file->set_tag("only_here", "1");
    file->close();
  }
  write_float_stacks(dir / "v2", 1);
  put_file(dir / "v1", concat({magic, {1, 0, 0, 0}, le64(0), {0, 0, 0, 0}}));
  // One object opens four files in turn, so that whatever it kept from one of them would show in
  // the next.
  auto file = Velk::create_file(false);
  file->open(dir / "v1", DiskFile::Read);
  file->close();
  file->open(dir / "tagged", DiskFile::Read);
  EXPECT_EQ(file->tag("only_here"), "1");
  // Changes only the document in memory, as the file is open for reading. The last check of the
  // test makes sure that this change does not turn up in the document of another file.
  file->metadata().ome().reset_UUID();
  file->close();
  // A file opened for writing after a version 1 file is a version 2 file again, without
  // the tags and the document of the file before.
  file->open(dir / "new", DiskFile::Write);
  EXPECT_THROW(file->tag("only_here"), std::out_of_range);
  file->close();
  EXPECT_EQ(get<std::uint32_t>(file_bytes(dir / "new"), 10), 2u);
  file->open(dir / "v2", DiskFile::Read);
  EXPECT_THROW(file->tag("only_here"), std::out_of_range);
  EXPECT_FALSE(file->metadata().ome().UUID());
}

// ---- metadata -----------------------------------------------------------------------------

TEST(VbfFileMetadata, OneImagePerStack) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    // The image describes the stack as it is added.
    Velk::arrays::StackInfoImp info(4, {64, 32, 3});
    info.set_name("first");
    // Lengths are those of the whole stack in meters: 6.4e-6 over 64 pixels is the voxel size of
    // 1e-7 checked below.
    info.set_lengths({6.4e-6, 3.2e-6, 3.0});
    auto first = file->add_stack(info, 0, false);
    // The image was made when the stack was added, so this description reaches the stack but not
    // the document, where it stays absent.
    first->set_description("too late for the image");
    auto values = iota<std::uint16_t>(64 * 32 * 3);
    first->write(4, values.data(), nullptr, values.size());
    Velk::arrays::StackInfoImp complex(0x40000080, {2, 2, 1, 1, 5});
    complex.set_description("complex");
    // Ends the stack without a sample written; close() would otherwise fail for missing samples.
    // Its image keeps the full shape it was added with.
    file->add_stack(complex, 0, false)->truncate();
    EXPECT_EQ(file->metadata().ome().images().size(), 2u);
    file->close();
  }
  auto file = read_file(dir / "f");
  const auto& images = file->metadata().ome().images();
  ASSERT_EQ(images.size(), 2u);
  ASSERT_NE(images.front().name(), nullptr);
  EXPECT_EQ(*images.front().name(), "first");
  EXPECT_EQ(images.front().description(), nullptr);
  // The document gives five dimensions, so a stack of three comes back with two sizes of 1
  // appended.
  EXPECT_EQ(Velk::stack_size(images.front()), (std::vector<std::size_t>{64, 32, 3, 1, 1}));
  EXPECT_EQ(Velk::stack_type(images.front()), 4);
  EXPECT_DOUBLE_EQ(images.front().voxel_shape_in_meters().x, 1e-7);
  ASSERT_NE(images.back().description(), nullptr);
  EXPECT_EQ(*images.back().description(), "complex");
  EXPECT_EQ(Velk::stack_size(images.back()), (std::vector<std::size_t>{2, 2, 1, 1, 5}));
  EXPECT_EQ(Velk::stack_type(images.back()), 0x40000080);
}

TEST(VbfFileMetadata, StacksTheDocumentCannotDescribeAreRefusedWithTheFileUnchanged) {
  TempDir dir;
  auto file = new_file(dir / "f");
  // Four data types the document has no description for, and a type it does take with a size of 2
  // in a sixth dimension, one more than the five an image has.
  const std::vector<std::pair<int, std::vector<std::uint64_t>>> refused = {
      {1024, {4}}, {4096, {4}}, {8192, {4}}, {0x10000, {4}}, {1, {1, 1, 1, 1, 1, 2}}};
  for (const auto& [type, shape] : refused)
    EXPECT_THROW(file->add_stack(type, shape, false), std::invalid_argument) << type;
  EXPECT_EQ(file->get_num_stacks(), 0u);
  EXPECT_TRUE(file->metadata().ome().images().empty());
  // Not even the file header was written.
  EXPECT_NO_THROW(file->set_file_desc("still free"));
  // Without a document they are stored.
  auto bare = new_file(dir / "bare", true);
  // The same types and shapes are taken when no document has to describe them. truncate() ends
  // each stack before the next is added.
  for (const auto& [type, shape] : refused) bare->add_stack(type, shape, false)->truncate();
  bare->close();
  EXPECT_EQ(read_file(dir / "bare", true)->get_num_stacks(), refused.size());
}

// ---- tags ---------------------------------------------------------------------------------

TEST(VbfFileTags, TagsRoundTripInKeyOrder) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    // The length is given because the text begins with a zero byte: built from the literal alone,
    // the string would be empty. The tag has to keep that byte.
    file->set_tag("b", std::string("\0two", 4));
    file->set_tag("a", "one");
    // Setting a key again replaces its value, so one "a" is stored.
    file->set_tag("a", "uno");
    file->close();
  }
  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  EXPECT_EQ(file->tag("a"), "uno");
  EXPECT_EQ(file->tag("b"), std::string("\0two", 4));
  EXPECT_THROW(file->tag("c"), std::out_of_range);
  const Bytes bytes = file_bytes(dir / "f");
  const std::uint64_t section = get<std::uint64_t>(bytes, 26);
  // The first entry has a key of one character, and the byte after the four of the key length is
  // 'a', although "b" was set first.
  EXPECT_EQ(get<std::uint32_t>(bytes, section), 1u);
  EXPECT_EQ(bytes[section + 4], 'a');
}

TEST(VbfFileTags, EmptyKeysAreRefused) {
  TempDir dir;
  auto file = new_file(dir / "f");
  // A key length of 0 is the mark that ends the tag section, so an empty key would hide itself and
  // the tags after it from a reader. The three ways to name a tag each refuse it, and the file
  // still closes with its "ome_xml" readable.
  EXPECT_THROW(file->set_tag("", "lost"), std::invalid_argument);
  EXPECT_THROW(file->write_tag("", "lost"), std::invalid_argument);
  EXPECT_THROW(file->start_tag(""), std::invalid_argument);
  file->close();
  EXPECT_NO_THROW(Velk::open_file(dir / "f", DiskFile::Read)->tag("ome_xml"));
}

TEST(VbfFileTags, StreamedTagBytes) {
  TempDir dir;
  auto file = new_file(dir / "f", true);
  std::vector<std::string> keys;
  // close() runs the callback at the point where the tags belong, and what it writes becomes the
  // content of the section; the end marker is added after it.
  file->set_write_metadata_cb([&] {
    file->start_tag("k");
    file->write_tag_data("abc", 3);
    file->write_tag_data("defg", 4);
    file->end_tag();
    file->write_tag("z", "");
  });
  file->close();
  const Bytes bytes = file_bytes(dir / "f");
  // The two pieces make one value with the single length 3 + 4 = 7, stored ahead of its bytes. "z"
  // has a length of 0 and no bytes, and the last four zeros are the end marker.
  const Bytes expected = {1, 0, 0, 0, 'k', 7, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g',
                          1, 0, 0, 0, 'z', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 34, bytes.end()), expected);
}

TEST(VbfFileTags, StreamedTagsOfFourGiBAreRefused) {
  TempDir dir;
  auto file = new_file(dir / "f", true);
  file->set_write_metadata_cb([&] {
    file->start_tag("k");
    file->write_tag_data("abc", 3);
    // Refused before a byte of it is looked at.
    EXPECT_THROW(file->write_tag_data("x", UINT32_MAX - 2), std::length_error);
    // The tag can still be ended after the refused piece, and its length counts only the 3 bytes
    // that were written.
    file->end_tag();
  });
  file->close();
  const Bytes bytes = file_bytes(dir / "f");
  EXPECT_EQ(Bytes(bytes.begin() + 34, bytes.end()),
            (Bytes{1, 0, 0, 0, 'k', 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}));
}

TEST(VbfFileTags, ReadMetadataCallbackGetsLocations) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    file->set_tag("k", "value");
    file->set_tag("e", "");
    file->close();
  }
  auto file = Velk::create_file(false);
  std::map<std::string, FileInterface::TagFileLocation> found;
  // With this callback the object hands out where each value lies instead of loading the tags,
  // which is why tag("k") fails below while read_tag() fetches a value by its location.
  file->set_read_metadata_cb([&](std::map<std::string, FileInterface::TagFileLocation> tags) { found = tags; });
  file->open(dir / "f", DiskFile::Read);
  // "k", "e" and the "ome_xml" the file adds by itself. The size is checked before the map is
  // indexed, as indexing would insert a missing key.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found["e"].length, 0u);
  EXPECT_THROW(file->tag("k"), std::out_of_range);
  EXPECT_EQ(file->read_tag(found["k"]), "value");
  EXPECT_EQ(file->read_tag(found["e"]), "");
  EXPECT_EQ(file->read_tag(found["ome_xml"]), OME::Root().XML());
}

TEST(VbfFileTags, WriteMetadataCallbackAndMetadataLessFilesStoreOnlyTheEndMarker) {
  TempDir dir;
  {
    auto file = new_file(dir / "callback");
    file->set_tag("dropped", "1");
    // A callback that writes nothing still replaces the usual writing of tags, so neither the tag
    // set above nor "ome_xml" is stored.
    file->set_write_metadata_cb([] {});
    file->close();
  }
  {
    auto file = new_file(dir / "bare", true);
    file->set_tag("dropped", "1");
    file->close();
  }
  for (const char* name : {"callback", "bare"}) {
    const Bytes bytes = file_bytes(dir / name);
    // The 34-byte header and the 4-byte end marker, the same for both ways of leaving the tags
    // out.
    EXPECT_EQ(bytes.size(), 38u) << name;
    auto file = Velk::open_file(dir / name, DiskFile::Read);
    EXPECT_THROW(file->tag("dropped"), std::out_of_range);
    EXPECT_TRUE(file->metadata().ome().images().empty());
  }
}

TEST(VbfFileTags, OmeXmlTagIsTheDocumentsText) {
  TempDir dir;
  const std::string xml = OME::Root().XML();
  std::string changed = xml;
  // Puts the attribute right after the five characters of "<OME ", which gives a valid document
  // that differs from a new one.
  changed.insert(changed.find("<OME ") + 5, "Creator=\"tests\" ");
  {
    auto file = new_file(dir / "set");
    file->set_tag("ome_xml", changed);
    file->close();
  }
  auto file = Velk::open_file(dir / "set", DiskFile::Read);
  // The stored text is what the document writes after parsing the tag, not necessarily the
  // characters that were set, so the comparison goes through OME::Root as well.
  EXPECT_EQ(file->tag("ome_xml"), OME::Root(changed).XML());
  EXPECT_NE(file->tag("ome_xml").find("tests"), std::string::npos);
  {
    auto later = new_file(dir / "later");
    // Asking for the metadata creates the document. From then on it is the source of "ome_xml",
    // and the tag set afterwards is not used: the file holds the text of an unchanged new
    // document.
    later->metadata();
    later->set_tag("ome_xml", changed);
    later->close();
  }
  EXPECT_EQ(Velk::open_file(dir / "later", DiskFile::Read)->tag("ome_xml"), xml);
  // A text that is no document fails at close, before the header changes.
  {
    auto bad = new_file(dir / "bad");
    bad->set_tag("ome_xml", "<nonsense");
    // set_tag() accepts the text unparsed; it is parsed only when close() needs the document.
    EXPECT_ANY_THROW(bad->close());
  }
  const Bytes bad = file_bytes(dir / "bad");
  // Read after the object is gone, so its destructor has not completed the file either. Only the
  // header is there, with a tag section position of 0, which marks the file as unfinished.
  ASSERT_EQ(bad.size(), 34u);
  EXPECT_EQ(get<std::uint64_t>(bad, 26), 0u);
}

}  // namespace

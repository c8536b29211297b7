// Writing file-backed stacks: the header, io status, completion, growing stacks,
// truncation, type conversion, data-less stacks, reserved space and the automatic flush
// block.
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/props/xml.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using Velk::bf::WriteMode;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

// Sets every header value before the first write, then checks the closed file twice: as raw bytes
// at fixed offsets, which pins the format itself, and through the reading interface. A matching
// mistake in writer and reader would pass the second check but not the first.
TEST(VbfStackWrite, HeaderBytes) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(8, {4, 3}, false);
    stack->set_name("name");
    stack->set_description("about");
    stack->set_lengths({2.0, 6.0});
    stack->set_offsets({-1.0, std::nan("")});
    stack->set_compression(1, 6);
    EXPECT_EQ(stack->io_status(), 1);
    const auto values = iota<std::int16_t>(12);
    // Twelve samples fill the 4 x 3 stack, so this one write completes it and the status goes from
    // 1 to 0 without a call of write_end(). From here on the setters must refuse.
    stack->write(8, values.data(), nullptr, 12);
    EXPECT_EQ(stack->io_status(), 0);
    EXPECT_EQ(message_of([&] { stack->set_name("late"); }), "Cannot set values: Object locked.");
    EXPECT_EQ(message_of([&] { stack->set_compression(0, 0); }), "Cannot change compression mode.");
    file->close();
  }
  // Read only after close(), when the bytes on disk are final.
  const Record r(dir / "f");
  EXPECT_EQ(std::string(r.bytes.begin() + r.header, r.bytes.begin() + r.header + 14), "VELK_BF_STACK\n");
  EXPECT_EQ(r.head<std::uint16_t>(14), 0xFFFF);
  EXPECT_EQ(r.head<std::uint32_t>(16), 7u);
  EXPECT_EQ(r.head<std::uint32_t>(20), 2u);
  EXPECT_EQ(r.head<std::uint32_t>(24), 4u);
  EXPECT_EQ(r.head<std::uint32_t>(28), 3u);
  // The size slot after the two used ones stays zero. The header has room for 15 axes: sizes of 4
  // bytes from 24 to 84, lengths of 8 bytes from 84 to 204, offsets from 204 to 324.
  EXPECT_EQ(r.head<std::uint32_t>(32), 0u);
  EXPECT_EQ(r.head<double>(84), 2.0);
  EXPECT_EQ(r.head<double>(92), 6.0);
  EXPECT_EQ(r.head<double>(204), -1.0);
  // NaN compares unequal to itself, so the stored value needs isnan() instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.head<double>(212)));
  EXPECT_EQ(r.head<std::uint32_t>(324), 8u);
  EXPECT_EQ(r.head<std::uint32_t>(328), 1u);
  EXPECT_EQ(r.head<std::uint32_t>(332), 6u);
  // The byte counts of the name (4) and the description (5). Both texts follow the 368 fixed bytes
  // without a separator or terminator, so the data starts at 368 + 4 + 5 = 377 bytes into the
  // record.
  EXPECT_EQ(r.head<std::uint32_t>(336), 4u);
  EXPECT_EQ(r.head<std::uint32_t>(340), 5u);
  EXPECT_EQ(r.head<std::uint64_t>(344), 1u);
  EXPECT_EQ(std::string(r.bytes.begin() + r.header + 368, r.bytes.begin() + r.data_start), "nameabout");
  // Position of the next stack's header; zero marks the last stack. Record follows this field to
  // reach later stacks.
  EXPECT_EQ(r.head<std::uint64_t>(360), 0u);
  EXPECT_EQ(r.foot<std::uint32_t>(0), 1528u);
  EXPECT_EQ(r.foot<std::uint64_t>(1424), 4u);  // a tag section of only the end marker

  auto file = Velk::open_file(dir / "f", DiskFile::Read);
  auto stack = file->get_stack(0);
  EXPECT_EQ(stack->name(), "name");
  EXPECT_EQ(stack->description(), "about");
  EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(stack->lengths(), (std::vector<double>{2.0, 6.0}));
  EXPECT_TRUE(std::isnan(stack->offset(1)));
  int type = 0, level = 0;
  stack->get_compression(type, level);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(level, 6);
  EXPECT_EQ(samples<std::int16_t>(*stack, 8), iota<std::int16_t>(12));
}

// Follows one stack through its states: what may still change before the first samples (status 1)
// and what is locked once writing has begun (status 2).
TEST(VbfStackWrite, LayoutSetters) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = std::dynamic_pointer_cast<Velk::bf::StackImp>(file->add_stack(128, {2}, false));
  EXPECT_EQ(message_of([&] { stack->set_variable_type(64); }), "The type is already set to '128'.");
  stack->set_shape({2, 3, 4});
  EXPECT_EQ(stack->number_of_elements(), 24u);
  // Going from one axis to three keeps the arrays in step with the shape: the added axes have
  // length 1 and offset 0, while the first has length 2 and offset -0.5.
  EXPECT_EQ(stack->lengths(), (std::vector<double>{2.0, 1.0, 1.0}));
  EXPECT_EQ(stack->offsets(), (std::vector<double>{-0.5, 0.0, 0.0}));
  EXPECT_EQ(stack->labels().size(), 3u);
  const auto values = iota<double>(24);
  // The setter accepts an unknown compression type; the error comes with the first write. That
  // failed write must not lock the stack, or the correction to type 0 below would be refused.
  stack->set_compression(2, 1);
  EXPECT_EQ(message_of([&] { stack->write(128, values.data(), nullptr, 3); }), "Invalid compression type specified.");
  stack->set_compression(0, 1);
  EXPECT_EQ(stack->io_status(), 1);
  stack->write(128, values.data(), nullptr, 3);
  EXPECT_EQ(stack->io_status(), 2);
  EXPECT_EQ(message_of([&] { stack->set_write_mode(WriteModeFlags::no_flush); }),
            "Invalid attempt to change write flags.");
  EXPECT_EQ(message_of([&] { stack->set_flush_block_size(0); }),
            "Flush block size can only be set before starting to write.");
  EXPECT_EQ(message_of([&] { stack->set_shape({24}); }), "Cannot set values: Object locked.");
  // 3 samples are in and 22 more would make 25, one past the 24 the shape holds.
  EXPECT_EQ(message_of([&] { stack->write(128, values.data(), nullptr, 22); }),
            "Trying to write more samples than the stack is long.");
  // This size is also above the limit of 2^30, but the message shows that the check for a started
  // write comes first. The limit itself needs a stack not yet written to, as below.
  EXPECT_EQ(message_of([&] { stack->set_flush_block_size(std::size_t(1) << 31); }),
            "Flush block size can only be set before starting to write.");
  stack->truncate();
  auto other = file->add_stack(128, {2}, false);
  EXPECT_THROW(other->set_flush_block_size((std::size_t(1) << 30) + 1), std::invalid_argument);
}

TEST(VbfStackWrite, StackWithoutAxes) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(64, {}, false);
    // No axes means no samples, not the single one an empty product would give.
    EXPECT_EQ(stack->number_of_elements(), 0u);
    stack->write_end(64);
    EXPECT_EQ(stack->io_status(), 0);
    file->close();
  }
  const Record r(dir / "f");
  EXPECT_EQ(r.head<std::uint32_t>(20), 0u);
  EXPECT_EQ(r.head<std::uint32_t>(24), 0u);
  auto file = read_file(dir / "f");
  EXPECT_TRUE(file->get_stack(0)->shape().empty());
}

// truncate() completes a half-written stack of fixed size in both modes. By default the missing
// samples are written as zeros and count as written (12); with sparse_fill the count stays at the
// 6 given, and reading supplies the zeros.
TEST(VbfStackWrite, FixedSizeCompletionAndTruncation) {
  TempDir dir;
  const auto values = iota<float>(12);
  struct Case {
    const char* name;
    WriteMode mode;
    bool truncate;
    std::size_t written;
  };
  for (const Case c : {Case{"truncated", WriteMode(), true, 12},
                       Case{"sparse", WriteMode(WriteModeFlags::sparse_fill), true, 6}}) {
    const auto path = dir / c.name;
    {
      auto file = new_file(path);
      auto stack = file->add_stack(64, {4, 3}, c.mode, false);
      stack->write(64, values.data(), nullptr, 6);
      EXPECT_EQ(stack->io_status(), 2);
      // all_samples asks for the whole stack, not for what is left of it, so it fails once 6 of
      // the 12 samples are in.
      EXPECT_EQ(message_of([&] { stack->write(64, values.data(), nullptr, Velk::bf::all_samples); }),
                "Trying to write more samples than the stack is long.");
      // The refused write_end() leaves the stack open, which is why truncate() can still complete
      // it.
      EXPECT_EQ(message_of([&] { stack->write_end(64); }), "Not enough samples written.") << c.name;
      stack->truncate();
      EXPECT_EQ(stack->io_status(), 0);
      EXPECT_EQ(stack->samples_written(), c.written) << c.name;
      EXPECT_EQ(message_of([&] { stack->write(64, values.data(), nullptr, 1); }),
                "Stack is already complete. Invalid call to write().");
      file->close();
    }
    auto file = read_file(path);
    auto stack = file->get_stack(0);
    EXPECT_EQ(stack->samples_written(), c.written) << c.name;
    std::vector<float> expected(12, 0.0f);
    std::copy(values.begin(), values.begin() + 6, expected.begin());
    EXPECT_EQ(samples<float>(*stack, 64), expected) << c.name;
  }
}

// A last size of 0 makes the stack grow along that axis. One step here is 4 x 3 = 12 samples, and
// the shape counts complete steps.
TEST(VbfStackWrite, GrowingLastAxis) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(64, {4, 3, 0}, false);
    // While the stack grows, this is the length of one step: two steps give 1.0 below, and the
    // four at the end give 2.0.
    stack->set_length(2, 0.5);
    const auto values = iota<float>(29);
    stack->write(64, values.data(), nullptr, 24);
    EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{4, 3, 2}));
    EXPECT_EQ(stack->length(2), 1.0);
    // 29 samples are two steps and 5 samples of a third. The shape stays at 2, and write_end()
    // refuses to finish inside a step.
    stack->write(64, values.data() + 24, nullptr, 5);
    EXPECT_EQ(stack->shape()[2], 2u);
    EXPECT_EQ(message_of([&] { stack->write_end(64); }), "Not on sample boundary.");
    EXPECT_EQ(message_of([&] { stack->truncate_at(10); }),
              "Custom varsize chunk size must be multiple of default chunk size");
    // Pads to the next multiple of 24 samples: 29 becomes 48, which is 4 steps. The argument must
    // itself be a multiple of the 12 samples of a step, so 10 was refused.
    stack->truncate_at(24);
    EXPECT_EQ(stack->shape()[2], 4u);
    EXPECT_EQ(stack->samples_written(), 48u);

    auto padded = file->add_stack(64, {4, 3, 0}, false);
    padded->write(64, values.data(), nullptr, 29);
    // Without an argument the padding goes to the end of the started step: 29 becomes 36.
    padded->truncate();
    EXPECT_EQ(padded->shape()[2], 3u);
    EXPECT_EQ(padded->samples_written(), 36u);

    auto empty = file->add_stack(64, {4, 3, 0}, false);
    // Zero samples lie on a step boundary, so a growing stack may end without any.
    empty->write_end(64);
    EXPECT_EQ(empty->io_status(), 0);
    EXPECT_EQ(empty->shape()[2], 0u);
    file->close();
  }
  const Record r(dir / "f");
  EXPECT_EQ(r.head<std::uint32_t>(24 + 8), 4u);
  EXPECT_EQ(r.head<double>(84 + 16), 2.0);
  // Index 2 is the stack without samples, found through the links of the two before it; its stored
  // data size is zero.
  EXPECT_EQ(Record(dir / "f", 2).head<std::uint64_t>(352), 0u);
  auto file = read_file(dir / "f");
  auto stack = file->get_stack(0);
  EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{4, 3, 4}));
  EXPECT_EQ(stack->length(2), 2.0);
  auto read = samples<float>(*stack, 64);
  EXPECT_EQ(std::vector<float>(read.begin(), read.begin() + 29), iota<float>(29));
  // The padding from 29 to 48 samples reads back as 19 zeros.
  EXPECT_EQ(std::vector<float>(read.begin() + 29, read.end()), std::vector<float>(19, 0.0f));
  EXPECT_EQ(file->get_stack(2)->number_of_elements(), 0u);
}

TEST(VbfStackWrite, TypeConversionAndTypeFixedByTheFirstWrite) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto shorts = file->add_stack(8, {3}, false);
  // Conversion to integers cuts towards zero: 1.9 gives 1 and -2.5 gives -2.
  const std::vector<double> doubles = {1.9, -2.5, 300.0};
  shorts->write(128, doubles.data(), nullptr, 3);
  EXPECT_EQ(samples<std::int16_t>(*shorts, 8), (std::vector<std::int16_t>{1, -2, 300}));

  auto floats = file->add_stack(64, {1}, false);
  // A complex type has the code of its real type plus 0x40000000: 0x40000080 for pairs of doubles
  // (128), 0x40000040 for pairs of floats (64). Writing such pairs to a real stack would drop the
  // imaginary part, so it is refused.
  const std::complex<double> c(1, 2);
  EXPECT_EQ(message_of([&] { floats->write(0x40000080, &c, nullptr, 1); }),
            "Invalid on-the-fly conversion from 'cplx_double' to 'single'.");
  floats->truncate();

  // Type 0 leaves the type open until the first write. Real floats with a separate imaginary block
  // make it complex, and the two blocks are stored as pairs.
  auto complex = file->add_stack(0, {2}, false);
  const std::vector<float> re = {1, 2}, im = {3, 4};
  complex->write(64, re.data(), im.data(), 2);
  EXPECT_EQ(complex->type(), 0x40000040);
  EXPECT_EQ(samples<std::complex<float>>(*complex, 0x40000040),
            (std::vector<std::complex<float>>{{1, 3}, {2, 4}}));

  auto real = file->add_stack(64, {2}, false);
  EXPECT_EQ(message_of([&] { real->write(64, re.data(), im.data(), 2); }),
            "Imaginary block given but stack is not complex.");
  EXPECT_EQ(message_of([&] { real->write(0x40000040, re.data(), im.data(), 1); }),
            "Imaginary block given but buffer is already complex.");
  real->truncate();
  // Here neither the stack nor the write names a type, so there is nothing to fix it by.
  auto untyped = file->add_stack(0, {2}, false);
  EXPECT_EQ(message_of([&] { untyped->write(0, re.data(), nullptr, 2); }),
            "Stack data type not set. Cannot commit stack to file.");
}

TEST(VbfStackWrite, DataLessStacks) {
  TempDir dir;
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(64, {5}, true);
    const auto values = iota<float>(5);
    EXPECT_EQ(message_of([&] { stack->write(64, values.data(), nullptr, 5); }), "Trying to write to empty stack.");
    EXPECT_EQ(message_of([&] { stack->reserve(0); }), "Cannot reserve space: Stack was created as data less.");
    // A data-less stack takes no samples, so it is completed by this call and not by a write.
    stack->write_end(64);
    EXPECT_EQ(stack->io_status(), 0);
    file->close();
  }
  const Record r(dir / "f");
  // This field is 1 in a stack with data, as in HeaderBytes.
  EXPECT_EQ(r.head<std::uint64_t>(344), 0u);
  EXPECT_EQ(r.head<std::uint64_t>(352), 0u);
  auto file = read_file(dir / "f");
  auto stack = file->get_stack(0);
  // The 7s show which elements the read touches. From position 3 of 5 samples, 2 remain: two zeros
  // are delivered, the third element keeps its 7, and the position is left for the caller to
  // advance.
  std::vector<float> out(3, 7.0f);
  std::size_t position = 3;
  EXPECT_EQ(stack->read(64, out.data(), nullptr, 3, position), 2u);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 7}));
}

TEST(VbfStackWrite, ReservedSpace) {
  TempDir dir;
  const auto values = iota<double>(1000);
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(128, {1000}, false);
    stack->reserve(0);
    EXPECT_EQ(stack->io_status(), 3);
    // The file position after reserving is the end of the reserved area. Writes into that area
    // must put it back there, or the next stack would start inside the reservation.
    const std::uint64_t end = std::dynamic_pointer_cast<Velk::bf::FileImp>(file)->tell();
    stack->write(128, values.data(), nullptr, 400);
    EXPECT_EQ(std::dynamic_pointer_cast<Velk::bf::FileImp>(file)->tell(), end);
    // Another stack writes behind the reserved area while this one fills it.
    file->add_stack(64, {2}, false)->write(64, iota<float>(2).data(), nullptr, 2);
    stack->write(128, values.data() + 400, nullptr, 600);
    file->close();
  }
  const Record r(dir / "f");
  // 1000 doubles take 8000 bytes, and the reservation adds 2 MiB (2097152 bytes) for what follows
  // the data. The next stack's header starts right behind that.
  EXPECT_EQ(r.head<std::uint64_t>(360), r.data_start + 8000 + 2097152);
  EXPECT_EQ(r.foot<std::uint64_t>(1432), r.data_start + 8000 + 2097152);
  EXPECT_EQ(r.foot<std::uint64_t>(1444), r.footer + 1528 + 4 + 4);
  auto file = read_file(dir / "f");
  EXPECT_EQ(samples<double>(*file->get_stack(0), 128), values);
  EXPECT_EQ(samples<float>(*file->get_stack(1), 64), iota<float>(2));

  // A stack of no samples completes with its first write and then has nothing to reserve.
  EXPECT_EQ(message_of([&] { new_file(dir / "g")->add_stack(0, {1}, false)->reserve(0); }),
            "Cannot reserve space: The data type of the stack is not (yet) determined.");
  // A growing stack has no final size from which an amount to reserve could be worked out.
  EXPECT_EQ(message_of([&] { new_file(dir / "g")->add_stack(1, {1, 0}, false)->reserve(0); }),
            "Cannot reserve space: The last dimension of the stack is variable sized.");
  EXPECT_EQ(message_of([&] { new_file(dir / "g")->add_stack(1, {1}, WriteModeFlags::chunk_wise, false)->reserve(0); }),
            "Invalid attempt to reserve space: Stack is written chunk wise.");
  auto writing = new_file(dir / "g");
  // The zero is not on the last axis, so this stack does not grow; it simply holds no samples. The
  // call to reserve() throws and still leaves the stack complete, with status 0.
  auto none = writing->add_stack(128, {0, 1}, false);
  EXPECT_EQ(message_of([&] { none->reserve(0); }), "Cannot set file boundary on uninitialized zipped segment.");
  EXPECT_EQ(none->io_status(), 0);
}

TEST(VbfStackWrite, ReservedFooterThatWouldOverrunIsRefused) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = file->add_stack(8, {10}, false);
  stack->reserve(0);
  // Two megabytes of tag text do not fit the margin a reservation keeps.
  stack->set_tag("big", JSON::Value(std::string(3 << 20, 'x')));
  // This stack sits directly behind the reservation, so the footer of the first one cannot spill
  // past its margin: 3 MiB of text against 2 MiB.
  auto next = file->add_stack(8, {1}, false);
  const std::int16_t one = 1;
  next->write(8, &one, nullptr, 1);
  const auto values = iota<std::int16_t>(10);
  // rfind() with start 0 returns 0 exactly when the message begins with this text; the rest of it
  // is left open.
  EXPECT_EQ(message_of([&] { stack->write(8, values.data(), nullptr, 10); }).rfind(
                "The stack footer of ", 0),
            0u);
  EXPECT_EQ(stack->io_status(), 3);
  // The call failed as a whole: it is made again once the footer fits.
  EXPECT_EQ(stack->samples_written(), 0u);
  stack->set_tag("big", JSON::Value(1));
  stack->write(8, values.data(), nullptr, 10);
  file->close();
  auto read = read_file(dir / "f");
  EXPECT_EQ(samples<std::int16_t>(*read->get_stack(0), 8), values);
  EXPECT_EQ(samples<std::int16_t>(*read->get_stack(1), 8), std::vector<std::int16_t>{1});
}

// The block size chosen when none is set, read from the footer. The cases cover a share of a
// plane, a whole small stack, single long axes and a growing stack. For the prime, 300007 / 4
// rounds down to 75001, while a fifth would be 60001 and below 64 KiB.
TEST(VbfStackWrite, AutomaticFlushBlockSize) {
  TempDir dir;
  struct Case {
    int type;
    std::vector<std::size_t> shape;
    std::uint64_t block;
  };
  const std::vector<Case> cases = {
      {64, {512, 512, 10}, 262144},  // 2048 bytes a row, 1 MiB a plane: a quarter plane
      {4, {100, 100}, 20000},        // the whole stack
      {1, {70000}, 70000},           // one axis past 64 KiB, not past 256 KiB
      {1, {300007}, 75001},          // a prime: the last share above 64 KiB
      {8, {4, 3, 0}, 0},             // a growing stack without rows of its own
  };
  for (const Case& c : cases) {
    {
      auto file = new_file(dir / "f");
      auto stack = file->add_stack(c.type, c.shape, false);
      stack->set_compression(1, 1);
      // No samples are given: the fixed stacks are filled with zeros and the growing one ends
      // empty.
      stack->truncate();
      file->close();
    }
    EXPECT_EQ(Record(dir / "f").foot<std::uint64_t>(1416), c.block) << c.shape[0];
  }
}

TEST(VbfStackWrite, StoredShapesAreBounded) {
  TempDir dir;
  // Without a document, which describes five axes at the most.
  auto file = new_file(dir / "f", true);
  // 15 axes are the most the header has slots for, and a size of 2^32 does not fit its 32-bit
  // field.
  EXPECT_THROW(file->add_stack(1, std::vector<std::uint64_t>(16, 1), false), std::invalid_argument);
  EXPECT_THROW(file->add_stack(1, {std::uint64_t(1) << 32}, false), std::invalid_argument);
  // A step of this growing stack would hold 3 x 0 samples, so no number of samples could ever make
  // it grow.
  EXPECT_THROW(file->add_stack(1, {3, 0, 0}, false), std::invalid_argument);
  // Refused stacks leave no trace in the file object.
  EXPECT_EQ(file->get_num_stacks(), 0u);
  file->add_stack(1, std::vector<std::uint64_t>(15, 1), false)->truncate();

  // The last size of a growing stack stays below 2^32 too.
  auto growing = file->add_stack(1, {0}, WriteModeFlags::sparse_fill, false);
  const std::uint8_t one = 1;
  growing->write(1, &one, nullptr, 1);
  // With one sample in, padding to a multiple of 2^32 would give exactly 2^32 steps, one more than
  // the field can hold. The failed call leaves the stack open for the smaller size. Sparse filling
  // keeps the 2^31 steps from being written out.
  EXPECT_EQ(message_of([&] { growing->truncate_at(std::size_t(1) << 32); }),
            "Trying to write more steps than a stack can hold.");
  growing->truncate_at(std::size_t(1) << 31);
  EXPECT_EQ(growing->shape()[0], std::size_t(1) << 31);
  file->close();
  auto read = read_file(dir / "f", true);
  EXPECT_EQ(read->get_stack(1)->shape()[0], std::size_t(1) << 31);
}

TEST(VbfStackWrite, StackTagsAndEmptyKeys) {
  TempDir dir;
  OProp tree;
  tree["a"] = OProp(3.5);
  {
    auto file = new_file(dir / "f");
    auto stack = file->add_stack(1, {1}, false);
    stack->set_tag("tree", tree);
    // Text that begins like XML must come back as JSON text and not be taken for a property tree.
    stack->set_tag("json", JSON::Value(std::string("<looks like xml")));
    stack->set_tag("", JSON::Value(1));
    // Installed before truncate(), because the tags are stored when the stack completes and the
    // warning about the empty key is given then, not by set_tag().
    Warnings warnings;
    stack->truncate();
    EXPECT_EQ(warnings.texts, std::vector<std::string>{"A stack tag with an empty key is not stored."});
    file->close();
  }
  // The file pointer is a temporary, so the tags below are read after the test has let go of the
  // file.
  auto stack = read_file(dir / "f")->get_stack(0);
  // The keys come back in alphabetical order, not in the order they were set, and without the
  // empty one.
  EXPECT_EQ(stack->tag_keys(), (std::vector<std::string>{"json", "tree"}));
  EXPECT_EQ(std::get<JSON::Value>(stack->tag("json")), JSON::Value(std::string("<looks like xml")));
  EXPECT_EQ(velk_export_xml(std::get<OProp>(stack->tag("tree")), 2), velk_export_xml(tree, 2));
}

}  // namespace

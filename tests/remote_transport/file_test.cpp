#include "remote_transport/file.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/archive.hpp"
#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_transport/stack_proxy.hpp"
#include "support/array_stack.hpp"
#include "support/error_text.hpp"
#include "support/files_out_of_room.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::le64;
using test_support::read_file;
using test_support::write_file;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The core stack under a stack that a File hands out.
std::shared_ptr<Velk::arrays::StackInfoInterface> core(const Remote::Shared<Remote::Stack>& stack) {
  return std::dynamic_pointer_cast<Remote::Stack_Proxy>(stack)->lock();
}

class RemoteFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // A dataset folder with one file and, for a non-empty did, its attribute file.
  std::string dataset(const std::string& name, const std::string& did) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder / "zarr" / "trv");
    write_file(folder / "data.bin", name + " content");
    if (!did.empty()) write_file(folder / "zarr" / "trv" / ".zattrs", R"({"did": ")" + did + "\"}");
    return folder.string();
  }

  // A container file written with the core library, one stack per entry.
  void core_file(const std::string& name,
                 const std::vector<std::function<void(Velk::arrays::StackInterface&)>>& stacks) {
    auto file = Velk::create_file(false);
    file->open(root_ / name, Velk::bf::DiskFile::Write);
    for (const auto& prepare : stacks) {
      Velk::arrays::StackImp stack(velk_dt_uint8, {4, 2});
      prepare(stack);
      file->write_stack(&stack, 0);
    }
    file->close();
  }

  test_support::TempDir temp_{"remote_file"};
  const fs::path root_ = temp_.path();
};

TEST_F(RemoteFile, OpeningFailsAsTheCoreFileDoes) {
  EXPECT_TRUE(contains(error_of([&] { Remote::File(path("missing.vbf"), Remote::File::Read); }),
                       "Could not open file: No such file or directory: '" + path("missing.vbf") + "'"));
  EXPECT_EQ(error_of([&] { Remote::File(path("x.vbf"), static_cast<Remote::File::Mode>(3)); }),
            "Invalid file mode.");
  write_file(root_ / "text.vbf", "not a container file at all");
  EXPECT_TRUE(contains(error_of([&] { Remote::File(path("text.vbf"), Remote::File::Read); }),
                       "No VBF file header found."));
}

TEST_F(RemoteFile, DescriptionStacksAndIndexErrors) {
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  {
    Remote::File file(path("a.vbf"), Remote::File::Write);
    file.set_description("my file");
    EXPECT_EQ(file.description(), "my file");
    EXPECT_EQ(file.number_of_stacks(), 0u);
    file.write(Remote::Shared<Remote::Stack>(Remote::create_stack({Remote::Float32, {3, 2}, values.data(), nullptr, {}})));
    EXPECT_EQ(file.number_of_stacks(), 1u);
  }
  Remote::Shared<Remote::Stack> unread;
  {
    Remote::File file(path("a.vbf"), Remote::File::Read);
    EXPECT_EQ(file.description(), "my file");
    EXPECT_EQ(file.number_of_stacks(), 1u);
    EXPECT_TRUE(contains(error_of([&] { file.read(1); }), "Invalid stack index '1'."));
    EXPECT_TRUE(contains(error_of([&] { file.unpack(1, path("out")); }), "Invalid stack index '1'."));

    // Stacks handed out are the file's own, their samples reached through shared memory.
    const auto stack = file.read(0);
    EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{3, 2}));
    const auto memory = stack->array();
    ASSERT_GE(memory->size(), 24u);
    EXPECT_EQ(std::memcmp(memory->data(), values.data(), 24), 0);
    unread = file.read(0);
  }
  // They keep their metadata after the file is gone, but not their samples.
  EXPECT_EQ(unread->type(), Remote::Float32);
  EXPECT_EQ(error_of([&] { unread->share(); }), "Cannot access File_Stack, file has been closed.");
}

// The column positions a file stores for an axis are those its stack hands out; an axis
// without them gets the positions of its length, however often it is asked.
TEST_F(RemoteFile, StacksHandOutStoredColumnPositions) {
  core_file("positions.vbf",
            {[](Velk::arrays::StackInterface& s) { s.set_col_positions(0, {0.5, 1.0, 4.0, 9.0}); }});
  const Remote::File file(path("positions.vbf"), Remote::File::Read);
  const auto stack = file.read(0);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(stack->col_positions(0), (std::vector<double>{0.5, 1.0, 4.0, 9.0}));
    EXPECT_EQ(stack->col_positions(1), (std::vector<double>{0.0, 1.0}));
  }
}

// write() stores samples, type, shape, labels, lengths and offsets with the compression
// asked for, and leaves the file's defaults as they were: pack() writes with them.
TEST_F(RemoteFile, WriteStoresAxesAndCompressionAndKeepsTheDefaults) {
  const std::vector<std::int16_t> values{1, -2, 3, -4, 5, -6};
  const Remote::Shared<Remote::Stack> source(
      Remote::create_stack({Remote::Int16, {3, 2}, values.data(), nullptr, {}}));
  source->set_name("name");
  source->set_description("description");
  source->set_labels({"X", "T"});
  source->set_lengths({3.5, 4});
  source->set_offsets({1, -2});
  source->set_col_labels(1, {"c0", "c1"});
  source->set_tag("t", 1);
  const std::string folder = dataset("folder", "");
  {
    Remote::File file(path("w.vbf"), Remote::File::Write);
    file.write(source);
    file.pack(folder, "p");
    file.write(source, true);
    file.write(source, false);
    file.pack(folder, "p");
  }
  const auto stored = Velk::open_file(root_ / "w.vbf", Velk::bf::DiskFile::Read);
  ASSERT_EQ(stored->get_num_stacks(), 5u);
  const std::vector<int> compression{1, 0, 1, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    int type = -1, level = -1;
    stored->get_stack(i)->get_compression(type, level);
    EXPECT_EQ(type, compression[i]) << i;
    EXPECT_EQ(level, 1) << i;
  }
  const Velk::arrays::StackImp fresh(velk_dt_int16, {3, 2});
  for (std::size_t i : {0u, 2u, 3u}) {
    const auto stack = stored->read_stack(i, 0);
    EXPECT_EQ(stack->type(), velk_dt_int16);
    EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(std::memcmp(stack->get_data_ptr(), values.data(), 12), 0);
    EXPECT_EQ(stack->labels(), (std::vector<std::string>{"X", "T"}));
    EXPECT_EQ(stack->lengths(), (std::vector<double>{3.5, 4}));
    EXPECT_EQ(stack->offsets(), (std::vector<double>{1, -2}));
    EXPECT_EQ(stack->name(), "");
    EXPECT_EQ(stack->description(), "");
    EXPECT_EQ(stack->col_labels(1), fresh.col_labels(1));
    EXPECT_TRUE(stack->tag_keys().empty());
  }
}

TEST_F(RemoteFile, FailedWritesKeepTheDefaultsAndAddNothing) {
  // A segment shorter than the shape promises is refused before a sample is read.
  const auto short_segment =
      std::make_shared<test_support::Array_Stack>(Remote::UInt16, std::vector<std::size_t>{4, 3}, 10);
  const auto no_samples = std::make_shared<Remote::Stack_Proxy>(
      std::make_shared<Velk::arrays::StackInfoImp>(velk_dt_uint8, std::vector<std::size_t>{2}));
  Remote::File file(path("f.vbf"), Remote::File::Write);
  EXPECT_EQ(error_of([&] { file.write(nullptr); }), "No stack given.");
  EXPECT_TRUE(contains(error_of([&] { file.write(short_segment); }),
                       "holds 10 bytes, fewer than the 24 expected."));
  EXPECT_EQ(short_segment->shares(), 1);
  EXPECT_EQ(error_of([&] { file.write(no_samples, true); }), "Data not available.");
  EXPECT_EQ(file.number_of_stacks(), 0u);
  file.pack(dataset("folder", ""), "p");
  int type = -1, level = -1;
  std::dynamic_pointer_cast<Velk::bf::StackInterface>(core(file.read(0)))->get_compression(type, level);
  EXPECT_EQ(type, 0);
}

// A write that fails for want of room leaves its stack short; every later write is refused
// with that stack named, what it holds of how many samples, and the failure that left it
// so, also once room is freed, and close() reports that failure.
TEST_F(RemoteFile, AWriteAfterAFailedOneNamesTheStackLeftShort) {
  const auto run = test_support::in_child([](const test_support::Child& child) {
    test_support::limit_file_size(64 << 10);
    // Its segment fits under the limit, the file with its header does not.
    const std::vector<std::uint16_t> values(8 * 4090, 7);
    const auto path = (child.scratch() / "f.vbf").string();
    Remote::File file(path, Remote::File::Write);
    const auto stack = [&](std::size_t n) {
      return Remote::Shared<Remote::Stack>(Remote::create_stack({Remote::UInt16, {8, n}, values.data(), nullptr, {}}));
    };
    child.say(error_of([&] { file.write(stack(4090), false); }));
    test_support::lift_soft_limit(RLIMIT_FSIZE);
    child.say(error_of([&] { file.write(stack(1)); }));
    child.say(error_of([&] { file.close(); }));
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  ASSERT_EQ(run.said.size(), 3u) << (run.said.empty() ? "" : run.said.back());
  const std::string heading = "ERROR\n    ";
  // The write, or the flush of what stdio took of it.
  ASSERT_EQ(run.said[0].rfind(heading + "Failed ", 0), 0u) << run.said[0];
  const std::string failure = run.said[0].substr(heading.size());
  EXPECT_TRUE(contains(failure, " to file: File too large: '" + (run.scratch->path() / "f.vbf").string() + "'"))
      << failure;
  EXPECT_EQ(run.said[1],
            heading + "Cannot add next stack: Stack 0 was left with 0 of 32720 samples written by a failed write: " +
                failure);
  EXPECT_EQ(run.said[2], run.said[0]);
}

TEST_F(RemoteFile, MetadataIsACopyOfTheDocument) {
  {
    Remote::File file(path("m.vbf"), Remote::File::Write);
    const auto stack = Remote::Shared<Remote::Stack>(Remote::create_stack({Remote::UInt8, {2, 2}, nullptr, nullptr, {}}));
    file.write(stack);
  }
  Remote::File file(path("m.vbf"), Remote::File::Read);
  JSON::Value tree = file.metadata();
  const std::string text = JSON::dump(tree);
  EXPECT_TRUE(contains(text, "\"Image\"")) << text;
  std::get<JSON::Object>(tree)["added"] = 1;
  EXPECT_EQ(JSON::dump(file.metadata()), text);
}

TEST_F(RemoteFile, PacksListsAndRestoresDatasets) {
  const std::string named = dataset("named", "D-1"), anonymous = dataset("anonymous", "");
  const std::time_t before = std::time(nullptr);
  {
    Remote::File file(path("t.vbf"), Remote::File::Write);
    file.pack(named, "first");
    file.pack(anonymous, "second");
  }
  const std::time_t after = std::time(nullptr);
  Remote::File file(path("t.vbf"), Remote::File::Read);

  const JSON::Array datasets = file.trevix_datasets();
  ASSERT_EQ(datasets.size(), 1u);
  EXPECT_EQ(JSON::dump(datasets.front()),
            R"({"aid":"D-1","did":"D-1","label":"first","sid":"D-1","type":"data"})");
  EXPECT_TRUE(file.trevix_liveviews().empty());
  EXPECT_EQ(file.read_by_sid("D-1")->shape().size(), 4u);
  EXPECT_EQ(file.read_by_sid("")->shape(), file.read(1)->shape());

  // By dataset id: the tag comes back as stored.
  EXPECT_EQ(JSON::dump(file.unpack("D-1", path("out1"))),
            R"({"aid":"","did":"D-1","label":"first","sid":"D-1","type":"data"})");
  EXPECT_EQ(read_file(root_ / "out1" / "data.bin"), "named content");
  EXPECT_EQ(read_file(root_ / "out1" / "zarr" / "trv" / ".zattrs"), R"({"did": "D-1"})");
  // An empty id finds the first archive that names no dataset.
  EXPECT_EQ(JSON::dump(file.unpack("", path("out2"))),
            R"({"aid":"","did":"","label":"second","sid":"","type":"data"})");
  EXPECT_EQ(read_file(root_ / "out2" / "data.bin"), "anonymous content");

  // By index: the archive's creation time and version, nothing else.
  const auto header = file.unpack(0, path("out3"));
  ASSERT_EQ(header.size(), 2u);
  const auto& time_stamp = std::get<JSON::Number>(header.at("time_stamp"));
  const auto& version = std::get<JSON::Number>(header.at("version"));
  ASSERT_TRUE(std::holds_alternative<long long>(time_stamp));
  EXPECT_GE(std::get<long long>(time_stamp), before);
  EXPECT_LE(std::get<long long>(time_stamp), after);
  ASSERT_TRUE(std::holds_alternative<unsigned long long>(version));
  EXPECT_EQ(std::get<unsigned long long>(version), 3u);
  EXPECT_EQ(read_file(root_ / "out3" / "data.bin"), "named content");
}

TEST_F(RemoteFile, EmptyFilesListNothingAndMatchNothing) {
  { Remote::File file(path("e.vbf"), Remote::File::Write); }
  Remote::File file(path("e.vbf"), Remote::File::Read);
  EXPECT_TRUE(file.trevix_datasets().empty());
  EXPECT_TRUE(file.trevix_liveviews().empty());
  EXPECT_EQ(error_of([&] { file.read_by_sid("x"); }), "invalid stack id");
  EXPECT_EQ(error_of([&] { file.unpack("x", path("out")); }), "invalid stack id");
}

// Stacks without a JSON "trevix" tag, or with one of the wrong shape, are passed over and
// keep their tags exactly.
TEST_F(RemoteFile, ArchiveLookupsSkipOtherStacksAndChangeNothing) {
  const auto tag = [](JSON::Value value) {
    return [value](Velk::arrays::StackInterface& s) { s.set_tag("trevix", value); };
  };
  const auto archive = Trevix::Archive::pack(dataset("named", "D-5"), "archived", "");
  core_file("mixed.vbf",
            {[](Velk::arrays::StackInterface&) {},
             [](Velk::arrays::StackInterface& s) { s.set_tag("trevix", OProp()); },
             tag(JSON::Object{{"did", "D-9"}, {"label", "live"}, {"sid", "L-1"}}),
             tag(5),
             tag(JSON::Object{{"did", "x"}, {"sid", 7}})});
  {
    auto modify = Velk::open_file(root_ / "mixed.vbf", Velk::bf::DiskFile::Modify);
    modify->write_stack(archive.get(), 0);
    modify->close();
  }
  Remote::File file(path("mixed.vbf"), Remote::File::Read);
  const auto keys = [&] {
    std::vector<std::vector<std::string>> all;
    for (std::size_t i = 0; i < file.number_of_stacks(); ++i) all.push_back(core(file.read(i))->tag_keys());
    return all;
  };
  const auto keys_before = keys();
  ASSERT_EQ(keys_before.size(), 6u);
  EXPECT_TRUE(keys_before[0].empty());

  const JSON::Array datasets = file.trevix_datasets(), liveviews = file.trevix_liveviews();
  ASSERT_EQ(datasets.size(), 1u);
  EXPECT_EQ(JSON::dump(datasets.front()),
            R"({"aid":"D-5","did":"D-5","label":"archived","sid":"D-5","type":"data"})");
  ASSERT_EQ(liveviews.size(), 1u);
  EXPECT_EQ(JSON::dump(liveviews.front()), R"({"did":"D-9","label":"live","sid":"L-1"})");
  EXPECT_EQ(core(file.read_by_sid("L-1"))->number_of_elements(), 8u);
  EXPECT_EQ(core(file.read_by_sid("D-5"))->type(), velk_dt_uint8);
  EXPECT_EQ(error_of([&] { file.read_by_sid("x"); }), "invalid stack id");
  // The first stack whose tag names no dataset is the live view, which holds no archive.
  EXPECT_EQ(error_of([&] { file.unpack("", path("out")); }), "signature mismatch");
  EXPECT_EQ(JSON::dump(file.unpack("D-5", path("out"))),
            R"({"aid":"","did":"D-5","label":"archived","sid":"D-5","type":"data"})");
  EXPECT_EQ(read_file(root_ / "out" / "data.bin"), "named content");

  EXPECT_EQ(keys(), keys_before);
  EXPECT_TRUE(std::holds_alternative<OProp>(core(file.read(1))->tag("trevix")));
}

// An archive from elsewhere cannot place files outside the folder it is restored into.
TEST_F(RemoteFile, UnpackKeepsEveryPathInsideTheTarget) {
  std::string blob("TRVDTA\0", 7);
  blob += std::string("\3\0\0\0", 4) + le64(0) + std::string(128, '\0');
  const std::string evil = "../escaped.txt";
  blob += le64(evil.size()) + evil + '\0' + le64(3) + "bad" + le64(0);
  core_file("evil.vbf", {[&](Velk::arrays::StackInterface&) {}});
  {
    auto file = Velk::open_file(root_ / "evil.vbf", Velk::bf::DiskFile::Modify);
    Velk::arrays::StackImp stack(velk_dt_uint8, {blob.size(), 1});
    std::memcpy(stack.get_data_ptr(), blob.data(), blob.size());
    stack.set_tag("trevix", JSON::Value(JSON::Object{{"aid", "evil"}}));
    file->write_stack(&stack, 0);
    file->close();
  }
  fs::create_directories(root_ / "target");
  Remote::File file(path("evil.vbf"), Remote::File::Read);
  EXPECT_ANY_THROW(file.unpack("evil", path("target/inner")));
  EXPECT_ANY_THROW(file.unpack(1, path("target/inner")));
  EXPECT_FALSE(fs::exists(root_ / "target" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
}

// close() ends the file; after it the file counts as closed, whatever came of closing: a
// second close() does nothing and every other operation fails with "The file is closed.";
// stacks read before lose their samples as when the object is gone.
TEST_F(RemoteFile, AClosedFileRefusesEverythingButClose) {
  const std::vector<std::uint8_t> values{1, 2, 3, 4};
  const Remote::Shared<Remote::Stack> stack(Remote::create_stack({Remote::UInt8, {4}, values.data(), nullptr, {}}));
  {
    Remote::File file(path("c.vbf"), Remote::File::Write);
    file.write(stack);
    EXPECT_TRUE(file.is_open());
    file.close();
    EXPECT_FALSE(file.is_open());
    file.close();
  }
  Remote::File file(path("c.vbf"), Remote::File::Read);
  const auto read = file.read(0);
  EXPECT_EQ(read->shape(), std::vector<std::size_t>{4});
  file.close();
  EXPECT_EQ(error_of([&] { read->share(); }), "Cannot access File_Stack, file has been closed.");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"description", [&] { file.description(); }},
      {"set_description", [&] { file.set_description("d"); }},
      {"number_of_stacks", [&] { file.number_of_stacks(); }},
      {"read", [&] { file.read(0); }},
      {"read_by_sid", [&] { file.read_by_sid(""); }},
      {"write", [&] { file.write(stack); }},
      {"metadata", [&] { file.metadata(); }},
      {"pack", [&] { file.pack(dataset("folder", ""), "p"); }},
      {"unpack by index", [&] { file.unpack(0, path("out")); }},
      {"unpack by id", [&] { file.unpack("", path("out")); }},
      {"trevix_datasets", [&] { file.trevix_datasets(); }},
      {"trevix_liveviews", [&] { file.trevix_liveviews(); }},
      {"ensure_open", [&] { file.ensure_open(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(error_of(call), "The file is closed.") << name;
  file.close();
  file.close_as_destroyed();
}

// A stack that the file itself handed out is written into it: the stack's samples are
// read (under the file's lock) before the write holds the lock, and nothing waits for itself.
TEST_F(RemoteFile, AFileWritesAStackItHandedOut) {
  const std::vector<std::int32_t> values{7, -8, 9, 10};
  {
    Remote::File file(path("self.vbf"), Remote::File::Write);
    file.write(Remote::Shared<Remote::Stack>(
        Remote::create_stack({Remote::Int32, {2, 2}, values.data(), nullptr, {}})));
    file.write(file.read(0), false);
  }
  const Remote::File back(path("self.vbf"), Remote::File::Read);
  ASSERT_EQ(back.number_of_stacks(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto memory = back.read(i)->array();
    ASSERT_GE(memory->size(), 16u);
    EXPECT_EQ(std::memcmp(memory->data(), values.data(), 16), 0) << i;
  }
}

// What a use of a File, or of a stack it handed out, that races a close on another thread
// came to: "" when it completed, else what it threw.
std::string outcome_of(const std::function<void()>& use) {
  const std::string error = error_of(use);
  return error == "<no error>" ? "" : error;
}

// Runs `use` on a thread of its own and `close` on this one, both let go by one latch, and
// gives what the use came to.
std::string race(const std::function<void()>& use, const std::function<void()>& close) {
  std::latch start(2);
  std::string outcome;
  std::thread user([&] {
    start.arrive_and_wait();
    outcome = outcome_of(use);
  });
  start.arrive_and_wait();
  close();
  user.join();
  return outcome;
}

// A script's thread writes stacks while another closes the file: the close waits for a
// write under way, every write completes or is refused with "The file is closed." (and
// none completes after one was refused), and the file holds exactly the writes that
// completed, whole.
TEST_F(RemoteFile, WritesRacingACloseCompleteWholeOrAreRefused) {
  constexpr int rounds = 300;
  constexpr int writes = 6;
  std::vector<std::uint16_t> values(64 * 32);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i * 7);
  const Remote::Shared<Remote::Stack> stack(
      Remote::create_stack({Remote::UInt16, {64, 32}, values.data(), nullptr, {}}));
  const std::string name = path("race.vbf");
  int refused_rounds = 0, completed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    Remote::File file(name, Remote::File::Write);
    std::vector<std::string> outcomes;
    race(
        [&] {
          for (int i = 0; i < writes; ++i)
            outcomes.push_back(outcome_of([&] { file.write(stack, round % 2 == 0); }));
        },
        [&] { file.close(); });
    std::size_t completed = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].empty()) {
        ASSERT_EQ(completed, i) << "round " << round << ": a write completed after a refusal";
        ++completed;
      } else {
        ASSERT_EQ(outcomes[i], "The file is closed.") << "round " << round << ", write " << i;
      }
    }
    refused_rounds += completed < writes;
    completed_rounds += completed > 0;
    const Remote::File back(name, Remote::File::Read);
    ASSERT_EQ(back.number_of_stacks(), completed) << "round " << round;
    for (std::size_t i = 0; i < completed; ++i) {
      const auto memory = back.read(i)->array();
      ASSERT_GE(memory->size(), values.size() * 2);
      ASSERT_EQ(std::memcmp(memory->data(), values.data(), values.size() * 2), 0)
          << "round " << round << ", stack " << i;
    }
  }
  // The race went both ways: that is not up to the test, so it is only shown.
  std::cout << "rounds with a refused write: " << refused_rounds << " of " << rounds
            << "; with a completed one: " << completed_rounds << "\n";
}

// Every operation of a File, and of a stack it handed out, raced against each way the file
// ends (close(), close_as_destroyed(), and for the stacks the File's destruction): each
// completes with its whole result or is refused, the File's with "The file is closed.", the
// samples of a stack with "Cannot access File_Stack, file has been closed."; none uses a
// file that is gone.
TEST_F(RemoteFile, EveryOperationRacingTheFilesEndCompletesOrIsRefused) {
  constexpr int rounds = 25;
  const std::vector<std::uint16_t> values{1, 2, 3, 4, 5, 6};
  const Remote::Shared<Remote::Stack> source(
      Remote::create_stack({Remote::UInt16, {3, 2}, values.data(), nullptr, {}}));
  const std::string folder = dataset("folder", "D-1");
  const std::string readable = path("readable.vbf"), writable = path("writable.vbf");
  {
    Remote::File file(readable, Remote::File::Write);
    file.write(source);
    file.pack(folder, "archived");
  }
  const auto same_samples = [&](const std::shared_ptr<Velk::Array>& memory) {
    if (memory->size() < 12 || std::memcmp(memory->data(), values.data(), 12) != 0)
      throw std::runtime_error("other samples");
  };
  const std::string closed = "The file is closed.";
  const std::string gone = "Cannot access File_Stack, file has been closed.";
  struct Use {
    const char* name;
    Remote::File::Mode mode;  // of the file used
    bool on_stack;            // a use of the stack handed out, not of the File
    std::vector<std::string> refusals;
    std::function<void(Remote::File*, const Remote::Shared<Remote::Stack>&, int round)> run;
  };
  const auto Read = Remote::File::Read, Write = Remote::File::Write;
  const std::vector<Use> uses = {
      {"description", Read, false, {closed}, [](auto* f, auto&, int) { f->description(); }},
      {"number_of_stacks", Read, false, {closed},
       [](auto* f, auto&, int) {
         if (f->number_of_stacks() != 2) throw std::runtime_error("a stack missing");
       }},
      {"read", Read, false, {closed, gone},
       [&](auto* f, auto&, int) { same_samples(f->read(0)->array()); }},
      {"read_by_sid", Read, false, {closed}, [](auto* f, auto&, int) { f->read_by_sid("D-1"); }},
      {"metadata", Read, false, {closed}, [](auto* f, auto&, int) { f->metadata(); }},
      {"unpack by index", Read, false, {closed},
       [&](auto* f, auto&, int round) { f->unpack(1, path("i" + std::to_string(round))); }},
      {"unpack by id", Read, false, {closed},
       [&](auto* f, auto&, int round) { f->unpack("D-1", path("a" + std::to_string(round))); }},
      {"trevix_datasets", Read, false, {closed},
       [](auto* f, auto&, int) {
         if (f->trevix_datasets().size() != 1) throw std::runtime_error("no dataset");
       }},
      {"trevix_liveviews", Read, false, {closed},
       [](auto* f, auto&, int) { f->trevix_liveviews(); }},
      {"ensure_open", Read, false, {closed}, [](auto* f, auto&, int) { f->ensure_open(); }},
      {"share", Read, true, {gone}, [&](auto*, auto& s, int) { same_samples(s->array()); }},
      {"metadata of a stack", Read, true, {},
       [](auto*, auto& s, int) {
         s->set_name("renamed");
         s->set_labels({"a", "b"});
         s->set_tag("t", 1);
         if (s->name() != "renamed" || s->labels().size() != 2 || !(s->tag("t") == JSON::Value(1)))
           throw std::runtime_error("metadata lost");
       }},
      {"set_description", Write, false, {closed},
       [](auto* f, auto&, int) { f->set_description("d"); }},
      {"write", Write, false, {closed}, [&](auto* f, auto&, int) { f->write(source); }},
      {"pack", Write, false, {closed}, [&](auto* f, auto&, int) { f->pack(folder, "p"); }},
  };
  struct End {
    const char* name;
    bool for_stacks_only;  // a File destroyed under a running call of its own is no race
    std::function<void(std::optional<Remote::File>&)> run;
  };
  const std::vector<End> ends = {
      {"close()", false, [](auto& f) { f->close(); }},
      {"close_as_destroyed()", false, [](auto& f) { f->close_as_destroyed(); }},
      {"destruction", true, [](auto& f) { f.reset(); }},
  };
  for (const auto& use : uses) {
    const bool writing = use.mode == Write;
    for (const auto& end : ends) {
      if (end.for_stacks_only && !use.on_stack) continue;
      for (int round = 0; round < rounds; ++round) {
        std::optional<Remote::File> file(std::in_place, writing ? writable : readable, use.mode);
        Remote::File* const held = &*file;
        const auto stack = writing ? nullptr : file->read(0);
        const std::string outcome =
            race([&] { use.run(held, stack, round); }, [&] { end.run(file); });
        if (outcome.empty() ||
            std::find(use.refusals.begin(), use.refusals.end(), outcome) != use.refusals.end())
          continue;
        // The next pair of uses and ends is tried all the same.
        ADD_FAILURE() << use.name << " against " << end.name << ", round " << round << ": "
                      << outcome;
        break;
      }
    }
  }
}

// The writer of the sweeps of files where room runs out: as a script writes a file
// (compressed for an even n, as they are for an odd one), and close() also after a failed
// write.
const test_support::File_Writer script_writer{
    [](const std::string& path, const std::vector<std::uint16_t>& values, std::size_t n, test_support::Ending ending,
       const test_support::Step& step) {
      std::optional<Remote::File> file;
      step("opening", [&] { file.emplace(path, Remote::File::Write); });
      if (!file) return;
      step("write()", [&] {
        file->write(Remote::Shared<Remote::Stack>(Remote::create_stack({Remote::UInt16, {8, n}, values.data(), nullptr, {}})),
                    n % 2 == 0);
      });
      if (ending == test_support::Ending::close) step("close()", [&] { file->close(); });
    },
    true};

TEST_F(RemoteFile, FilesOverASizeLimitFailWithTheReasonOrReadBackWhole) {
  test_support::expect_no_file_cut_silently(test_support::Room::file_size, script_writer);
}

TEST_F(RemoteFile, FilesOnAFullFileSystemFailWithTheReasonOrReadBackWhole) {
  test_support::expect_no_file_cut_silently(test_support::Room::full_tmpfs, script_writer);
}

// A script's file whose room ends inside a stack: once room is freed, close() (which raises
// the failure, the stack being left short), close_as_destroyed() (Python's del) and letting
// the File go each leave a file that reads back with every stack written before it whole and
// the cut stack as zeros, compressed or not.
TEST_F(RemoteFile, AStackCutByAFullDiskLeavesTheStacksBeforeItWhole) {
  const auto run = test_support::in_child([&](const test_support::Child& child) {
    const fs::path small = child.scratch() / "small";
    fs::create_directory(small);
    test_support::small_tmpfs(small, 1 << 20);
    // Stacks of 128 x 128 that compress, and one of 1024 x 1024 random samples that fits in
    // no way.
    std::vector<std::vector<std::uint16_t>> kept(3, std::vector<std::uint16_t>(128 * 128));
    std::uint32_t x = 7;
    for (auto& values : kept)
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::uint16_t(100 + i % 128 + ((x = x * 1103515245 + 12345) >> 28));
    std::vector<std::uint16_t> cut(1024 * 1024);
    for (auto& v : cut) v = std::uint16_t((x = x * 1103515245 + 12345) >> 16);
    const auto stack = [](std::vector<std::uint16_t>& values, std::size_t side) {
      return Remote::Shared<Remote::Stack>(Remote::create_stack({Remote::UInt16, {side, side}, values.data(), nullptr, {}}));
    };
    for (const bool compression : {true, false})
      for (const std::string ending : {"close()", "close_as_destroyed()", "let go"}) {
        const std::string path = (small / "f.vbf").string();
        std::string said = std::string(compression ? "compressed" : "plain") + ", " + ending + ":";
        {
          Remote::File file(path, Remote::File::Write);
          for (auto& values : kept) file.write(stack(values, 128), compression);
          const std::string failed = error_of([&] { file.write(stack(cut, 1024), compression); });
          if (!contains(failed, "No space left on device")) said += " the write raised " + failed + ";";
          if (!test_support::grow_tmpfs(small)) throw std::runtime_error("cannot grow the tmpfs");
          if (ending == "close()") {
            const std::string closed = error_of([&] { file.close(); });
            if (!contains(closed, "No space left on device") && !contains(closed, "Not enough samples written"))
              said += " close() raised " + closed + ";";
          } else if (ending == "close_as_destroyed()") {
            const std::string closed = error_of([&] { file.close_as_destroyed(); });
            if (closed != "<no error>") said += " close_as_destroyed() raised " + closed + ";";
          }
        }
        try {
          const auto back = Velk::open_file(path, Velk::bf::DiskFile::Read);
          std::string read = back->get_num_stacks() == 4 ? "" : " stacks";
          for (std::size_t i = 0; i < 3 && read.empty(); ++i) {
            std::vector<std::uint16_t> values(128 * 128);
            back->get_stack(i)->read(velk_dt_uint16, values.data(), nullptr);
            if (values != kept[i]) read = " stack " + std::to_string(i) + " reads other samples";
          }
          std::vector<std::uint16_t> zeros(1024 * 1024, 1);
          if (read.empty()) back->get_stack(3)->read(velk_dt_uint16, zeros.data(), nullptr);
          if (read.empty() && zeros != std::vector<std::uint16_t>(zeros.size(), 0)) read = " the cut stack is not zeros";
          said += read.empty() ? " whole" : read;
        } catch (const std::exception& e) {
          said += std::string(" ") + e.what();
        }
        child.say(said);
        fs::remove(path);
        if (!test_support::resize_tmpfs(small, 1 << 20)) throw std::runtime_error("cannot shrink the tmpfs");
      }
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.said, (std::vector<std::string>{"compressed, close(): whole", "compressed, close_as_destroyed(): whole",
                                                 "compressed, let go: whole", "plain, close(): whole",
                                                 "plain, close_as_destroyed(): whole", "plain, let go: whole"}));
}

}  // namespace

// Container files when things go wrong: a writer that dies before closing, a full device,
// a file size limit and a full file system, a file object that is gone while its stacks are
// still held.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/files_out_of_room.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::DiskFile;
using Velk::bf::WriteModeFlags;
using segment_test::TempDir;

TEST(VbfFileFailures, StacksCompleteBeforeTheWriterDiedStillRead) {
  TempDir dir;
  const auto path = dir / "f";
  const auto values = iota<std::uint16_t>(5000);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    try {
      auto file = new_file(path);
      // Nothing is flushed while samples are written, and the process ends without
      // closing the file or flushing stdio.
      file->write_mode = WriteModeFlags::no_flush;
      file->add_stack(4, {5000}, false)->write(4, values.data(), nullptr, 5000);
      file->compression_type = 1;
      file->add_stack(4, {50, 0}, false)->write(4, values.data(), nullptr, 5000);
      auto unfinished = file->add_stack(4, {5000}, false);
      unfinished->write(4, values.data(), nullptr, 1000);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(message_of([&] { read_file(path); }), "File incomplete. Metadata missing.");
  // A reader that does without the file tags gets the complete stacks.
  Warnings warnings;
  auto file = read_file(path, true);
  ASSERT_EQ(file->get_num_stacks(), 2u);
  EXPECT_EQ(samples<std::uint16_t>(*file->get_stack(0), 4), values);
  EXPECT_EQ(file->get_stack(1)->shape(), (std::vector<std::size_t>{50, 100}));
  EXPECT_EQ(samples<std::uint16_t>(*file->get_stack(1), 4), values);
  ASSERT_EQ(warnings.texts.size(), 1u);
  EXPECT_EQ(warnings.texts[0].rfind("Stack 2 of an unfinished file cannot be read", 0), 0u) << warnings.texts[0];
}

TEST(VbfFileFailures, AFullDeviceFailsClearly) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Files let go after a failed write report that closing failed too.
  Warnings warnings;
  const auto values = iota<std::uint16_t>(1 << 20);
  const auto full = [](const std::string& message) {
    return message.find("No space left on device") != std::string::npos;
  };
  {
    // More than stdio buffers: the write itself fails.
    auto file = new_file("/dev/full", true);
    auto stack = file->add_stack(4, {1 << 20}, false);
    const std::string message = message_of([&] { stack->write(4, values.data(), nullptr, values.size()); });
    EXPECT_TRUE(full(message)) << message;
  }
  {
    // A few bytes, not flushed while written: the failure shows when the completed stack
    // goes to the file.
    auto file = new_file("/dev/full", true);
    file->write_mode = WriteModeFlags::no_flush;
    auto stack = file->add_stack(4, {4}, false);
    const std::string message = message_of([&] { stack->write(4, values.data(), nullptr, 4); });
    EXPECT_TRUE(full(message)) << message;
  }
  {
    // Closing reports what stdio could not write instead of dropping it.
    auto file = new_file("/dev/full", true);
    const std::string message = message_of([&] { file->close(); });
    EXPECT_TRUE(full(message)) << message;
  }
  // The first two, once each; the last has told its caller.
  ASSERT_EQ(warnings.texts.size(), 2u);
  for (const auto& text : warnings.texts) {
    EXPECT_EQ(text.rfind("The file '/dev/full' was not closed with close()", 0), 0u) << text;
    EXPECT_TRUE(full(text)) << text;
  }
}

// What follows a failed write, close() or the destructor, fails for the same reason: it
// reports the write's failure, which names the file, not a complaint of its own that the
// failure caused (samples missing, the file's position moved), in every layout.
TEST(VbfFileFailures, WhatFollowsAFailedWriteReportsThatFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const auto values = iota<std::uint16_t>(1 << 20);
  const std::string unclosed =
      "The file '/dev/full' was not closed with close(), and closing it as its object was destroyed failed; the "
      "file may be incomplete: ";
  const struct {
    const char* name;
    int compression;
    Velk::bf::WriteMode mode;
  } layouts[] = {{"plain", 0, {}},
                 {"compressed", 1, {}},
                 {"chunk-wise", 0, WriteModeFlags::chunk_wise},
                 {"unflushed", 0, WriteModeFlags::no_flush}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto failed_write = [&](Velk::bf::FileInterface& file) {
      file.compression_type = layout.compression;
      file.write_mode = layout.mode;
      auto stack = file.add_stack(velk_dt_uint16, {values.size()}, false);
      return message_of([&] { stack->write(velk_dt_uint16, values.data(), nullptr, values.size()); });
    };
    Warnings warnings;
    std::string written, closed;
    {
      auto file = new_file("/dev/full", true);
      written = failed_write(*file);
      closed = message_of([&] { file->close(); });
    }
    EXPECT_EQ(written.rfind("Failed writing ", 0), 0u) << written;
    EXPECT_NE(written.find(" to file: No space left on device: '/dev/full'"), std::string::npos) << written;
    EXPECT_EQ(closed, written);
    EXPECT_EQ(warnings.texts, std::vector<std::string>{}) << "what close() raised is not told again";
    {
      auto file = new_file("/dev/full", true);
      EXPECT_EQ(failed_write(*file), written);
    }
    EXPECT_EQ(warnings.texts, std::vector<std::string>{unclosed + written});
  }
}

// A file let go whose stack cannot be ended (no data type) reports that, its first failure,
// not the flush that fails after it as the stream is let go on a full device: the same
// whether its destructor or close_as_destroyed() (Python's del, a remote file) ends it.
TEST(VbfFileFailures, AFileLetGoReportsWhatFailedFirstAsItEnds) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string reason = "Stack data type not set. Cannot commit stack to file.";
  const auto untyped_on_full_device = [] {
    auto file = std::dynamic_pointer_cast<Velk::bf::FileImp>(new_file("/dev/full", true));
    file->add_stack(0, {4}, false);
    return file;
  };
  EXPECT_EQ(message_of([&] { untyped_on_full_device()->close_as_destroyed(); }), reason);
  Warnings warnings;
  untyped_on_full_device();
  EXPECT_EQ(warnings.texts, std::vector<std::string>{"The file '/dev/full' was not closed with close(), and closing "
                                                     "it as its object was destroyed failed; the file may be "
                                                     "incomplete: " +
                                                     reason});
}

// A failure of the system stands in for what follows from it, the complaints about the
// stack it left short, and for nothing else: a stack added after it is refused with the
// stack left short named (its index, the samples it holds of how many) and that failure,
// also once room is freed; close() reports that failure while the stack is short; once the
// stack is truncated, the file takes stacks again, and a stack that fails to end for a
// reason of its own (no data type) says so.
TEST(VbfFileFailures, AFailureStandsInOnlyForWhatFollowsFromIt) {
  const auto run = test_support::in_child([](const test_support::Child& child) {
    test_support::limit_file_size(64 << 10);
    const auto values = iota<std::uint16_t>(100000);
    const Velk::arrays::StackImp more(velk_dt_uint16, {4});
    auto file = new_file(child.scratch() / "f.vbf");
    file->set_chunk_size(16384);
    auto stack = file->add_stack(velk_dt_uint16, {values.size()}, false);
    child.say(message_of([&] { stack->write(velk_dt_uint16, values.data(), nullptr, values.size()); }));
    child.say(std::to_string(stack->samples_written()));
    child.say(message_of([&] { file->write_stack(&more, 0); }));
    child.say(message_of([&] { file->close(); }));
    test_support::lift_soft_limit(RLIMIT_FSIZE);
    child.say(message_of([&] { file->write_stack(&more, 0); }));
    stack->truncate();
    child.say(message_of([&] { file->write_stack(&more, 0); }));
    file->add_stack(0, {4}, false);
    child.say(message_of([&] { file->close(); }));
    child.say(message_of([&] { file->close(); }));
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  ASSERT_EQ(run.said.size(), 8u) << (run.said.empty() ? "" : run.said.back());
  const std::string failure = run.said[0];
  EXPECT_EQ(failure.rfind("Failed writing ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" to file: File too large: '" + (run.scratch->path() / "f.vbf").string() + "'"),
            std::string::npos)
      << failure;
  // The write failed as a whole: the stack holds what it held before it.
  const std::size_t written = std::stoul(run.said[1]);
  EXPECT_EQ(written, 0u);
  const std::string refused = "Cannot add next stack: Stack 0 was left with " + std::to_string(written) +
                              " of 100000 samples written by a failed write: " + failure;
  EXPECT_EQ(run.said[2], refused);
  EXPECT_EQ(run.said[3], failure);
  EXPECT_EQ(run.said[4], refused) << "room freed";
  EXPECT_EQ(run.said[5], "<no error>") << "truncated";
  const std::string untyped = "Stack data type not set. Cannot commit stack to file.";
  EXPECT_EQ(run.said[6], untyped);
  EXPECT_EQ(run.said[7], untyped);
}

TEST(VbfFileFailures, StacksOutliveTheirFile) {
  TempDir dir;
  std::shared_ptr<Velk::bf::StackInterface> stack;
  {
    auto file = new_file(dir / "f");
    stack = file->add_stack(1, {4}, false);
    stack->set_name("kept");
  }
  EXPECT_EQ(stack->name(), "kept");
  const std::string closed = "Cannot access File_Stack, file has been closed.";
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ(message_of([&] { stack->write(1, out.data(), nullptr, 4); }), closed);
  EXPECT_EQ(message_of([&] { stack->read(1, out.data(), nullptr); }), closed);
  EXPECT_EQ(message_of([&] { stack->truncate(); }), closed);
  EXPECT_EQ(message_of([&] { stack->reserve(0); }), closed);
  // The destroyed file object ended the stack with zeros and closed the file.
  auto file = read_file(dir / "f");
  EXPECT_EQ(samples<std::uint8_t>(*file->get_stack(0), 1), std::vector<std::uint8_t>(4, 0));
}

TEST(VbfFileFailures, AnErrorWhileClosingLeavesTheFileOpen) {
  TempDir dir;
  auto file = new_file(dir / "f");
  auto stack = file->add_stack(1, {4}, false);
  const std::vector<std::uint8_t> values = {1, 2, 3, 4};
  stack->write(1, values.data(), nullptr, 2);
  EXPECT_EQ(message_of([&] { file->close(); }), "Not enough samples written.");
  EXPECT_TRUE(file->is_open());
  stack->write(1, values.data() + 2, nullptr, 2);
  file->close();
  EXPECT_EQ(samples<std::uint8_t>(*read_file(dir / "f")->get_stack(0), 1), values);
}

// The core library's writer for the sweeps of files where room runs out; close(), where
// the file is ended by it, comes after a failed write too.
const test_support::File_Writer core_writer{
    [](const std::string& path, const std::vector<std::uint16_t>& values, std::size_t n, test_support::Ending ending,
       const test_support::Step& step) {
      std::shared_ptr<Velk::bf::FileInterface> file;
      step("opening", [&] { file = new_file(path); });
      if (!file) return;
      step("write", [&] {
        file->add_stack(velk_dt_uint16, {8, n}, false)->write(velk_dt_uint16, values.data(), nullptr, values.size());
      });
      if (ending == test_support::Ending::close) step("close()", [&] { file->close(); });
    },
    true};

TEST(VbfFileFailures, FilesOverASizeLimitFailWithTheReasonOrReadBackWhole) {
  test_support::expect_no_file_cut_silently(test_support::Room::file_size, core_writer);
}

TEST(VbfFileFailures, FilesOnAFullFileSystemFailWithTheReasonOrReadBackWhole) {
  test_support::expect_no_file_cut_silently(test_support::Room::full_tmpfs, core_writer);
}

}  // namespace

// Recordings that a full disk or a file size limit interrupts: a write that fails leaves the
// stacks, their segments and the file as the last write that returned left them, so that
// freeing room and going on, close() or letting the file go gives what a clean stop at that
// write gives, for every writer (plain, compressed on the calling thread and in jobs,
// chunk-wise). Each case runs in a child process of its own (limited_child.hpp), on a small
// tmpfs or under a file size limit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/bf/asio_threading.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/limited_child.hpp"

namespace {

using namespace vbf_test;
using Velk::bf::WriteModeFlags;
namespace fs = std::filesystem;

constexpr std::uint64_t page = 4096;

std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ---- recordings -------------------------------------------------------------------------

// How a file is written: its stacks, and the writes in their order.
struct Stack_Plan {
  std::vector<std::size_t> shape;  // a last size of 0 grows
  bool chunk_wise = false;
};
struct Step {
  std::size_t stack;
  std::size_t frames;
};
struct Recording {
  std::vector<std::size_t> frame;  // the shape of one frame
  std::vector<Stack_Plan> stacks;
  std::vector<Step> steps;
  // The step that the room is made to end in.
  std::size_t failing;
};

enum class Kind { growing, fixed_by_frame, fixed_in_one, two_stacks, chunk_wise_pair };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::growing: return "growing";
    case Kind::fixed_by_frame: return "fixed_by_frame";
    case Kind::fixed_in_one: return "fixed_in_one";
    case Kind::two_stacks: return "two_stacks";
    case Kind::chunk_wise_pair: return "chunk_wise_pair";
  }
  return "?";
}

Recording recording_of(Kind kind) {
  const std::vector<std::size_t> frame = {256, 200};
  const auto shape = [&](std::size_t frames) { return std::vector<std::size_t>{256, 200, frames}; };
  Recording r{frame, {}, {}, 0};
  switch (kind) {
    case Kind::growing:
      r.stacks = {{shape(0)}};
      r.steps.assign(10, {0, 1});
      r.failing = 6;
      break;
    case Kind::fixed_by_frame:
      r.stacks = {{shape(10)}};
      r.steps.assign(10, {0, 1});
      r.failing = 6;
      break;
    case Kind::fixed_in_one:
      r.stacks = {{shape(10)}};
      r.steps = {{0, 10}};
      r.failing = 0;
      break;
    case Kind::two_stacks:
      // A stack finished in one write, then one that grows frame by frame.
      r.stacks = {{shape(4)}, {shape(0)}};
      r.steps = {{0, 4}};
      r.steps.insert(r.steps.end(), 8, {1, 1});
      r.failing = 6;
      break;
    case Kind::chunk_wise_pair:
      // Two channels of one acquisition, a frame of each in turn.
      r.stacks = {{shape(0), true}, {shape(0), true}};
      for (int i = 0; i < 6; ++i) r.steps.insert(r.steps.end(), {{0, 1}, {1, 1}});
      r.failing = 7;
      break;
  }
  return r;
}

bool grows(const Stack_Plan& plan) { return plan.shape.back() == 0; }

// The samples of frame `k` of stack `s`: a dim image with noise, which compresses, but not
// to nothing; every frame another.
std::vector<std::uint16_t> frame_samples(std::size_t samples, std::size_t s, std::size_t k) {
  const auto bytes = segment_test::image_bytes(2 * samples, static_cast<unsigned>(1000 * s + k + 1));
  std::vector<std::uint16_t> values(samples);
  std::memcpy(values.data(), bytes.data(), 2 * samples);
  return values;
}

// How the stacks are stored: uncompressed, or compressed on the calling thread or in jobs.
struct Storage {
  const char* name;
  int compression;
  std::uint64_t jobs;
};
const Storage storages[] = {{"plain", 0, 1}, {"zlib", 1, 1}, {"zlib_2_jobs", 1, 2}, {"zlib_8_jobs", 1, 8}};

// A file being written by a recording's plan.
class Writer {
 public:
  Writer(const Recording& recording, const Storage& storage, const fs::path& path)
      : recording_(recording), frame_samples_(recording.frame[0] * recording.frame[1]) {
    file_ = new_file(path);
    if (storage.jobs > 1)
      file_->set_threading_support(Velk::bf::asio_threading(segment_test::shared_pool(), storage.jobs));
    file_->compression_type = storage.compression;
    // Chunk-wise stacks are added together; any other stack as its first step comes (the
    // stack before it is finished then).
    for (const auto& plan : recording.stacks)
      if (plan.chunk_wise) add(plan);
    written_.assign(recording.stacks.size(), 0);
  }

  // Writes step `i`; counts its frames once it returned.
  void write(std::size_t i) {
    const Step& step = recording_.steps[i];
    while (stacks_.size() <= step.stack) add(recording_.stacks[stacks_.size()]);
    std::vector<std::uint16_t> values;
    for (std::size_t k = 0; k < step.frames; ++k) {
      const auto frame = frame_samples(frame_samples_, step.stack, written_[step.stack] + k);
      values.insert(values.end(), frame.begin(), frame.end());
    }
    stacks_[step.stack]->write(velk_dt_uint16, values.data(), nullptr, values.size());
    written_[step.stack] += step.frames;
  }

  Velk::bf::FileInterface& file() { return *file_; }
  // Lets the file object go (its destructor ends it).
  void let_go() {
    stacks_.clear();
    file_.reset();
  }
  // Frames of each stack whose writes returned.
  const std::vector<std::size_t>& written() const { return written_; }

 private:
  void add(const Stack_Plan& plan) {
    const auto mode = plan.chunk_wise ? Velk::bf::WriteMode(WriteModeFlags::chunk_wise) : Velk::bf::WriteMode();
    stacks_.push_back(file_->add_stack(velk_dt_uint16, plan.shape, mode, false));
  }

  const Recording& recording_;
  std::size_t frame_samples_;
  std::shared_ptr<Velk::bf::FileInterface> file_;
  std::vector<std::shared_ptr<Velk::bf::StackInterface>> stacks_;
  std::vector<std::size_t> written_;
};

// What a file holds that a recording wrote with `written` frames acknowledged: "whole" where
// every stack reads back with exactly those frames (a fixed stack filled up with zeros, a
// growing one as long as its frames), else what is wrong.
std::string read_back(const Recording& recording, const fs::path& path, const std::vector<std::size_t>& written) {
  try {
    const auto file = read_file(path);
    if (file->get_num_stacks() != recording.stacks.size())
      return "read " + std::to_string(file->get_num_stacks()) + " stacks";
    const std::size_t per_frame = recording.frame[0] * recording.frame[1];
    for (std::size_t s = 0; s < recording.stacks.size(); ++s) {
      const auto stack = file->get_stack(s);
      const auto& plan = recording.stacks[s];
      const std::size_t frames = grows(plan) ? written[s] : plan.shape.back();
      if (stack->shape().back() != frames)
        return "stack " + std::to_string(s) + " has " + std::to_string(stack->shape().back()) + " frames";
      std::vector<std::uint16_t> expected(frames * per_frame, 0);
      for (std::size_t k = 0; k < written[s]; ++k) {
        const auto frame = frame_samples(per_frame, s, k);
        std::copy(frame.begin(), frame.end(), expected.begin() + static_cast<std::ptrdiff_t>(k * per_frame));
      }
      if (samples<std::uint16_t>(*stack, velk_dt_uint16) != expected) return "stack " + std::to_string(s) + " reads other samples";
    }
    return "whole";
  } catch (const std::exception& e) {
    return message_of([&] { throw; });
  }
}

// The file's size after the set-up (index 0) and after each step (index i + 1), written
// where room does not run out.
std::vector<std::uint64_t> sizes_written(const Recording& recording, const Storage& storage, const fs::path& path) {
  Writer writer(recording, storage, path);
  std::vector<std::uint64_t> sizes = {size_of(path)};
  for (std::size_t i = 0; i < recording.steps.size(); ++i) {
    writer.write(i);
    sizes.push_back(size_of(path));
  }
  writer.file().close();
  return sizes;
}

// ---- the table: kinds x storage x endings ---------------------------------------------------

enum class Ending { full_close, freed_close, full_let_go, freed_let_go, size_limit };

const char* name_of(Ending ending) {
  switch (ending) {
    case Ending::full_close: return "full_close";
    case Ending::freed_close: return "freed_close";
    case Ending::full_let_go: return "full_let_go";
    case Ending::freed_let_go: return "freed_let_go";
    case Ending::size_limit: return "size_limit";
  }
  return "?";
}

struct Cell {
  Kind kind;
  Storage storage;
  Ending ending;
};

std::vector<Cell> every_cell() {
  std::vector<Cell> cells;
  for (const Kind kind :
       {Kind::growing, Kind::fixed_by_frame, Kind::fixed_in_one, Kind::two_stacks, Kind::chunk_wise_pair})
    for (const Storage& storage : storages)
      for (const Ending ending :
           {Ending::full_close, Ending::freed_close, Ending::full_let_go, Ending::freed_let_go, Ending::size_limit})
        cells.push_back({kind, storage, ending});
  return cells;
}

void PrintTo(const Cell& cell, std::ostream* out) {
  *out << name_of(cell.kind) << ", " << cell.storage.name << ", " << name_of(cell.ending);
}
void PrintTo(const Storage& storage, std::ostream* out) { *out << storage.name; }

class Interrupted : public ::testing::TestWithParam<Cell> {};

// In the child: writes the recording where room ends three quarters into the bytes of its
// failing step, ends the file so, and says what came of it: "step I raised TEXT", "close()
// raised TEXT", "warned TEXT", "written A,B", "read TEXT".
void run_cell(const Cell& cell, const test_support::Child& child) {
  const Recording recording = recording_of(cell.kind);
  const fs::path reference = child.scratch() / "reference.vbf";
  const auto sizes = sizes_written(recording, cell.storage, reference);
  fs::remove(reference);
  const std::uint64_t before = sizes[recording.failing], after = sizes[recording.failing + 1];
  const std::uint64_t room = before + (after - before) * 3 / 4;
  const fs::path small = child.scratch() / "small";
  fs::create_directory(small);
  if (cell.ending == Ending::size_limit) {
    test_support::limit_file_size(room);
  } else {
    test_support::small_tmpfs(small, room / page * page);
  }
  const fs::path path = small / "f.vbf";
  std::vector<std::string> warnings;
  VelkError::set_global_warning_callback([&](const VelkError& e) { warnings.push_back(e.message); });
  std::vector<std::size_t> written;
  {
    Writer writer(recording, cell.storage, path);
    for (std::size_t i = 0; i < recording.steps.size(); ++i) {
      try {
        writer.write(i);
      } catch (const std::exception&) {
        child.say("step " + std::to_string(i) + " raised " + message_of([] { throw; }));
        break;
      }
    }
    written = writer.written();
    const bool freed = cell.ending == Ending::freed_close || cell.ending == Ending::freed_let_go;
    if (freed && !test_support::grow_tmpfs(small)) throw std::runtime_error("cannot grow the tmpfs");
    if (cell.ending == Ending::full_let_go || cell.ending == Ending::freed_let_go) {
      writer.let_go();
    } else {
      try {
        writer.file().close();
      } catch (const std::exception&) {
        child.say("close() raised " + message_of([] { throw; }));
      }
    }
  }
  VelkError::set_global_warning_callback({});
  for (const auto& text : warnings) child.say("warned " + text);
  std::string frames;
  for (const std::size_t n : written) frames += (frames.empty() ? "" : ",") + std::to_string(n);
  child.say("written " + frames);
  test_support::lift_soft_limit(RLIMIT_FSIZE);
  child.say("read " + read_back(recording, path, written));
}

TEST_P(Interrupted, KeepsEveryAcknowledgedFrameAndTellsTheTruth) {
  const Cell cell = GetParam();
  const auto run = test_support::in_child([&](const test_support::Child& child) { run_cell(cell, child); });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  std::string shown;
  for (const auto& line : run.said) shown += "\n  " + line;
  SCOPED_TRACE(shown);
  ASSERT_EQ(run.ended, "exit 0");
  const std::string reason = cell.ending == Ending::size_limit ? "File too large" : "No space left on device";
  const Recording recording = recording_of(cell.kind);
  std::vector<std::string> reports;  // what the ending raised or warned
  std::string step, read;
  for (const auto& line : run.said) {
    if (line.rfind("step ", 0) == 0) step = line;
    if (line.rfind("close() raised ", 0) == 0 || line.rfind("warned ", 0) == 0) reports.push_back(line);
    if (line.rfind("read ", 0) == 0) read = line.substr(5);
  }
  // The room ran out in the step it was made for, and the write said why.
  EXPECT_EQ(step.rfind("step " + std::to_string(recording.failing) + " raised Failed writing ", 0), 0u);
  EXPECT_NE(step.find(reason), std::string::npos);
  // What the ending reports is true: the system's reason, or a stack left short.
  for (const auto& report : reports)
    EXPECT_TRUE(report.find(reason) != std::string::npos || report.find("Not enough samples written") != std::string::npos)
        << report;
  // A file that opens holds every acknowledged frame, nothing else; one that passed for
  // written opens.
  if (read != "whole") {
    EXPECT_FALSE(reports.empty()) << "passed for written, and reads " << read;
    EXPECT_EQ(read.find("reads other samples"), std::string::npos) << read;
    EXPECT_EQ(read.find("frames"), std::string::npos) << read;
    EXPECT_EQ(read.find("Inconsistency"), std::string::npos) << read;
    EXPECT_EQ(read.find("Invalid"), std::string::npos) << read;
  }
  // A recording of growing stacks ends at its last acknowledged frame however it ends: the
  // footer takes the room that the failed write left.
  const bool all_grow = cell.kind == Kind::growing || cell.kind == Kind::two_stacks || cell.kind == Kind::chunk_wise_pair;
  if (all_grow) {
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(read, "whole");
  }
  // With room, a fixed stack left short is completed with zeros when the file is let go.
  if (cell.ending == Ending::freed_close || cell.ending == Ending::freed_let_go) {
    EXPECT_EQ(read, "whole");
  }
}

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(name_of(info.param.kind)) + "_" + info.param.storage.name + "_" + name_of(info.param.ending);
}

INSTANTIATE_TEST_SUITE_P(Cells, Interrupted, ::testing::ValuesIn(every_cell()), cell_name);

// ---- a fill-point sweep -------------------------------------------------------------------

// A compressed growing stack of 50 small frames, with room for every size around its end in
// steps: each outcome is what a clean stop after the frames that were acknowledged gives.
// Those frames read back exactly, and close() returns, wherever a file of them fits the
// room; where it does not, close() fails with the reason and the file does not open.
struct Sweep {
  const char* name;
  bool size_limit;
  std::uint64_t jobs;
  std::uint64_t block;  // flush block size; 0 for none
};

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.name; }

class Fill_Points : public ::testing::TestWithParam<Sweep> {};

constexpr std::size_t sweep_frames = 50;
const std::vector<std::size_t> sweep_frame = {64, 50};

// Writes up to `frames` frames (stopping at the first failure), then closes; says nothing.
struct Sweep_Outcome {
  std::size_t written = 0;
  std::string failed_write, close_failure;
};

Sweep_Outcome write_sweep(const Sweep& sweep, const fs::path& path, std::size_t frames) {
  Sweep_Outcome outcome;
  auto file = new_file(path);
  if (sweep.jobs > 1) file->set_threading_support(Velk::bf::asio_threading(segment_test::shared_pool(), sweep.jobs));
  file->compression_type = 1;
  auto stack = file->add_stack(velk_dt_uint16, {sweep_frame[0], sweep_frame[1], 0}, false);
  stack->set_flush_block_size(sweep.block);
  const std::size_t n = sweep_frame[0] * sweep_frame[1];
  for (; outcome.written < frames; ++outcome.written) {
    const auto values = frame_samples(n, 0, outcome.written);
    try {
      stack->write(velk_dt_uint16, values.data(), nullptr, n);
    } catch (const std::exception&) {
      outcome.failed_write = message_of([] { throw; });
      break;
    }
  }
  try {
    file->close();
  } catch (const std::exception&) {
    outcome.close_failure = message_of([] { throw; });
  }
  return outcome;
}

TEST_P(Fill_Points, EachEndsAsACleanStopAtTheLastAcknowledgedFrame) {
  const Sweep sweep = GetParam();
  const auto run = test_support::in_child([&](const test_support::Child& child) {
    const Recording recording{sweep_frame, {{{sweep_frame[0], sweep_frame[1], 0}}}, {}, 0};
    // The size of a closed file of k frames, for every k.
    std::vector<std::uint64_t> closed(sweep_frames + 1);
    const fs::path reference = child.scratch() / "reference.vbf";
    for (std::size_t k = 0; k <= sweep_frames; ++k) {
      write_sweep(sweep, reference, k);
      closed[k] = size_of(reference);
    }
    fs::remove(reference);
    const fs::path small = child.scratch() / "small";
    fs::create_directory(small);
    const std::uint64_t step = sweep.size_limit ? 499 : page;
    const std::uint64_t first = std::max(step, closed[0] / step * step), last = closed[sweep_frames] + 2 * step;
    if (!sweep.size_limit) test_support::small_tmpfs(small, 64 << 20);
    const fs::path path = small / "f.vbf";
    std::vector<std::string> warnings;
    VelkError::set_global_warning_callback([&](const VelkError& e) { warnings.push_back(e.message); });
    for (std::uint64_t room = first; room <= last; room += step) {
      if (sweep.size_limit) {
        test_support::limit_file_size(room);
      } else if (!test_support::resize_tmpfs(small, room)) {
        throw std::runtime_error("cannot resize the tmpfs to " + std::to_string(room));
      }
      const Sweep_Outcome outcome = write_sweep(sweep, path, sweep_frames);
      test_support::lift_soft_limit(RLIMIT_FSIZE);
      const std::size_t k = outcome.written;
      std::string read = read_back(recording, path, {k});
      fs::remove(path);
      if (!sweep.size_limit) test_support::grow_tmpfs(small);
      const bool fits = closed[k] <= room;
      const std::string said = std::to_string(room) + ": " + std::to_string(k) + " frames written" +
                               (outcome.failed_write.empty() ? "" : ", then: " + outcome.failed_write) +
                               (outcome.close_failure.empty() ? "" : "; close() raised " + outcome.close_failure) +
                               "; read " + read;
      const bool as_clean_stop =
          fits ? outcome.close_failure.empty() && read == "whole"
               : !outcome.close_failure.empty() && read != "whole" && read.find("Inconsistency") == std::string::npos;
      if (!as_clean_stop) child.say((fits ? "lost though it fits: " : "not as a clean stop: ") + said);
    }
    VelkError::set_global_warning_callback({});
    for (const auto& text : warnings) child.say("warned " + text);
    child.say("done");
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  std::string faults;
  for (const auto& line : run.said)
    if (line != "done") faults += "\n  " + line;
  EXPECT_TRUE(faults.empty()) << faults;
  ASSERT_FALSE(run.said.empty());
  EXPECT_EQ(run.said.back(), "done");
}

INSTANTIATE_TEST_SUITE_P(Sweeps, Fill_Points,
                         ::testing::Values(Sweep{"tmpfs", false, 1, 0}, Sweep{"size_limit", true, 1, 0},
                                           Sweep{"tmpfs_2_jobs", false, 2, 4096},
                                           Sweep{"size_limit_2_jobs", true, 2, 4096}),
                         [](const ::testing::TestParamInfo<Sweep>& info) { return std::string(info.param.name); });

// ---- chunk-wise stacks that go on after room was freed -----------------------------------------

// Two channels written chunk-wise: a write of the first fails for want of room; room is
// freed, the second writes on and the first writes its rest from samples_written(): both
// read back whole.
class Resumed : public ::testing::TestWithParam<Storage> {};

TEST_P(Resumed, ChunkWiseChannelsGoOnAfterRoomIsFreed) {
  const Storage storage = GetParam();
  const auto run = test_support::in_child([&](const test_support::Child& child) {
    Recording recording = recording_of(Kind::chunk_wise_pair);
    const fs::path reference = child.scratch() / "reference.vbf";
    const auto sizes = sizes_written(recording, storage, reference);
    fs::remove(reference);
    // Room ends in the first channel's fourth frame.
    const std::size_t failing = 6;
    const std::uint64_t room = sizes[failing] + (sizes[failing + 1] - sizes[failing]) * 3 / 4;
    const fs::path small = child.scratch() / "small";
    fs::create_directory(small);
    test_support::small_tmpfs(small, room / page * page);
    const fs::path path = small / "f.vbf";
    {
      Writer writer(recording, storage, path);
      for (std::size_t i = 0; i < failing; ++i) writer.write(i);
      try {
        writer.write(failing);
        child.say("the write did not fail");
      } catch (const std::exception&) {
      }
      if (!test_support::grow_tmpfs(small)) throw std::runtime_error("cannot grow the tmpfs");
      // The second channel goes on; then the first writes its rest from where it stands.
      for (const std::size_t channel : {1, 0})
        for (std::size_t i = failing; i < recording.steps.size(); ++i)
          if (recording.steps[i].stack == channel) writer.write(i);
      writer.file().close();
      const auto& written = writer.written();
      child.say("read " + read_back(recording, path, written));
    }
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.said, std::vector<std::string>{"read whole"});
}

INSTANTIATE_TEST_SUITE_P(Storages, Resumed, ::testing::ValuesIn(storages),
                         [](const ::testing::TestParamInfo<Storage>& info) { return std::string(info.param.name); });

}  // namespace

// Files of every size around the end of room, written and ended by close() or let go, in a
// child process whose files run out of room (limited_child.hpp): each fails with the
// system's reason in every report, or reads back whole; none is cut without a word. The
// container files of the core library and the File of scripts run the same sweep, each
// with its own writer.
#pragma once

#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/limited_child.hpp"

namespace test_support {

// How a file written where room runs out is ended: close(), or letting the object go.
enum class Ending { close, let_go };

// Where the files run out of room: a file size limit of 3 KiB, or a tmpfs of 64 KiB with
// 4 KiB left.
enum class Room { file_size, full_tmpfs };

// One step of writing a file: runs `call`; where it throws, the outcome gets the part
// "NAME raised TEXT". Whether it returned.
using Step = std::function<bool(const char* name, const std::function<void()>& call)>;

struct File_Writer {
  // Writes a file of one stack of 8 x n uint16 `values` at `path` and ends it so, each
  // call that may fail a step.
  std::function<void(const std::string& path, const std::vector<std::uint16_t>& values, std::size_t n,
                     Ending ending, const Step& step)>
      write;
  // Whether it calls close() after a failed write too (a script's File does): then no file
  // ended by close() is warned of.
  bool closes_after_a_failed_write = false;
};

// The largest n of the sweeps: 8 x 4200 uint16 samples are 67,200 bytes, past the room of
// either place many times over, the stdio buffer (4 KiB), the metadata and footer that
// closing writes, and the shared-memory segment of a script's stack, which the size limit
// refuses from n = 193 on.
constexpr std::size_t largest_swept = 4200;

namespace room_detail {

// An exception's text on one line: a VelkError's message without the heading of what().
inline std::string one_line_text() {
  try {
    throw;
  } catch (const VelkError& e) {
    return e.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

// Gives the warnings to `told` while it lives.
class Warnings_To {
 public:
  explicit Warnings_To(std::vector<std::string>& told) {
    VelkError::set_global_warning_callback([&told](const VelkError& e) { told.push_back("warned " + e.message); });
  }
  ~Warnings_To() { VelkError::set_global_warning_callback({}); }
  Warnings_To(const Warnings_To&) = delete;
  Warnings_To& operator=(const Warnings_To&) = delete;
};

// What came of a file of 8 x n samples written at `path` and ended so: the parts joined by
// " | " in the order they came, "STEP raised TEXT" and "warned TEXT" (destroying the file
// object reported a failure to the warning callback); or, where nothing failed, "whole"
// (the file reads back with its one stack of uint16 samples, every one) or "cut: TEXT" (it
// passed for written and does not read back).
inline std::string write_and_read_back(const File_Writer& writer, const std::string& path, std::size_t n,
                                       Ending ending) {
  std::vector<std::uint16_t> values(8 * n);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i + 1);
  std::vector<std::string> parts;
  {
    Warnings_To warnings(parts);
    writer.write(path, values, n, ending, [&](const char* name, const std::function<void()>& call) {
      try {
        call();
        return true;
      } catch (...) {
        parts.push_back(std::string(name) + " raised " + one_line_text());
        return false;
      }
    });
  }
  std::string outcome;
  for (const auto& part : parts) outcome += (outcome.empty() ? "" : " | ") + part;
  if (outcome.empty()) {
    try {
      const auto back = Velk::open_file(path, Velk::bf::DiskFile::Read);
      bool whole = back->get_num_stacks() == 1;
      if (whole) {
        const auto stack = back->get_stack(0);
        std::vector<std::uint16_t> read(values.size());
        whole = stack->type() == velk_dt_uint16 && stack->number_of_elements() == values.size() &&
                stack->read(velk_dt_uint16, read.data(), nullptr) == values.size() && read == values;
      }
      outcome = whole ? "whole" : "cut: other samples";
    } catch (...) {
      outcome = "cut: " + one_line_text();
    }
  }
  std::filesystem::remove(path);
  return outcome;
}

// What is wrong with one part of the outcome of a file of 8 x n samples at `path` that
// failed, "" when nothing is: every part gives the system's `reason` and says which file
// (its path) or which segment (its size) failed; a write that stdio held and that failed as
// the stream was positioned is a failed write, not a failed seek.
inline std::string fault_of_part(const std::string& part, const std::string& reason, const std::string& path,
                                 std::size_t n) {
  if (part.find(reason) == std::string::npos) return "no \"" + reason + "\"";
  const std::string segment = "Cannot make a shared memory segment of " + std::to_string(16 * n) + " bytes";
  if (part.find("'" + path + "'") == std::string::npos && part.find(segment) == std::string::npos)
    return "names neither the file nor the segment";
  if (part.find("Failed seeking") != std::string::npos) return "a failed seek";
  return "";
}

}  // namespace room_detail

// Files of 8 x n uint16 samples, n = 1 to largest_swept, written by `writer` where room runs
// out and ended both ways: each reads back whole, or fails with the system's reason in
// every part of its outcome (what a step raised, close() after a failed write too; a
// warning from the destructor), each part naming the file (or the segment that could not be
// made); none is cut without a word, and a file that close() was called on is not warned of
// (a failure that close() raised is not told again); the limit is met both ways, by close()
// too. Where the place cannot be made here, the test skips.
inline void expect_no_file_cut_silently(Room room, const File_Writer& writer) {
  constexpr std::size_t largest = largest_swept;
  const auto run = in_child([&](const Child& child) {
    if (room == Room::file_size) {
      limit_file_size(3072);
    } else {
      small_tmpfs(child.scratch(), 64 << 10);
      leave_room(child.scratch(), 4096);
    }
    const std::string path = (child.scratch() / "f.vbf").string();
    for (const Ending ending : {Ending::close, Ending::let_go})
      for (std::size_t n = 1; n <= largest; ++n)
        child.say(std::to_string(n) + (ending == Ending::close ? " close: " : " let go: ") +
                  room_detail::write_and_read_back(writer, path, n, ending));
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.said.size(), 2 * largest) << (run.said.empty() ? "" : run.said.back());
  const std::string reason = room == Room::file_size ? "File too large" : "No space left on device";
  const std::string path = (run.scratch->path() / "f.vbf").string();
  const std::string warning = "warned The file '" + path + "' was not closed with close()";
  int failed[2] = {0, 0}, raised_by_close = 0;
  // What is wrong, with the text it was wrong in (its numbers as N): counted over every file,
  // with the first n it was wrong for.
  std::map<std::string, std::pair<int, std::size_t>> faults;
  for (const std::string& line : run.said) {
    const std::size_t n = std::stoul(line);
    const bool let_go = line.find(" let go: ") != std::string::npos;
    const std::string outcome = line.substr(line.find(": ") + 2);
    if (outcome == "whole") continue;
    ++failed[let_go];
    const auto fault = [&](const std::string& what, const std::string& part) {
      std::string text = what + (let_go ? ", let go: " : ", close: ");
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part.compare(i, path.size(), path) == 0) {
          text += "PATH";
          i += path.size() - 1;
        } else if (std::isdigit(static_cast<unsigned char>(part[i]))) {
          if (text.back() != 'N') text += 'N';
        } else {
          text += part[i];
        }
      }
      auto& [count, first] = faults[text];
      if (count++ == 0) first = n;
    };
    if (outcome.rfind("cut: ", 0) == 0) fault("cut without a word", outcome);
    bool warned = false, close_raised = false;
    for (std::size_t at = 0, end; at != std::string::npos; at = end == std::string::npos ? end : end + 3) {
      end = outcome.find(" | ", at);
      const std::string part = outcome.substr(at, end == std::string::npos ? end : end - at);
      if (const std::string wrong = room_detail::fault_of_part(part, reason, path, n); !wrong.empty())
        fault(wrong, part);
      if (part.rfind("warned ", 0) == 0) {
        if (part.rfind(warning, 0) != 0) fault("a warning that does not name the file first", part);
        // Ended by close(): warned of only after a write that raised, where close() is not
        // called.
        if (!let_go && (at == 0 || writer.closes_after_a_failed_write)) fault("warned though closed", part);
        warned = true;
      }
      close_raised = close_raised || part.rfind("close() raised ", 0) == 0;
    }
    if (warned && close_raised) fault("what close() raised is warned of again", outcome);
    raised_by_close += close_raised;
  }
  std::string shown;
  for (const auto& [what, seen] : faults)
    shown += "\n" + std::to_string(seen.first) + " times, from n = " + std::to_string(seen.second) + ": " + what;
  EXPECT_TRUE(faults.empty()) << "of " << failed[0] + failed[1] << " failed files:" << shown;
  // The limit was met both ways, by close() too.
  EXPECT_GT(failed[0], 0);
  EXPECT_GT(failed[1], 0);
  EXPECT_GT(raised_by_close, 0);
}

}  // namespace test_support

#include "VelkIo/data/bf/disk_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/core/error.hpp"
#include "support/error_text.hpp"
#include "support/loopback.hpp"
#include "VelkIo/data/bf/segment_support.hpp"
#include "VelkIo/data/bf/vbf_support.hpp"

namespace {

using Velk::bf::DiskFile;
using segment_test::TempDir;
using test_support::error_of;

// The message of the VelkError a call throws (what() adds a header line).
template <class F>
std::string os_error_of(F&& f) {
  try {
    f();
  } catch (const VelkError& e) {
    return e.message;
  } catch (const std::exception& e) {
    return std::string("not a VelkError: ") + e.what();
  }
  return "<no error>";
}

using segment_test::contents;

void put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DiskFile, ModesDecideWhatIsOpen) {
  TempDir dir;
  put(dir / "f", "x");
  struct Case {
    DiskFile::Mode mode;
    bool reading, writing;
  };
  for (const Case c : {Case{DiskFile::Read, true, false}, Case{DiskFile::Write, true, true},
                       Case{DiskFile::Modify, true, true}}) {
    DiskFile file(dir / "f", c.mode);
    EXPECT_EQ(file.is_open_for_reading(), c.reading) << c.mode;
    EXPECT_EQ(file.is_open_for_writing(), c.writing) << c.mode;
  }
  DiskFile closed;
  EXPECT_FALSE(closed.is_open_for_reading());
  EXPECT_FALSE(closed.is_open_for_writing());
  EXPECT_EQ(closed.threading_support().count, 1u);
  EXPECT_FALSE(closed.threading_support().launch);
}

TEST(DiskFile, SeekToTheEndAndBeyondTheLargestOffset) {
  TempDir dir;
  put(dir / "f", "0123456789");
  DiskFile file(dir / "f", DiskFile::Read);
  EXPECT_EQ(file.seek(DiskFile::end_position), 0);
  EXPECT_EQ(file.tell(), 10u);
  EXPECT_EQ(error_of([&] { file.seek(std::uint64_t(1) << 63); }),
            "The offset exceeds the maximum offset.");
  EXPECT_EQ(file.tell(), 10u);
  EXPECT_EQ(file.seek(4), 0);
  char c;
  file.read(&c, 1);
  EXPECT_EQ(c, '4');
  EXPECT_EQ(file.size(), 10u);
}

TEST(DiskFile, FailedSeekThrows) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* stream = fdopen(fds[0], "r");
  DiskFile file;
  file.attach(stream, DiskFile::Read);
  EXPECT_EQ(os_error_of([&] { file.seek(0); }),
            std::string("Failed seeking to 0 in file: ") + std::strerror(ESPIPE));
  EXPECT_EQ(os_error_of([&] { file.seek(DiskFile::end_position); }),
            std::string("Failed seeking to the end in file: ") + std::strerror(ESPIPE));
  std::fclose(file.detach());
  close(fds[1]);
}

// The path is opened as the system finds it: "link/../f" is the f beside the link's target,
// not the f beside the link, as for every other program.
TEST(DiskFile, OpenTakesThePathAsGiven) {
  TempDir dir;
  put(dir / "f", "abc");
  std::filesystem::create_directories(dir / "real" / "sub");
  put(dir / "real" / "f", "real");
  std::filesystem::create_directory_symlink(dir / "real" / "sub", dir / "link");
  DiskFile file(dir.path() / "link" / ".." / "f", DiskFile::Read);
  std::string text;
  file.read_str(text, 4);
  EXPECT_EQ(text, "real");
  // A folder that does not exist is not skipped by "..".
  EXPECT_EQ(os_error_of([&] { DiskFile(dir.path() / "missing" / ".." / "f", DiskFile::Read); }),
            "Could not open file: " + std::string(std::strerror(ENOENT)) + ": '" +
                (dir.path() / "missing" / ".." / "f").string() + "'");
}

TEST(DiskFile, AttachDetachAndClose) {
  TempDir dir;
  FILE* stream = std::fopen((dir / "f").c_str(), "w+");
  {
    DiskFile file;
    file.attach(stream, DiskFile::Write);
    EXPECT_EQ(error_of([&] { file.attach(stream, DiskFile::Write); }),
              "File already open or attached.");
    EXPECT_EQ(error_of([&] { file.close(); }), "File not opened with open(), cannot close.");
    EXPECT_TRUE(file.is_open_for_writing());
    file.write("ab", 2);
  }  // an attached stream stays open for its owner
  EXPECT_EQ(std::fputs("cd", stream), 1);
  std::fclose(stream);
  EXPECT_EQ(contents(dir / "f"), "abcd");

  FILE* taken;
  {
    DiskFile file(dir / "f", DiskFile::Modify);
    EXPECT_EQ(error_of([&] { file.open(dir / "f", DiskFile::Read); }),
              "File already open or attached.");
    taken = file.detach();
    EXPECT_FALSE(file.is_open_for_reading());
    file.close();  // nothing to close
  }  // the destructor closes nothing: the stream was handed out
  ASSERT_EQ(fseeko(taken, 0, SEEK_END), 0);
  EXPECT_EQ(std::fputs("e", taken), 1);
  std::fclose(taken);
  EXPECT_EQ(contents(dir / "f"), "abcde");
}

// A stream opened for appending writes everything at its end, wherever the file was
// positioned: the positions a container file stores would point elsewhere. Such a stream is
// refused for writing, and the object stays without a stream; reading from it is fine.
TEST(DiskFile, AttachRefusesAStreamThatAppendsForWriting) {
  TempDir dir;
  put(dir / "f", "abc");
  for (const char* how : {"a", "a+"}) {
    for (const DiskFile::Mode mode : {DiskFile::Write, DiskFile::Modify}) {
      SCOPED_TRACE(std::string(how) + " " + std::to_string(mode));
      FILE* stream = std::fopen((dir / "f").c_str(), how);
      ASSERT_NE(stream, nullptr);
      DiskFile file;
      EXPECT_EQ(error_of([&] { file.attach(stream, mode); }),
                "Cannot write through a stream opened for appending (\"a\" or \"a+\"): every write would go "
                "to its end, not where the file is positioned.");
      EXPECT_FALSE(file.is_open_for_reading());
      EXPECT_EQ(file.detach(), nullptr);
      std::fclose(stream);
    }
  }
  FILE* stream = std::fopen((dir / "f").c_str(), "a+");
  DiskFile file;
  file.attach(stream, DiskFile::Read);
  file.seek(1);
  char c;
  file.read(&c, 1);
  EXPECT_EQ(c, 'b');
  std::fclose(file.detach());
  EXPECT_EQ(contents(dir / "f"), "abc");
}

TEST(DiskFile, StateErrors) {
  DiskFile file;
  char c;
  const std::vector<std::function<void()>> calls = {
      [&] { file.tell(); },       [&] { file.seek(0); },
      [&] { file.read(&c, 1); },  [&] { file.write(&c, 1); },
      [&] { file.flush_file_buffers(); }, [&] { file.size(); }};
  for (const auto& call : calls) EXPECT_EQ(error_of(call), "File not open.");
  TempDir dir;
  EXPECT_EQ(error_of([&] { file.open(dir / "f", static_cast<DiskFile::Mode>(3)); }),
            "Invalid file mode.");
}

// Each text stands as the failure's own, up to and including the system's reason, and names
// the file after it by the path given to open(), as the interpreter's OSError does; a
// stream given by attach() has none (FailedSeekThrows).
TEST(DiskFile, OperatingSystemFailuresCarryTheSystemTextAndNameTheFile) {
  TempDir dir;
  const std::string missing = (dir.path() / "." / "missing").string();
  EXPECT_EQ(os_error_of([&] { DiskFile(dir.path() / "." / "missing", DiskFile::Read); }),
            "Could not open file: " + std::string(std::strerror(ENOENT)) + ": '" + missing + "'");
  EXPECT_EQ(os_error_of([&] { DiskFile::remove(dir.path() / "." / "missing"); }),
            "Could not remove file: " + std::string(std::strerror(ENOENT)) + ": '" + missing + "'");

  put(dir / "f", "abc");
  const std::string named = ": '" + (dir / "f").string() + "'";
  DiskFile file(dir / "f", DiskFile::Read);
  char buffer[10];
  EXPECT_EQ(os_error_of([&] { file.read(buffer, 10); }),
            "Failed reading 10 bytes from file: Unexpected end of file" + named);
  file.seek(0);
  EXPECT_EQ(os_error_of([&] { file.write("xyz", 3); }),
            "Failed writing 3 bytes to file: " + std::string(std::strerror(EBADF)) + named);
  file.close();
  DiskFile::remove(dir / "f");
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// stdio holds what is written until the stream is positioned, flushed or closed. A failure
// to write it then is a failed write where the stream is positioned or read, is raised by
// close(), which releases the stream all the same, and goes to the warning callback with
// the file's path when an object never closed is destroyed. /dev/full takes every write
// into stdio's buffer and refuses every flush.
TEST(DiskFile, WritesThatStdioHeldFailWhereTheyReachTheFile) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string full = std::strerror(ENOSPC);
  const struct {
    const char* name;
    std::function<void(DiskFile&)> step;
    std::string message;
  } cases[] = {
      {"positioning", [](DiskFile& f) { f.seek(0); }, "Failed writing to file: " + full + ": '/dev/full'"},
      {"reading", [](DiskFile& f) { char c; f.read(&c, 1); }, "Failed writing to file: " + full + ": '/dev/full'"},
      {"closing", [](DiskFile& f) { f.close(); }, "Failed flushing data to file: " + full + ": '/dev/full'"},
  };
  vbf_test::Warnings warnings;
  const auto before = test_support::open_descriptors().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFile file("/dev/full", DiskFile::Write);
    file.write("abc", 3);
    EXPECT_EQ(os_error_of([&] { c.step(file); }), c.message);
  }
  EXPECT_EQ(test_support::open_descriptors().size(), before);

  DiskFile closed("/dev/full", DiskFile::Write);
  closed.write("abc", 3);
  EXPECT_EQ(os_error_of([&] { closed.close(); }), "Failed flushing data to file: " + full + ": '/dev/full'");
  EXPECT_FALSE(closed.is_open_for_reading());
  EXPECT_EQ(os_error_of([&] { closed.close(); }), "<no error>");

  warnings.texts.clear();
  {
    DiskFile unclosed("/dev/./full", DiskFile::Write);
    unclosed.write("abc", 3);
  }
  EXPECT_EQ(warnings.texts, std::vector<std::string>{
                                "The file '/dev/./full' was not closed with close(), and closing it as its object "
                                "was destroyed failed; the file may be incomplete: Failed flushing data to file: " +
                                full + ": '/dev/./full'"});
}

// The stream remembers its first failure (a read that met the end of the file is none, and
// a new opening starts without one), but closing, by close() or by the destructor, reports
// what failed as it closed: a failure of its own, which the first one need not explain.
TEST(DiskFile, ClosingReportsItsOwnFailureAndTheFirstIsRemembered) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string full = std::strerror(ENOSPC);
  const std::string large(1 << 16, 'x');
  const std::string first = "Failed writing 65536 bytes to file: " + full + ": '/dev/full'";
  const std::string flushing = "Failed flushing data to file: " + full + ": '/dev/full'";
  DiskFile file("/dev/full", DiskFile::Write);
  EXPECT_EQ(file.first_failure(), nullptr);
  EXPECT_EQ(os_error_of([&] { file.write(large.data(), large.size()); }), first);
  file.write("abc", 3);  // held by stdio, refused as the stream closes
  EXPECT_EQ(os_error_of([&] { file.close(); }), flushing);
  ASSERT_NE(file.first_failure(), nullptr);
  EXPECT_EQ(file.first_failure()->message, first);
  EXPECT_EQ(file.first_failure()->error, ENOSPC);

  file.open("/dev/full", DiskFile::Write);
  EXPECT_EQ(file.first_failure(), nullptr);
  file.write("abc", 3);
  EXPECT_EQ(os_error_of([&] { file.close(); }), flushing);

  vbf_test::Warnings warnings;
  {
    DiskFile unclosed("/dev/full", DiskFile::Write);
    EXPECT_EQ(os_error_of([&] { unclosed.write(large.data(), large.size()); }), first);
    unclosed.write("abc", 3);
  }
  EXPECT_EQ(warnings.texts, std::vector<std::string>{"The file '/dev/full' was not closed with close(), and closing "
                                                     "it as its object was destroyed failed; the file may be "
                                                     "incomplete: " +
                                                     flushing});

  TempDir dir;
  put(dir / "f", "abc");
  DiskFile read(dir / "f", DiskFile::Modify);
  char buffer[4];
  EXPECT_NE(os_error_of([&] { read.read(buffer, 4); }), "<no error>");
  EXPECT_EQ(read.first_failure(), nullptr);
}

TEST(DiskFile, ReadingThenWritingNeedsNoSeekInBetween) {
  TempDir dir;
  DiskFile file(dir / "f", DiskFile::Write);
  file.write("abc", 3);
  file.seek(0);
  char c;
  file.read(&c, 1);
  file.write("Z", 1);  // goes to position 1, not after stdio's read-ahead
  EXPECT_EQ(file.tell(), 2u);
  file.read(&c, 1);
  EXPECT_EQ(c, 'c');
  file.close();
  EXPECT_EQ(contents(dir / "f"), "aZc");
}

TEST(DiskFile, FramedStrings) {
  TempDir dir;
  {
    DiskFile file(dir / "f", DiskFile::Write);
    file.write_str("abc", true);
    file.write_str("abc", false);
    file.write_str("", true);
    EXPECT_EQ(file.tell(), 14u);
  }
  EXPECT_EQ(contents(dir / "f"), std::string("\x03\0\0\0abcabc\0\0\0\0", 14));

  DiskFile file(dir / "f", DiskFile::Read);
  std::string text = "old";
  file.read_str(text);
  EXPECT_EQ(text, "abc");
  file.read_str(text, 0);  // reads nothing
  EXPECT_EQ(text, "");
  EXPECT_EQ(file.tell(), 7u);
  file.read_str(text, 3);
  EXPECT_EQ(text, "abc");
  file.read_str(text);  // a stored length of 0 reads only the length
  EXPECT_EQ(text, "");
  EXPECT_EQ(file.tell(), 14u);
}

TEST(DiskFile, StoredLengthBeyondTheFileFailsAtItsEnd) {
  TempDir dir;
  put(dir / "f", std::string("\xF0\xFF\xFF\xFF" "abc", 7));  // claims almost 4 GiB
  DiskFile file(dir / "f", DiskFile::Read);
  std::string text;
  EXPECT_EQ(os_error_of([&] { file.read_str(text); }),
            "Failed reading 16777216 bytes from file: Unexpected end of file: '" + (dir / "f").string() + "'");
}

TEST(DiskFile, SizeOnDiskCountsAllocatedBlocks) {
  TempDir dir;
  put(dir / "f", std::string(10000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(DiskFile::size_on_disk(dir / "f"), std::uint64_t(st.st_blksize) * st.st_blocks);
  EXPECT_EQ(DiskFile::size_on_disk(dir / "missing"), 0u);
}

}  // namespace

// The folder of a test goes when a signal ends the program, as when Ctrl-C or a runner
// that stops ends a test run: the test runs in a child process (forked, so that its folder
// lies below one of this process), which fills its folder and then gets the signal.
#include <signal.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(TempDir, GoesWhenASignalEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const TempDir outer("signals");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    EXPECT_EXIT(
        {
          // As in a program started in the foreground: in a background job of a shell,
          // SIGINT starts ignored, and then ends nothing.
          ::signal(signal, SIG_DFL);
          const TempDir dir("test", outer.path());
          std::filesystem::create_directories(dir / "a" / "b");
          write_file(dir / "a" / "b" / "deep", "bytes");
          write_file(dir / "file", "bytes");
          ::raise(signal);
        },
        ::testing::KilledBySignal(signal), "");
    // The child's folder went; the one it had from this process stays.
    ASSERT_TRUE(std::filesystem::is_directory(outer.path()));
    EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
  }
}

}  // namespace

// The main function of every test program: GoogleTest's, with a watchdog. A test that has
// not finished after test_time_limit (a deadlock, a wait that nothing ends) would keep the
// program, and the test command, waiting until something outside kills it without saying
// which test hung. The watchdog names the test and ends the program with a failure.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Far beyond what any test takes, under the sanitizers on a busy machine too (the longest
// take some ten seconds of a core, and a machine shared by a hundred busy threads gives a
// program a few per cent of one).
constexpr std::chrono::minutes test_time_limit(10);

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The names stay valid while the test runs: GoogleTest owns them. No allocation here,
  // so that tests that count or fail allocations see none of the watchdog's.
  void OnTestStart(const ::testing::TestInfo& test) override {
    {
      std::lock_guard lock(mutex_);
      suite_ = test.test_suite_name();
      name_ = test.name();
      deadline_ = std::chrono::steady_clock::now() + test_time_limit;
      ++started_;
    }
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(mutex_);
      suite_ = nullptr;
    }
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || suite_; });
      if (ending_) return;
      const unsigned long test = started_;
      // Woken early when the test ends (or the next one starts); at the deadline only for a
      // test that still runs.
      if (changed_.wait_until(lock, deadline_,
                              [&] { return ending_ || !suite_ || started_ != test; }))
        continue;
      std::fprintf(stderr,
                   "\n[  TIMEOUT ] %s.%s has not finished after %d minutes: the program ends "
                   "here with a failure.\n",
                   suite_, name_, static_cast<int>(test_time_limit.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const char* suite_ = nullptr;  // of the test that runs; null between tests
  const char* name_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  unsigned long started_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

// With --gtest_brief GoogleTest prints why a test skipped ("FILE:LINE: Skipped" and the
// message) but not which test it was, nor anything at its end: the name follows the
// message here, in the line GoogleTest's full output has there.
class Brief_Skips : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    std::printf("[  SKIPPED ] %s.%s", test.test_suite_name(), test.name());
    if (GTEST_FLAG_GET(print_time))
      std::printf(" (%lld ms)", static_cast<long long>(test.result()->elapsed_time()));
    std::printf("\n");
    std::fflush(stdout);
  }
};

// A child made by fork has no watch thread, which may have held the watchdog's mutex or
// waited on its condition as the child was made: destroying the watchdog there (GoogleTest
// does as the child exits normally) would wait for ever. The child takes it back from
// GoogleTest and keeps it.
Watchdog* watchdog = nullptr;
void keep_watchdog_in_child() {
  if (watchdog) ::testing::UnitTest::GetInstance()->listeners().Release(watchdog);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Appended, so GoogleTest owns and deletes them after the run; the death test child of a
  // "threadsafe" death test runs its one test under a watchdog of its own.
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog = new Watchdog);
  pthread_atfork(nullptr, nullptr, &keep_watchdog_in_child);
  if (GTEST_FLAG_GET(brief)) listeners.Append(new Brief_Skips);
  return RUN_ALL_TESTS();
}

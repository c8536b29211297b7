// A latch for the threads of a test and of the code under test: it opens once and stays
// open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/loopback.hpp"

namespace test_support {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // For code under test on its own threads: the test opens every gate as it ends.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  // For the test's thread: whether it opened within peer_wait_ms (a broken program under
  // test cannot hang the test).
  bool opens() { return opens_within(std::chrono::milliseconds(peer_wait_ms)); }
  bool opens_within(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, time, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace test_support

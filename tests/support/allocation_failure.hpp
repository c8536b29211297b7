// Makes one chosen allocation of the calling thread fail with std::bad_alloc. The header
// replaces the global allocation functions, so a program includes it in exactly one of its
// files, and fails allocations in a program of its own so that its other tests keep the
// sanitizer's allocator checks.
#pragma once

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

// The replacements are malloc and free: GCC, seeing both inlined into one caller, takes
// the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace test_support {

// Allocations still allowed before one fails; negative: no limit. The failing allocation
// sets it back to no limit.
inline thread_local long allowed_allocations = -1;

// How a run with one failing allocation went.
struct Failed_Run {
  bool failed;  // the chosen allocation was reached and failed
  bool threw;   // the run ended by std::bad_alloc
};

// Runs `f` with its allocation number `n` (from 0) failing; allocations are unlimited
// again afterwards. Exceptions other than std::bad_alloc pass on.
template <class F>
Failed_Run fail_allocation(long n, F&& f) {
  bool threw = false;
  allowed_allocations = n;
  try {
    f();
  } catch (const std::bad_alloc&) {
    threw = true;
  } catch (...) {
    allowed_allocations = -1;
    throw;
  }
  const bool failed = allowed_allocations < 0;
  allowed_allocations = -1;
  return {failed, threw};
}

// For a thread that the code under test runs (an I/O thread), where no call of the test
// ends: what its allowance had left when the thread ended, negative once the chosen
// allocation failed; `unarmed` while no thread armed it (reset it before each run).
constexpr long unarmed = LONG_MIN;
inline std::atomic<long> left_at_thread_exit{unarmed};

// Makes the calling thread's allocation number `n` from here on (from 0) fail, and notes in
// left_at_thread_exit, as the thread ends, whether it came.
inline void fail_on_this_thread(long n) {
  struct Note_At_Exit {
    ~Note_At_Exit() { left_at_thread_exit = allowed_allocations; }
  };
  thread_local Note_At_Exit note;  // made, with its hook at the thread's end, before counting
  static_cast<void>(note);
  allowed_allocations = n;
}

}  // namespace test_support

void* operator new(std::size_t n) {
  if (test_support::allowed_allocations == 0) {
    test_support::allowed_allocations = -1;
    throw std::bad_alloc();
  }
  if (test_support::allowed_allocations > 0) --test_support::allowed_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

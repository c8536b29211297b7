// Counts the allocations of the calling thread, and the bytes they ask for. The header
// replaces the global allocation functions, so a program includes it in exactly one of its
// files, and counts in a program of its own so that its other tests keep the sanitizer's
// allocator checks.
#pragma once

#include <cstdlib>
#include <new>

// The replacements are malloc and free: GCC, seeing both inlined into one caller, takes
// the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace test_support {
inline thread_local bool counting_allocations = false;
inline thread_local long counted_allocations = 0;
inline thread_local std::size_t counted_bytes = 0;

// The allocations `f` makes on the calling thread.
template <class F>
long allocations_of(F&& f) {
  counted_allocations = 0;
  counting_allocations = true;
  f();
  counting_allocations = false;
  return counted_allocations;
}

// The bytes that the allocations `f` makes on the calling thread ask for, all together.
template <class F>
std::size_t allocated_bytes_of(F&& f) {
  counted_bytes = 0;
  allocations_of(f);
  return counted_bytes;
}
}  // namespace test_support

void* operator new(std::size_t n) {
  if (test_support::counting_allocations) {
    ++test_support::counted_allocations;
    test_support::counted_bytes += n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

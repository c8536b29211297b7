// What proxies cost in allocations. This program replaces the global allocation functions
// to count the allocations of the calling thread; it is a program of its own so that the
// other tests keep the sanitizer's own allocator checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "remote_objects/client/raw_host.hpp"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using client_test::Raw_Host;

// The allocations `f` makes on this thread.
template <class F>
long allocations_of(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(Allocations, BuildingAProxyAllocatesItOnceWhateverItsMethods) {
  Raw_Host host;
  std::shared_ptr<Remote::Application> root;
  // 90 bound methods, one allocation: the proxy with its control block.
  EXPECT_EQ(allocations_of([&] {
              root = std::make_shared<Remote::Adapter<Remote::Mirror<Remote::Application>>>(
                  host.client, 0);
            }),
            1);
  // The call names of a class are made once, with its first proxy.
  const auto first = host.proxy<Remote::Stack>(1);
  std::shared_ptr<Remote::Stack> stack;
  std::shared_ptr<Remote::Stack> again;
  // A new id: the proxy and its cache entry.
  EXPECT_EQ(allocations_of([&] { stack = host.proxy<Remote::Stack>(7); }), 2);
  // A live id: nothing.
  EXPECT_EQ(allocations_of([&] { again = host.proxy<Remote::Stack>(7); }), 0);
  EXPECT_EQ(stack, again);
}

}  // namespace

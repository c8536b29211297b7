// What proxies cost in allocations. This program replaces the global allocation functions
// to count the allocations of the calling thread; it is a program of its own so that the
// other tests keep the sanitizer's own allocator checks.
#include <gtest/gtest.h>

#include "remote_objects/client/raw_host.hpp"
#include "support/allocation_counter.hpp"

namespace {

using client_test::Raw_Host;
using test_support::allocations_of;

TEST(Allocations, BuildingAProxyAllocatesItOnceWhateverItsMethods) {
  Raw_Host host;
  std::shared_ptr<Remote::Application> root;
  // Every method bound, one allocation: the proxy with its control block.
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

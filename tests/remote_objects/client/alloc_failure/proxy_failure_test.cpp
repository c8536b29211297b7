// A client that runs out of memory as it makes a proxy. This program replaces the global
// allocation functions to fail one allocation of one thread; it is a program of its own so
// that the other tests keep the sanitizer's allocator checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "remote_objects/client/raw_host.hpp"
#include "support/allocation_failure.hpp"
#include "support/test_thread.hpp"

namespace {

using client_test::Raw_Host;

// Each allocation of making a proxy fails in turn on the thread that makes it: the proxy
// with its control block, its wire class name ("MeasurementGuiLock" is longer than a
// string keeps in place), the call names of its class, the cache's entry. A proxy that
// cannot be made throws std::bad_alloc to its maker, waits for no lock its maker holds (the
// cache's), and gives the host back the hand-out it came with, under its class's name; one
// that was made gives it back when it goes. Either way the host reads exactly one release.
TEST(ProxyFailure, AProxyThatCannotBeMadeReleasesItsObjectAndWaitsForNothing) {
  // Held past a run that never ends, which its thread still uses.
  auto* host = new Raw_Host;
  constexpr char release[] = R"({"method":"MeasurementGuiLock.delete","params":[5,1]})";
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    std::promise<test_support::Failed_Run> ran;
    auto run = ran.get_future();
    test_support::Thread maker([&host, &ran, n] {
      std::shared_ptr<Remote::MeasurementGuiLock> lock;
      const auto failed = test_support::fail_allocation(
          n, [&] { lock = host->proxy<Remote::MeasurementGuiLock>(5); });
      EXPECT_EQ(static_cast<bool>(lock), !failed.failed);
      lock.reset();
      ran.set_value(failed);
    });
    if (run.wait_for(transport_test::guard) != std::future_status::ready) {
      maker.detach();
      FAIL() << "the run that fails allocation " << n << " has not ended";
    }
    maker.join();
    const auto failed = run.get();
    EXPECT_EQ(failed.threw, failed.failed);
    EXPECT_EQ(host->server.receive(), release);
    if (!failed.failed) break;
  }
  EXPECT_TRUE(host->server.quiet(0));
  delete host;
}

}  // namespace

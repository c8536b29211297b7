// What proxies cost in allocations, the stacks of scripts' local files too. This program
// replaces the global allocation functions to count the allocations of the calling thread;
// it is a program of its own so that the other tests keep the sanitizer's own allocator
// checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote_objects/client/raw_host.hpp"
#include "remote_transport/file.hpp"
#include "support/allocation_counter.hpp"
#include "support/temp_dir.hpp"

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

// A file may declare an axis far longer than the samples it stores (a stack completed
// without storing its zeros, or one with no data at all): here a valid file's axis of 3 is
// made a million columns longer. A script's stack hands out the positions of that axis in
// the one list it returns, and keeps no second one in the stack.
TEST(Allocations, AScriptStackHandsOutColumnPositionsItComputesInOneList) {
  const test_support::TempDir temp("stack_lists");
  const std::string path = (temp / "file.vbf").string();
  {
    const std::vector<float> values{1, 2, 3};
    Remote::File file(path, Remote::File::Write);
    file.write(Remote::Shared<Remote::Stack>(
                   Remote::create_stack({Remote::Float32, {3}, values.data(), nullptr, {}})),
               false);
  }
  std::string bytes = test_support::read_file(path);
  const std::size_t sizes = bytes.find("VELK_BF_STACK\n") + 24;
  constexpr std::uint32_t columns = (1u << 20) + 3;
  bytes.replace(sizes, 4, test_support::le64(columns).substr(0, 4));
  test_support::write_file(path, bytes);

  const Remote::File file(path, Remote::File::Read);
  const auto stack = file.read(0);
  ASSERT_EQ(stack->shape(), std::vector<std::size_t>{columns});
  std::vector<double> positions;
  const std::size_t allocated =
      test_support::allocated_bytes_of([&] { positions = stack->col_positions(0); });
  ASSERT_EQ(positions.size(), columns);
  EXPECT_DOUBLE_EQ(positions.back(), stack->offset(0) + (columns - 0.5) * stack->length(0) / columns);
  EXPECT_LT(allocated, columns * sizeof(double) + 4096);
  // Asked again, the positions are the same.
  EXPECT_EQ(stack->col_positions(0), positions);
}

}  // namespace

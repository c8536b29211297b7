/*
 * Checks how a Region maps indices to positions in a stack whose first axis varies fastest. Each
 * test starts from a whole region, derives others by slicing or permuting, and compares the
 * resulting fields with values worked out by hand. Shape, strides and axes follow the region's own
 * axis order, while origin, steps and base_shape stay in the order of the base stack.
 */
#include "VelkIo/data/arrays/region.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

namespace {

using test_support::error_of;
using Velk::arrays::Region;
using Velk::arrays::Slice;
using Range = Slice::Range;
using Sizes = std::vector<std::size_t>;

constexpr std::int64_t open = Range::open;

// Strides are running products of the shape, 1 and then 4, so index {1, 2} lies at 1 * 1 + 2 * 4 =
// 9.
TEST(Region, WholeStack) {
  const Region r({4, 3});
  EXPECT_EQ(r.shape, (Sizes{4, 3}));
  EXPECT_EQ(r.strides, (Sizes{1, 4}));
  EXPECT_EQ(r.axes, (Sizes{0, 1}));
  EXPECT_EQ(r.origin, (Sizes{0, 0}));
  EXPECT_EQ(r.steps, (Sizes{1, 1}));
  EXPECT_EQ(r.base_shape, (Sizes{4, 3}));
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.offset_at({1, 2}), 9u);
  EXPECT_EQ(r.size(), 12u);
  EXPECT_EQ(Region(r, Slice::whole(2)), r);

  // Two factors of 2^32 already make 2^64, one more than a 64-bit size can hold.
  const std::size_t big = std::size_t(1) << 32;
  EXPECT_EQ(error_of([&] { Region({big, big, 2}); }), "The product exceeds the maximum size.");
}

TEST(Region, SlicesOfAnAxisOfTen) {
  const Region base({10, 2});
  struct Case {
    Range range;
    std::size_t size, offset;
  };
  // The size is the span divided by the step, rounded up: {2, 8, 3} picks 2 and 5. An empty range
  // keeps its start as offset, and a step beyond the end still picks the first index.
  for (const Case& c : std::vector<Case>{{{2, 8, 3}, 2, 2},
                                         {{5, 5, 1}, 0, 5},
                                         {{open, open, 1}, 10, 0},
                                         {{open, 4, 1}, 4, 0},
                                         {{7, open, 2}, 2, 7},
                                         {{9, 10, 100}, 1, 9}}) {
    SCOPED_TRACE(c.range.start);
    // The empty braces are a default range, which takes the whole second axis.
    const Region r(base, {c.range, {}});
    EXPECT_EQ(r.shape[0], c.size);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.strides[0], std::size_t(c.range.step));
    EXPECT_EQ(r.steps[0], std::size_t(c.range.step));
    EXPECT_EQ(r.shape[1], 2u);
  }
}

TEST(Region, RefusedSlices) {
  // A valid step in itself, but multiplied by the second axis's stride of 10 it exceeds 64 bits.
  const std::int64_t huge = std::int64_t(1) << 62;
  struct Case {
    Sizes shape;
    Slice slice;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{10}, {{6, 4, 1}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{0, 11, 1}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{0, 5, 0}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{5, 5, 0}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{8, 2, -2}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{-1, 5, 1}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{0, -3, 1}}, "Cannot create slice region: Invalid slice specified."},
      {{10}, {{0, 5, 1}, {0, 5, 1}}, "Cannot create slice region: Slice ranks do not match."},
      {{10}, {}, "Cannot create slice region: Slice ranks do not match."},
      {{10, 4}, {{0, 10, 1}, {0, 4, huge}}, "The product exceeds the maximum size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { Region(Region(c.shape), c.slice); }), c.error);
  }
}

// Starts are scaled by the earlier step and added to the earlier origin: 2 + 1 * 2 = 4 and 1 + 2 *
// 1 = 3. Steps multiply, and the stride of the second axis becomes 2 * 10 = 20.
TEST(Region, SliceOfASliceCountsFromTheBase) {
  const Region base({10, 6});
  const Region first(base, {{2, 10, 2}, {1, 6, 1}});  // base indices 2,4,6,8 and 1..5
  const Region second(first, {{1, 3, 1}, {2, 5, 2}});  // base indices 4,6 and 3,5
  EXPECT_EQ(second.shape, (Sizes{2, 2}));
  EXPECT_EQ(second.origin, (Sizes{4, 3}));
  EXPECT_EQ(second.steps, (Sizes{2, 2}));
  EXPECT_EQ(second.strides, (Sizes{2, 20}));
  EXPECT_EQ(second.offset, 4u + 3u * 10u);
  EXPECT_EQ(second.offset_at({1, 1}), 6u + 5u * 10u);
  EXPECT_EQ(second.base_shape, (Sizes{10, 6}));
}

TEST(Region, Permute) {
  const Region r = Region({4, 3}).permute({1, 0});
  EXPECT_EQ(r.shape, (Sizes{3, 4}));
  EXPECT_EQ(r.strides, (Sizes{4, 1}));
  EXPECT_EQ(r.axes, (Sizes{1, 0}));
  EXPECT_EQ(r.origin, (Sizes{0, 0}));
  // The same element as {1, 2} before the permutation: 2 * 4 + 1 * 1 = 9.
  EXPECT_EQ(r.offset_at({2, 1}), 9u);
  EXPECT_EQ(error_of([] { Region({4, 3}).permute({2}); }),
            "Cannot re-orient region: Invalid permutation specified.");
  // A permutation may name fewer axes than the region has; those left out are dropped.
  EXPECT_EQ(Region({4, 3}).permute({0}).shape, (Sizes{4}));

  // A slice of a permuted region steps along the base axis it runs on.
  const Region sliced(r, {{1, 3, 1}, {0, 4, 2}});
  EXPECT_EQ(sliced.origin, (Sizes{0, 1}));
  EXPECT_EQ(sliced.steps, (Sizes{2, 1}));
  EXPECT_EQ(sliced.offset, 4u);
}

}  // namespace

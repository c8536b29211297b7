/*
 * Checks how a property array relates its flat element vector to its dimensions. The static
 * helpers turn loose numbers into size and position vectors; set_size and get_size store and read
 * a shape, while get_idx and get_pos convert between coordinates and flat indices, first dimension
 * fastest. Stored dimensions may disagree with the element count, because the reshape mode writes
 * them unchecked, so much of the code probes how each reader copes with that. Failing calls are
 * also tested for leaving elements and dimensions as they were.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/error_text.hpp"
#include "VelkIo/props/oprop.hpp"

namespace {

using Dims = std::vector<std::size_t>;
// Plays two parts below: it marks an argument as not given for val2size and val2pos, and it is the
// index get_idx returns on failure.
constexpr std::size_t none = static_cast<std::size_t>(-1);

// Element k holds k + 1, so a value tells where it started. The reshape mode stores dims without
// comparing them with n, which lets the tests build contradictory arrays such as 5x5 over six
// elements.
OProparray<int> iota(std::size_t n, Dims dims = {}) {
  OProparray<int> a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<int>(i + 1));
  if (!dims.empty()) a.set_size(dims, OProparrayBase::reshape);
  return a;
}

using test_support::error_of;

// Reading stops at the first none, so (2, 3, none, 9) gives {2, 3} and the 9 is lost. A single
// number n means a row: size {1, n}, position {0, n}. A lone 0 gives the empty shape {0, 0}, not
// {1, 0}.
TEST(OProparrayBase, StaticShapeFunctions) {
  EXPECT_EQ(OProparrayBase::val2size(5, none, none, none), (Dims{1, 5}));
  EXPECT_EQ(OProparrayBase::val2size(0, none, none, none), (Dims{0, 0}));
  EXPECT_EQ(OProparrayBase::val2size(none, 7, 7, 7), (Dims{0, 0}));
  EXPECT_EQ(OProparrayBase::val2size(2, 3, none, 9), (Dims{2, 3}));
  EXPECT_EQ(OProparrayBase::val2size(2, 3, 4, none), (Dims{2, 3, 4}));
  EXPECT_EQ(OProparrayBase::val2size(2, 3, 4, 5), (Dims{2, 3, 4, 5}));
  EXPECT_EQ(OProparrayBase::val2pos(4, none, none, none), (Dims{0, 4}));
  EXPECT_EQ(OProparrayBase::val2pos(0, none, none, none), (Dims{0, 0}));
  EXPECT_EQ(OProparrayBase::val2pos(none, none, none, none), (Dims{0, 0}));
  EXPECT_EQ(OProparrayBase::val2pos(1, 2, none, none), (Dims{1, 2}));
  EXPECT_EQ(OProparrayBase::size({}), 0u);
  EXPECT_EQ(OProparrayBase::size({2, 0, 3}), 0u);
  EXPECT_EQ(OProparrayBase::size({2, 3, 4}), 24u);
  const std::size_t d[] = {3, 4};
  EXPECT_EQ(OProparrayBase::ptr2size(2, d), (Dims{3, 4}));
  EXPECT_EQ(OProparrayBase::ptr2pos(0, d), Dims{});
}

TEST(OProparrayBase, ProductsThatDoNotFitAreInvalidSizes) {
  // With a 64-bit size_t, 2^32 * 2^32 is 2^64, which wraps to 0, so a plain product would pass for
  // an empty array.
  const std::size_t big = std::size_t{1} << 32;
  EXPECT_EQ(error_of([&] { OProparrayBase::size({big, big}); }),
            "Invalid size vector in property array.");
  // A zero dimension makes the true product 0, however large the others are, so this is no
  // overflow.
  EXPECT_EQ(OProparrayBase::size({big, big, 0}), 0u);
  // No mode accepts a wrapping shape: it would describe a handful of elements.
  for (auto mode : {OProparrayBase::reshape, OProparrayBase::reshape_checked,
                    OProparrayBase::resize_keep, OProparrayBase::resize_reset}) {
    auto a = iota(6, {2, 3});
    EXPECT_EQ(error_of([&] { a.set_size({big, big, 4}, mode); }),
              "Invalid size vector in property array.");
    // The size is refused before anything is written: elements and dimensions both survive the
    // exception.
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(a.get_size(false), (Dims{2, 3}));
  }
}

// Unchecked reading returns the stored dimensions as they are, and only missing ones become {1,
// n}. Checked reading compares the product with the six elements: {1, 4} becomes {1, 6}, {4}
// becomes {6} and {0, 0} becomes {1, 6}, whereas {5, 5} and {3, 1, 1} have no such repair and
// throw.
TEST(OProparrayBase, GetSizeRepairsOrRejects) {
  const struct {
    Dims stored;
    Dims unchecked;
    Dims checked;  // empty: throws
  } cases[] = {
      {{}, {1, 6}, {1, 6}},
      {{2, 3}, {2, 3}, {2, 3}},
      {{5, 5}, {5, 5}, {}},
      {{1, 4}, {1, 4}, {1, 6}},
      {{4}, {4}, {6}},
      {{0, 0}, {0, 0}, {1, 6}},
      {{2, 3, 1}, {2, 3, 1}, {2, 3, 1}},
      {{3, 1, 1}, {3, 1, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    const auto a = iota(6, c.stored);
    EXPECT_EQ(a.get_size(false), c.unchecked);
    if (c.checked.empty())
      EXPECT_EQ(error_of([&] { a.get_size(true); }), "Invalid size vector in property array.");
    else
      EXPECT_EQ(a.get_size(true), c.checked);
  }
  EXPECT_EQ(OProparray<int>().get_size(true), (Dims{0, 0}));
}

TEST(OProparrayBase, SetSizeModes) {
  auto a = iota(6);
  a.set_size({3, 2}, OProparrayBase::reshape_checked);
  EXPECT_EQ(a.get_size(false), (Dims{3, 2}));

  // 4 * 2 is 8 but there are 6 elements; the checked mode throws and the earlier 3x2 stays.
  EXPECT_EQ(error_of([&] { a.set_size({4, 2}, OProparrayBase::reshape_checked); }),
            "Invalid array shape: Size does not match number of elements.");
  EXPECT_EQ(a.get_size(false), (Dims{3, 2}));
  EXPECT_EQ(a.size(), 6u);

  // The unchecked mode accepts the same shape and leaves six elements under dimensions that call
  // for eight.
  a.set_size({4, 2}, OProparrayBase::reshape);
  EXPECT_EQ(a.get_size(false), (Dims{4, 2}));
  EXPECT_EQ(a.size(), 6u);

  // Only the resize modes change the element count. Keeping appends two zeros to the six values;
  // resetting also clears the old ones.
  auto keep = iota(6);
  keep.set_size({4, 2}, OProparrayBase::resize_keep);
  EXPECT_EQ(static_cast<const std::vector<int>&>(keep), (std::vector<int>{1, 2, 3, 4, 5, 6, 0, 0}));

  auto reset = iota(6);
  reset.set_size({4, 2}, OProparrayBase::resize_reset);
  EXPECT_EQ(static_cast<const std::vector<int>&>(reset), std::vector<int>(8, 0));

  auto cleared = iota(6, {2, 3});
  // Empty dimensions pass the check although their product is 0: they drop the stored shape and
  // keep all six elements.
  cleared.set_size({}, OProparrayBase::reshape_checked);
  EXPECT_TRUE(cleared.stored_dims().empty());
  EXPECT_EQ(cleared.size(), 6u);

  // The form with four numbers follows the same none rule as val2size, so 1, 1 means {1, 1}. The
  // array shrinks from two elements to one, which is reset to 0.
  auto four = iota(2);
  four.set_size(1, 1, none, none, OProparrayBase::resize_reset);
  EXPECT_EQ(four.get_size(false), (Dims{1, 1}));
  EXPECT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0], 0);
  four.userbits = 5;
  OProparray<int> copy = four;
  EXPECT_EQ(copy.userbits, 5u);
  EXPECT_EQ(copy.get_size(false), (Dims{1, 1}));
}

// The flat index is i0 + d0 * (i1 + d1 * i2): {1, 2} in 2x3 gives 1 + 2 * 2 = 5. With create, only
// the last dimension of a filled array grows, since a larger earlier one would move existing
// elements; {1, 4} makes it 2x5 and returns 9. An empty array takes its whole shape from the
// index, so {2, 3} gives 3x4 and 2 + 3 * 3 = 11. Extra trailing indices need create and must be 0.
TEST(OProparrayBase, GetIdx) {
  const struct {
    Dims start;         // dims of an iota array with their product of elements
    Dims index;
    bool create;
    std::size_t result;  // none: error
    std::string error;
    Dims after;  // dims afterwards
  } cases[] = {
      {{2, 3}, {1, 2}, false, 5, "", {2, 3}},
      {{2, 3}, {2, 0}, false, none, "Index 0 out of bounds. (2 >= 2)", {2, 3}},
      {{2, 3}, {1}, false, none, "Input rank '1' too low (< '2').", {2, 3}},
      {{2, 3}, {1}, true, none, "Input rank '1' too low (< '2').", {2, 3}},
      {{2, 3}, {1, 1, 0}, false, none, "Input rank '3' too high (> '2').", {2, 3}},
      {{2, 3}, {1, 1, 0}, true, 3, "", {2, 3}},
      {{2, 3}, {1, 1, 1}, true, none, "Index 2 out of bounds. (1 >= 1)", {2, 3}},
      {{2, 3}, {1, 4}, true, 9, "", {2, 5}},
      {{2, 3}, {2, 1}, true, none, "Index 0 out of bounds. (2 >= 2)", {2, 3}},
      {{0, 0}, {2, 3}, true, 11, "", {3, 4}},
      {{0, 0}, {0, 0}, false, none, "Index 0 out of bounds. (0 >= 0)", {0, 0}},
      {{0, 0}, {1, 0, 2}, true, 2 * 1 * 2 + 1, "", {2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.start) + " " + ::testing::PrintToString(c.index));
    auto a = iota(OProparrayBase::size(c.start), c.start);
    std::string error;
    EXPECT_EQ(a.get_idx(c.index, c.create, &error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(a.get_size(false), c.after);
    EXPECT_EQ(a.size(), OProparrayBase::size(c.after));
    // The failed call changed nothing, so repeating it on the same array must give the same error.
    if (c.result == none) {
      // Thrown with a null pointer, silent with quiet().
      EXPECT_EQ(error_of([&] { a.get_idx(c.index, c.create, nullptr); }), c.error);
      EXPECT_EQ(a.get_idx(c.index, c.create, OProparrayBase::quiet()), none);
    }
  }
}

TEST(OProparrayBase, GrowingKeepsEveryElementAtItsIndex) {
  auto a = iota(6, {2, 3});
  std::string error;
  EXPECT_EQ(a.get_idx({1, 4}, true, &error), 9u);
  EXPECT_EQ(a.size(), 10u);
  // The stride of the first dimension stays 2 when the second grows from 3 to 5. Element (1, 2),
  // for example, holds 6 at flat index 5 before and after.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(a[a.get_idx({i, j}, nullptr)], static_cast<int>(1 + i + 2 * j));
  EXPECT_EQ(a[9], 0);
}

TEST(OProparrayBase, GrowthWhoseProductWrapsIsRejected) {
  // (2^31)^3 does not fit 64 bits: reported as an invalid size, nothing allocated.
  OProparray<OProp> a;
  // Each dimension becomes index + 1 = 2^31, and the product 2^93 wraps to 0 in 64 bits.
  const std::size_t i = (std::size_t{1} << 31) - 1;
  std::string error;
  EXPECT_EQ(a.get_idx({i, i, i}, true, &error), none);
  EXPECT_EQ(error, "Invalid size vector in property array.");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.get_size(false), (Dims{0, 0}));
  // Here the bounds check refuses, not the product: b is filled, and a third index beyond its two
  // dimensions counts as a dimension of 1 that cannot grow.
  const std::size_t big = std::size_t{1} << 40;
  auto b = iota(6, {2, 3});
  EXPECT_EQ(b.get_idx({1, 1, big}, true, &error), none);
  EXPECT_EQ(error, "Index 2 out of bounds. (1099511627776 >= 1)");
  // Growing the last dimension past what fits is refused the same way.
  EXPECT_EQ(b.get_idx({1, std::numeric_limits<std::size_t>::max() / 2}, true, &error), none);
  // The last dimension would be 2^63, and 2 * 2^63 wraps to 0.
  EXPECT_EQ(error, "Invalid size vector in property array.");
  EXPECT_EQ(b.size(), 6u);
  // The largest index would need a dimension one past what size_t holds; it must not
  // wrap to a dimension of 0 that empties the array.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(b.get_idx({1, max}, true, &error), none);
  EXPECT_EQ(error, "Invalid size vector in property array.");
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b.get_size(false), (Dims{2, 3}));
  EXPECT_EQ(a.get_idx({max, 0}, true, &error), none);
  EXPECT_EQ(error, "Invalid size vector in property array.");
  EXPECT_EQ(a.get_size(false), (Dims{0, 0}));
}

// The inverse of get_idx: take the remainder by each dimension but the last, then carry the
// quotient on. For 23 in 2x3x4 that is 23 % 2 = 1, 11 % 3 = 2, and 3 is left.
TEST(OProparrayBase, GetPos) {
  const auto a = iota(6, {2, 3});
  EXPECT_EQ(a.get_pos(5, nullptr), (Dims{1, 2}));
  EXPECT_EQ(a.get_pos(7, nullptr), (Dims{1, 3}));  // beyond the last dimension, unchecked
  EXPECT_EQ(iota(6, {6}).get_pos(4, nullptr), Dims{4});
  EXPECT_EQ(iota(24, {2, 3, 4}).get_pos(23, nullptr), (Dims{1, 2, 3}));
  // Without stored dimensions the array is the row (1, n).
  EXPECT_EQ(iota(6).get_pos(4, nullptr), (Dims{0, 4}));
  EXPECT_EQ(iota(6).get_pos(0, nullptr), (Dims{0, 0}));
  // A zero dimension before the last.
  auto z = iota(0, {});
  z.set_size({0, 3}, OProparrayBase::reshape);
  std::string error;
  // With an error pointer the message is stored and a position still comes back, so a caller must
  // look at the text; with null the same message is thrown.
  EXPECT_EQ(z.get_pos(2, &error), (Dims{1, 2}));
  EXPECT_EQ(error, "Invalid size entry in OProparrayBase.");
  EXPECT_EQ(error_of([&] { z.get_pos(2, nullptr); }), "Invalid size entry in OProparrayBase.");
}

// The second argument of resize chooses whether old elements are reset as well. Added elements are
// default values either way: an empty string, false, or a cell without content. The casts to
// std::vector compare elements alone.
TEST(OProparray, ResizeKeepsOrResets) {
  OProparray<OPropstring> s{L"a", L"b"};
  s.resize(3, false);
  EXPECT_EQ(static_cast<const std::vector<OPropstring>&>(s),
            (std::vector<OPropstring>{L"a", L"b", L""}));
  s.resize(1, true);
  EXPECT_EQ(static_cast<const std::vector<OPropstring>&>(s), std::vector<OPropstring>{L""});

  OProparray<bool> bits{true, true};
  bits.resize(3, false);
  EXPECT_EQ(static_cast<const std::vector<bool>&>(bits), (std::vector<bool>{true, true, false}));
  bits.resize(2, true);
  EXPECT_EQ(static_cast<const std::vector<bool>&>(bits), (std::vector<bool>{false, false}));

  OProparray<OProp> cells;
  cells.push_back(OProp(1));
  cells.resize(2, false);
  EXPECT_EQ(cells[0].get<int>(), 1);
  EXPECT_FALSE(cells[1].has_content());
}

}  // namespace

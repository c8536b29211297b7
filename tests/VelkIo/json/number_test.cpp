/*
 * Pins down how a JSON number picks one of three kinds (0 double, 1 signed 64-bit, 2 unsigned
 * 64-bit) and keeps to the rules of that kind when compared, tested for truth, made absolute or
 * calculated with. The comparison and arithmetic tests run tables of cases through the operators.
 * Results whose kind matters go through one helper that looks at kind and bits, because the
 * number's own equality treats 5 signed and 5 unsigned as the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "VelkIo/json/number.hpp"
#include "support/special_values.hpp"

namespace {

using JSON::Number;
using ll = long long;
using ull = unsigned long long;
constexpr ll ll_max = std::numeric_limits<ll>::max();
constexpr ll ll_min = std::numeric_limits<ll>::min();
constexpr ull ull_max = std::numeric_limits<ull>::max();
using test_support::nan;
using test_support::inf;

// Same kind and the same bits of value (NaN matches NaN, -0.0 only -0.0).
::testing::AssertionResult Identical(const Number& a, const Number& b) {
  // The kinds must agree before any get below, since std::get on an alternative that is not held
  // throws.
  bool same = a.index() == b.index();
  if (same) {
    switch (a.index()) {
      case 0: {
        const double x = std::get<0>(a), y = std::get<0>(b);
        // Plain == is wrong at two points: NaN never equals itself, and -0.0 equals 0.0. The isnan
        // pair accepts the first, the signbit test separates the second.
        same = (std::isnan(x) && std::isnan(y)) ||
               (x == y && std::signbit(x) == std::signbit(y));
        break;
      }
      case 1: same = std::get<1>(a) == std::get<1>(b); break;
      default: same = std::get<2>(a) == std::get<2>(b); break;
    }
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "kind " << a.index() << " vs " << b.index();
}

// Floating types become kind 0, signed integers kind 1 and unsigned ones kind 2, whatever their
// width. An enum follows its underlying type, and a default-constructed number is the double 0.0.
TEST(Number, KindFollowsTheNativeType) {
  EXPECT_EQ(Number(1.5f).index(), 0u);
  EXPECT_EQ(Number(2.0).index(), 0u);
  EXPECT_EQ(Number(static_cast<signed char>(-1)).index(), 1u);
  EXPECT_EQ(Number(-3).index(), 1u);
  EXPECT_EQ(Number(3L).index(), 1u);
  EXPECT_EQ(Number(3u).index(), 2u);
  EXPECT_EQ(Number(static_cast<unsigned char>(200)).index(), 2u);
  enum class Signed : int { a = -4 };
  // 4000000000 is above the 32-bit signed maximum of 2147483647, so a conversion through int would
  // show up as a changed value.
  enum Unsigned : unsigned { b = 4000000000u };
  EXPECT_TRUE(Identical(Number(Signed::a), Number(-4LL)));
  EXPECT_TRUE(Identical(Number(b), Number(4000000000ULL)));
  EXPECT_TRUE(Identical(Number(), Number(0.0)));
}

// Signed and unsigned compare by mathematical value: -1 is less than 0u, although the built-in
// operators would turn -1 into the largest unsigned value first. Against a double, the integer is
// converted: 2^53 + 1 has no double of its own and rounds to 2^53, hence equivalent. NaN is
// unordered against every kind listed.
TEST(Number, ComparisonAcrossKinds) {
  struct Case {
    Number a, b;
    std::partial_ordering expected;
  } cases[] = {
      {Number(-1LL), Number(0ULL), std::partial_ordering::less},
      {Number(0ULL), Number(-1LL), std::partial_ordering::greater},
      {Number(ull_max), Number(ll_max), std::partial_ordering::greater},
      {Number(ll_max), Number(ull_max), std::partial_ordering::less},
      {Number(ull(ll_max) + 1), Number(ll_max), std::partial_ordering::greater},
      {Number(5LL), Number(5ULL), std::partial_ordering::equivalent},
      {Number((1LL << 53) + 1), Number(9007199254740992.0), std::partial_ordering::equivalent},
      {Number(0LL), Number(-0.0), std::partial_ordering::equivalent},
      {Number(1LL), Number(1.0), std::partial_ordering::equivalent},
      {Number(1.5), Number(2ULL), std::partial_ordering::less},
      {Number(-inf), Number(ll_min), std::partial_ordering::less},
      {Number(nan), Number(nan), std::partial_ordering::unordered},
      {Number(nan), Number(1LL), std::partial_ordering::unordered},
      {Number(2ULL), Number(nan), std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.as_double() << " vs " << c.b.as_double());
    EXPECT_EQ(c.a <=> c.b, c.expected);
    // Equality has to agree with the ordering, so an unordered pair such as NaN and NaN must also
    // be unequal.
    EXPECT_EQ(c.a == c.b, c.expected == std::partial_ordering::equivalent);
  }
}

// Only zero is false, in each kind and for -0.0 too; NaN counts as true.
TEST(Number, TruthAndAbsoluteValue) {
  EXPECT_FALSE(static_cast<bool>(Number(-0.0)));
  EXPECT_FALSE(static_cast<bool>(Number(0LL)));
  EXPECT_FALSE(static_cast<bool>(Number(0ULL)));
  EXPECT_TRUE(static_cast<bool>(Number(nan)));
  EXPECT_TRUE(static_cast<bool>(Number(-2LL)));

  // copysign forces the sign bit on, whatever sign the shared NaN constant carries, so that
  // absolute() has something to clear.
  const double negative_nan = std::copysign(nan, -1.0);
  const Number abs_nan = Number(negative_nan).absolute();
  EXPECT_TRUE(std::isnan(std::get<0>(abs_nan)));
  EXPECT_FALSE(std::signbit(std::get<0>(abs_nan)));
  EXPECT_TRUE(Identical(Number(-0.0).absolute(), Number(0.0)));
  // 2^63 does not fit a signed 64-bit integer, so the smallest value has no positive counterpart
  // and comes back unchanged, still negative.
  EXPECT_TRUE(Identical(Number(ll_min).absolute(), Number(ll_min)));
  EXPECT_TRUE(Identical(Number(-5LL).absolute(), Number(5LL)));
  EXPECT_TRUE(Identical(Number(ull_max).absolute(), Number(ull_max)));
}

// A double on either side gives a double; otherwise an unsigned operand on either side gives an
// unsigned result, and two signed ones stay signed. Integers wrap modulo 2^64: 5u - 7 is 2^64 - 2,
// which is ull_max - 1. Integer division truncates toward zero, so -7 / 2 is -3, while a double
// divided by an integer zero gives an infinity.
TEST(Number, ArithmeticKindsAndWrapAround) {
  enum Op { add, sub, mul, div };
  struct Case {
    Number a;
    Op op;
    Number b;
    Number expected;
  } cases[] = {
      {Number(ll_max), add, Number(1LL), Number(ll_min)},
      {Number(ll_min), sub, Number(1LL), Number(ll_max)},
      {Number(ll_max), mul, Number(2LL), Number(-2LL)},
      {Number(-1LL), add, Number(0ULL), Number(ull_max)},
      {Number(5ULL), sub, Number(7LL), Number(ull_max - 1)},
      {Number(5LL), sub, Number(7LL), Number(-2LL)},
      {Number(7LL), div, Number(-2LL), Number(-3LL)},
      {Number(-7LL), div, Number(2LL), Number(-3LL)},
      {Number(7ULL), div, Number(2LL), Number(3ULL)},
      {Number(3LL), mul, Number(0.5), Number(1.5)},
      {Number(1.0), div, Number(0LL), Number(inf)},
      {Number(-1.0), div, Number(0ULL), Number(-inf)},
      {Number(ull_max), add, Number(1ULL), Number(0ULL)},
      // Integer division by zero gives 0; -2^63 / -1 wraps to -2^63. Neither traps.
      {Number(7LL), div, Number(0LL), Number(0LL)},
      {Number(0LL), div, Number(0LL), Number(0LL)},
      {Number(7ULL), div, Number(0LL), Number(0ULL)},
      {Number(-7LL), div, Number(0ULL), Number(0ULL)},
      {Number(ll_min), div, Number(-1LL), Number(ll_min)},
      {Number(ll_min), mul, Number(-1LL), Number(ll_min)},
      {Number(ll_max), div, Number(-1LL), Number(-ll_max)},
  };
  for (const auto& c : cases) {
    // The operator prints as its enum value: 0 add, 1 sub, 2 mul, 3 div.
    SCOPED_TRACE(testing::Message() << c.a.as_double() << " op" << c.op << " " << c.b.as_double());
    Number result;
    switch (c.op) {
      case add: result = c.a + c.b; break;
      case sub: result = c.a - c.b; break;
      case mul: result = c.a * c.b; break;
      case div: result = c.a / c.b; break;
    }
    EXPECT_TRUE(Identical(result, c.expected));
    // The compound forms run on a copy because the case is const. They may have to change the kind
    // of their left side: -1 signed += 0 unsigned must end as the unsigned maximum.
    Number in_place = c.a;
    switch (c.op) {
      case add: in_place += c.b; break;
      case sub: in_place -= c.b; break;
      case mul: in_place *= c.b; break;
      case div: in_place /= c.b; break;
    }
    EXPECT_TRUE(Identical(in_place, c.expected));
  }
}

}  // namespace

// Points and boxes with tolerant comparisons.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "ome_test_util.hpp"
#include "VelkIo/ome/geometry.hpp"

namespace {

using P = QB::XYZ<double>;
using Box = QB::Box;
using Boxes = std::vector<Box>;

using ome_test::nan;

Box box(P lower, P upper) { return Box{lower, upper}; }
const Box unit = box({0, 0, 0}, {1, 1, 1});

bool less_equal(const P& a, const P& b, double tolerance) {
  return QB::is_less_equal_or_undefined<P, double>(a, b, tolerance);
}
Boxes intersect(const Box& a, const Box& b, double tolerance) {
  return QB::intersect<Box, double>(a, b, tolerance);
}
Boxes complement(const Box& a, const Box& b, double tolerance) {
  return QB::complement<Box, double>(a, b, tolerance);
}
Boxes unite(const Box& a, const Box& b, double tolerance) {
  return QB::unite<Box, double>(a, b, tolerance);
}

// Boxes compare with NaN bounds equal to NaN bounds.
bool same(const Boxes& a, const Boxes& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!QB::is_equal_or_undefined<P, double>(a[i].lower, b[i].lower, 0) ||
        !QB::is_equal_or_undefined<P, double>(a[i].upper, b[i].upper, 0))
      return false;
  return true;
}

TEST(Geometry, TolerantComparisons) {
  struct Case {
    double a, b, tolerance;
    bool equal, equal_or_undefined;
  } cases[] = {
      {1.0, 1.0 + 4 * DBL_EPSILON, 0, true, true},
      {1.0, 1.0 + 8 * DBL_EPSILON, 0, false, false},
      {0.0, 1e-320, 0, true, true},  // never less than DBL_MIN
      {1.0, 1.1, 0.2, true, true},
      {1.0, 1.1, -1, false, false},
      {1.0, 1.1, nan, false, false},
      {INFINITY, INFINITY, 0, true, true},
      {nan, nan, 0, false, true},
      {nan, 1.0, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QB::is_equal<double>(c.a, c.b, c.tolerance), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(QB::is_equal_or_undefined<double>(c.a, c.b, c.tolerance), c.equal_or_undefined)
        << c.a << " " << c.b;
  }
  EXPECT_TRUE(less_equal({1, 2, nan}, {1, 3, nan}, 0));
  EXPECT_FALSE(less_equal({1, 2, nan}, {1, 3, 5}, 0));
  EXPECT_TRUE(less_equal({1 + 2 * DBL_EPSILON, 0, 0}, {1, 0, 0}, 0));
  QB::XYZ<bool> agree;
  QB::Tuple_Interface<QB::XYZ, bool>::apply<QB::Functor<&QB::is_equal_or_undefined<double>>{}>(
      agree, P{1, nan, 2}, P{1, nan, 3}, 0.0);
  EXPECT_EQ(agree, (QB::XYZ<bool>{true, true, false}));
}

TEST(Geometry, Intersections) {
  const auto touching = intersect(unit, box({1, 0, 0}, {2, 1, 1}), 0);
  EXPECT_TRUE(same(touching, {box({1, 0, 0}, {1, 1, 1})}));
  const Box apart = box({1.5, 0, 0}, {2, 1, 1});
  EXPECT_TRUE(intersect(unit, apart, 0).empty());
  // Within the tolerance: a box whose lower x exceeds its upper x.
  EXPECT_TRUE(same(intersect(unit, apart, 0.6), {box({1.5, 0, 0}, {1, 1, 1})}));
}

TEST(Geometry, Complements) {
  EXPECT_TRUE(complement(unit, box({0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}), 0).empty());
  EXPECT_TRUE(same(complement(unit, box({0, 0, 0}, {2, 1, 1}), 0),
                   {box({1, 0, 0}, {2, 1, 1})}));
  // Disjoint: b in two pieces, above x, then above y.
  EXPECT_TRUE(same(complement(unit, box({2, 0.5, 0}, {3, 1.5, 1}), 0),
                   {box({2, 0.5, 0}, {3, 1, 1}), box({2, 1, 0}, {3, 1.5, 1})}));
  // A face of a: no piece of thickness.
  const Box face = box({1, 0, 0}, {1, 1, 1});
  EXPECT_TRUE(complement(unit, face, 0).empty());
  EXPECT_TRUE(same(unite(unit, face, 0), {unit}));
  EXPECT_TRUE(same(intersect(unit, face, 0), {face}));
  // Undefined along z: no z slabs, the pieces stay undefined there.
  const Box flat = box({0, 0, nan}, {1, 1, nan});
  EXPECT_TRUE(same(complement(flat, box({0, 0, nan}, {2, 1, nan}), 0),
                   {box({1, 0, nan}, {2, 1, nan})}));
  // One NaN bound makes the box empty.
  EXPECT_TRUE(complement(box({0, 0, 0}, {1, 1, nan}), unit, 0).empty());
}

TEST(Geometry, Unions) {
  EXPECT_TRUE(same(unite(unit, unit, 0), {unit}));
  EXPECT_TRUE(same(unite(unit, box({1, 0, 0}, {2, 1, 1}), 0),
                   {box({0, 0, 0}, {2, 1, 1})}));
  const Box far = box({3, 3, 3}, {4, 4, 4});
  EXPECT_TRUE(same(unite(unit, far, 0), {unit, far}));
  // Only z agrees: the first box's parts outside the second, then the second.
  const Box a = box({0, 0, 0}, {2, 2, 1});
  const Box b = box({1, 1, 0}, {3, 3, 1});
  EXPECT_TRUE(same(unite(a, b, 0),
                   {box({0, 1, 0}, {1, 2, 1}), box({0, 0, 0}, {2, 1, 1}), b}));
}

}  // namespace

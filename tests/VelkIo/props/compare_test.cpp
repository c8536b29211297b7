/*
 * Checks equality of property values in its two forms: operator==, which is exact, and is_equal
 * with CompareTraits, which can allow rounding differences and can ask a caller's shortcut before
 * comparing. Two helpers build structures and arrays; a table then runs each pair of values
 * through both forms. The later tests cover what a table row shows badly: matching thousands of
 * members by name, the calls made to the shortcut, and arrays whose dimensions contradict their
 * elements.
 */
#include "VelkIo/props/compare.hpp"
#include "support/special_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <utility>

namespace {

using Velk::props::CompareTraits;
using Velk::props::is_equal;

using test_support::nan;
using test_support::inf;

// Members are appended as given, so repeated names and their order survive into the value; the
// rows on repeated names depend on that.
OProp structure(std::initializer_list<std::pair<const char*, OProp>> members) {
  OPropstruct s;
  for (const auto& [name, value] : members) s.emplace_back(name, value);
  return OProp(std::move(s));
}

// Empty dims leave the array without a stored shape. Others must match the number of values, or
// reshape_checked throws, so a mistyped row cannot slip through as a broken array.
template <class T>
OProp array(std::vector<T> values, std::vector<std::size_t> dims) {
  OProparray<T> a;
  for (const auto& v : values) a.push_back(v);
  a.set_size(dims, OProparrayBase::reshape_checked);
  return OProp(std::move(a));
}

TEST(Compare, Table) {
  // Each of these is a value that holds another value, which is a level more than a plain
  // OProp(1).
  OProp cell_a, cell_b, cell_c;
  cell_a.set<OProp>() = OProp(1);
  cell_b.set<OProp>() = OProp(1);
  cell_c.set<OProp>() = OProp(2);
  // Type and shape count as well as the numbers: int32 1 differs from double 1, and 2x2 differs
  // from 1x4 with the same four elements. An array without dimensions, however, equals the 1xn
  // one. NaN equals NaN here, unlike with the built-in operator.
  const struct {
    const char* what;
    OProp a, b;
    // The tolerance is relative and follows the type. For double, 1 + 2^-52 is the next number
    // after 1 and is accepted, while 1 + 2^-49, eight steps away, is not; for float one step is
    // 2^-23 and passes too. 0 against 1e-300 fails, so there is no absolute slack near zero.
    bool exact, tolerant;
  } cases[] = {
      {"two empty", OProp(), OProp(), true, true},
      {"empty vs empty value", OProp(), OProp(velk_EMPTY()), true, true},
      {"empty value vs empty", OProp(velk_EMPTY()), OProp(), true, true},
      {"empty vs number", OProp(), OProp(0), false, false},
      {"number vs empty", OProp(0), OProp(), false, false},
      {"NaN vs NaN", OProp(nan), OProp(nan), true, true},
      {"NaN vs number", OProp(nan), OProp(1.0), false, false},
      {"Inf vs Inf", OProp(inf), OProp(inf), true, true},
      {"Inf vs -Inf", OProp(inf), OProp(-inf), false, false},
      {"Inf vs max", OProp(inf), OProp(std::numeric_limits<double>::max()), false, false},
      {"1 vs 1+2^-52", OProp(1.0), OProp(1.0 + std::ldexp(1.0, -52)), false, true},
      {"1 vs 1+2^-49", OProp(1.0), OProp(1.0 + std::ldexp(1.0, -49)), false, false},
      {"0 vs 1e-300", OProp(0.0), OProp(1e-300), false, false},
      {"float 1 vs 1+2^-23", OProp(1.f), OProp(1.f + std::ldexp(1.f, -23)), false, true},
      {"int32 1 vs double 1", OProp(1), OProp(1.0), false, false},
      {"int8 vs uint8", OProp(static_cast<signed char>(1)), OProp(static_cast<unsigned char>(1)),
       false, false},
      {"logical", OProp(true), OProp(true), true, true},
      {"complex parts", OProp(std::complex<double>(1, 2)), OProp(std::complex<double>(1, 3)),
       false, false},
      {"complex tolerant", OProp(std::complex<double>(1, 2)),
       OProp(std::complex<double>(1, 2 + std::ldexp(1.0, -51))), false, true},
      {"strings", OProp(OPropstring(L"ab")), OProp(OPropstring(L"ab")), true, true},
      {"string prefix", OProp(OPropstring(L"ab")), OProp(OPropstring(L"abc")), false, false},
      {"struct order ignored", structure({{"a", OProp(1)}, {"b", OProp(2)}}),
       structure({{"b", OProp(2)}, {"a", OProp(1)}}), true, true},
      {"struct extra member", structure({{"a", OProp(1)}}),
       structure({{"a", OProp(1)}, {"b", OProp(2)}}), false, false},
      {"struct odd names", structure({{"x y", OProp(1)}}), structure({{"x y", OProp(1)}}), true,
       true},
      {"struct renamed", structure({{"a", OProp(1)}}), structure({{"b", OProp(1)}}), false,
       false},
      {"empty structs", OProp(OPropstruct()), OProp(OPropstruct()), true, true},
      // Members of one name are matched one to one, in their order.
      {"repeated name, other value", structure({{"k", OProp(1)}, {"k", OProp(1)}}),
       structure({{"k", OProp(1)}, {"k", OProp(2)}}), false, false},
      {"repeated name, other order", structure({{"k", OProp(1)}, {"k", OProp(2)}}),
       structure({{"k", OProp(2)}, {"k", OProp(1)}}), false, false},
      {"repeated name among others", structure({{"k", OProp(1)}, {"x", OProp(0)}, {"k", OProp(2)}}),
       structure({{"x", OProp(0)}, {"k", OProp(1)}, {"k", OProp(2)}}), true, true},
      {"repeated name vs two names", structure({{"k", OProp(1)}, {"k", OProp(1)}}),
       structure({{"k", OProp(1)}, {"j", OProp(1)}}), false, false},
      {"cells", cell_a, cell_b, true, true},
      {"cells differ", cell_a, cell_c, false, false},
      {"uint8 vs int8 arrays", array<unsigned char>({1, 2}, {1, 2}),
       array<signed char>({1, 2}, {1, 2}), false, false},
      {"2x2 vs 1x4", array<double>({1, 2, 3, 4}, {2, 2}), array<double>({1, 2, 3, 4}, {1, 4}),
       false, false},
      {"1x3 vs 3x1", array<int>({1, 2, 3}, {1, 3}), array<int>({1, 2, 3}, {3, 1}), false,
       false},
      {"no dims vs 1xn", array<int>({1, 2, 3}, {}), array<int>({1, 2, 3}, {1, 3}), true, true},
      {"element differs", array<int>({1, 2, 3}, {}), array<int>({1, 2, 4}, {}), false, false},
      {"NaN arrays", array<double>({nan, 1}, {}), array<double>({nan, 1}, {}), true, true},
      {"bool arrays", array<bool>({true, false}, {}), array<bool>({true, false}, {}), true,
       true},
      {"bool arrays differ", array<bool>({true, false}, {}), array<bool>({true, true}, {}),
       false, false},
      {"string arrays", array<OPropstring>({L"a", L"b"}, {}),
       array<OPropstring>({L"a", L"b"}, {}), true, true},
      {"cell arrays", array<OProp>({OProp(1), OProp()}, {}),
       array<OProp>({OProp(1), OProp(velk_EMPTY())}, {}), true, true},
      {"struct arrays", array<OPropstruct>({OPropstruct{{"a", OProp(1.0)}}}, {}),
       array<OPropstruct>({OPropstruct{{"a", OProp(1.0 + std::ldexp(1.0, -52))}}}, {}), false,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.exact) << c.what;
    // The first trait turns the tolerance on; the empty second one means no shortcut, so the
    // values themselves decide.
    EXPECT_EQ(is_equal(c.a, c.b, CompareTraits{true, {}}), c.tolerant) << c.what;
  }
}

TEST(Compare, LargeStructuresMatchMembersByName) {
  // Beyond a handful of members the matching goes through a hash index.
  constexpr int n = 20000;
  OPropstruct forward, backward;
  // The names run from m0 to m9999 and then repeat, so members i and i + 10000 share a name but
  // hold different values.
  for (int i = 0; i < n; ++i) {
    const std::string name = "m" + std::to_string(i % (n / 2));  // every name twice
    forward.emplace_back(name, OProp(i));
  }
  // Index i = 19999 picks member 9999 and i = 10000 picks member 0; then i = 9999 picks 19999 and
  // i = 0 picks 10000. Names thus run backwards in each half, while the first m0 still holds 0 and
  // the second 10000.
  for (int i = n; i-- > 0;) {
    // Reversed, but each pair of one name keeps its order.
    const int j = i < n / 2 ? i + n / 2 : i - n / 2;
    backward.emplace_back(forward[static_cast<std::size_t>(j)]);
  }
  const OProp a(forward), b(backward);
  EXPECT_TRUE(a == b);
  OPropstruct changed = backward;
  // Position 7 of the reversed list is the first m9992; one wrong value among 20000 members must
  // be found.
  changed[7].second = OProp(-1);
  EXPECT_FALSE(a == OProp(changed));
  OPropstruct swapped = forward;
  // The names and the set of values stay the same, and only the order within the pair changes.
  // That is enough for inequality, because the first m0 is matched with the first m0.
  std::swap(swapped[0].second, swapped[n / 2].second);  // the two members named m0
  EXPECT_FALSE(a == OProp(swapped));
  OPropstruct renamed = forward;
  // The member count is unchanged, so only the search by name can notice that this one has no
  // partner.
  renamed[3].first = "other";
  EXPECT_FALSE(a == OProp(renamed));
}

// The two arrays are built separately with the same type, shape and elements, and userbits is then
// set in b alone. b.own() comes first so that the write goes to content that b does not share.
TEST(Compare, UserBitsAreIgnored) {
  OProp a = array<int>({1, 2}, {1, 2});
  OProp b = array<int>({1, 2}, {1, 2});
  b.own();
  b.get_arr(true)->userbits = 3;
  EXPECT_TRUE(a == b);
}

TEST(Compare, ShortcutDecidesFirst) {
  const OProp a = structure({{"x", OProp(1)}, {"y", OProp(OPropstring(L"a"))}});
  const OProp b = structure({{"x", OProp(2)}, {"y", OProp(OPropstring(L"a"))}});
  EXPECT_FALSE(a == b);
  // A shortcut that returns true settles the pair as equal without a look at the values, even for
  // a number against a string.
  EXPECT_TRUE(is_equal(OProp(1), OProp(OPropstring(L"z")),
                       CompareTraits{false, [](const OProp&, const OProp&) { return true; }}));
  // Returning false does not mean unequal; it hands the pair to the ordinary comparison, which
  // finds x to be 1 against 2.
  EXPECT_FALSE(is_equal(a, b, CompareTraits{false, [](const OProp&, const OProp&) { return false; }}));
  // Ignore int32 members: the shortcut sees the pairs below the top as well.
  int calls = 0;
  CompareTraits ignore_ints{false, [&](const OProp& x, const OProp&) {
                              ++calls;
                              return x.get_id() == 32;
                            }};
  // The shortcut declines the two structures, accepts x despite 1 against 2, and declines y, whose
  // strings are then compared and found equal.
  EXPECT_TRUE(is_equal(a, b, ignore_ints));
  EXPECT_EQ(calls, 3);  // the structures, then x, then y
}

// Dimensions of 2x2 over three elements can be stored only with the unchecked mode. Comparing such
// an array throws instead of answering, even against itself, so identity is no way past the shape
// check.
TEST(Compare, BrokenShapesPropagate) {
  OProp a = array<int>({1, 2, 3}, {});
  a.own();
  a.get_arr(true)->set_size({2, 2}, OProparrayBase::reshape);
  EXPECT_THROW((void)(a == a), std::runtime_error);
}

}  // namespace

/*
 * Checks the run-time unit system from its fractions up to its text forms. A RuntimeValue holds a
 * factor in base units, one Fraction exponent per base dimension and a validity flag. Text goes
 * through BaseUnit::parse, which uses the unit table and the prefixes, and format turns a value
 * back into text. Failures such as unreadable text, mismatched units or exponent overflow show up
 * as an invalid value instead of an exception. Most tests are tables whose rows pin exact results,
 * including odd ones that stored data may depend on.
 */
#include "VelkIo/core/units.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Velk::units::BaseUnit;
using Velk::units::RuntimeValue;
using Fraction = Velk::units::detail::Fraction;
namespace u = Velk::units;

// Takes only the exponents of the unit and drops its factor, so the given factor counts in base
// units: with_factor(u::barn, 1e300) is 1e300 m^2, not 1e300 barn.
RuntimeValue with_factor(const RuntimeValue& unit, double factor) {
  RuntimeValue out;
  out.set_value(unit.exponents(), factor);
  return out;
}

// The left operand is taken by value because *= changes it in place; the caller's unit stays as it
// was.
RuntimeValue product(RuntimeValue a, const RuntimeValue& b) {
  a *= b;
  return a;
}

RuntimeValue quotient(RuntimeValue a, const RuntimeValue& b) {
  a /= b;
  return a;
}

// Exponents that are not listed become 0/1, so exps({}) is the dimensionless set. The list must
// not be longer than the array, as the index is not checked.
RuntimeValue::Exponents exps(std::initializer_list<Fraction> list) {
  RuntimeValue::Exponents out;
  out.fill(Fraction(0));
  std::size_t i = 0;
  for (const auto& f : list) out[i++] = f;
  return out;
}

// ---- fractions ---------------------------------------------------------------------

TEST(UnitFraction, ReduceKeepsTheSignWhereEuclidLeavesIt) {
  // The signs follow from Euclid's algorithm with C++'s truncating remainder. For -1/2 the
  // remainders run -1, 0 and leave the divisor -1, giving 1/-2; for -3/4 they run -3, 1, 0 and
  // leave 1, so -3/4 stays. Equality compares the two fields, so these signs matter. A zero
  // numerator gives 0/1, even over a zero denominator.
  struct Case {
    Fraction in, out;
  } cases[] = {
      {{-1, 2}, {1, -2}},  {{-6, 4}, {3, -2}},  {{-1, 4}, {1, -4}},   {{-3, 4}, {-3, 4}},
      {{-2, 1}, {-2, 1}},  {{4, 6}, {2, 3}},    {{0, 5}, {0, 1}},     {{0, 0}, {0, 1}},
      {{3, 0}, {1, 0}},    {{-3, 0}, {1, 0}},   {{2, -4}, {1, -2}},   {{-2, -4}, {1, 2}},
      {{INT_MIN, 1}, {INT_MIN, 1}},             {{INT_MIN, INT_MIN}, {1, 1}},
      {{INT_MIN, 2}, {INT_MIN / 2, 1}},
  };
  for (const auto& c : cases) {
    Fraction f = c.in;
    EXPECT_TRUE(f.reduce()) << c.in.numerator << "/" << c.in.denominator;
    EXPECT_EQ(f, c.out) << c.in.numerator << "/" << c.in.denominator << " -> " << f.numerator
                        << "/" << f.denominator;
  }
}

TEST(UnitFraction, ReduceOfUnrepresentableValueFailsWithoutTrapping) {
  // INT_MIN / -1 would be 2^31, one more than an int holds. INT_MAX / INT_MIN has the divisor -1,
  // which would turn the denominator into 2^31 as well. A failed reduce must leave the fraction as
  // it was.
  for (Fraction f : {Fraction(INT_MIN, -1), Fraction(INT_MAX, INT_MIN)}) {
    const Fraction before = f;
    EXPECT_FALSE(f.reduce()) << f.numerator << "/" << f.denominator;
    EXPECT_EQ(f, before);
  }
}

TEST(UnitFraction, ParseTable) {
  // The whole text has to be used up and each number has to fit 32 bits, so -2147483648 is read
  // and 2147483648 is not. A missing number counts as 0, which makes "1/" the fraction 1/0.
  // Parentheses belong to the form with a slash: "(1/2)" is read, "(2)" is not, and a closing one
  // without an opening one is accepted.
  struct Case {
    const char* text;
    bool ok;
    Fraction value;  // checked only when ok
  } cases[] = {
      {"2", true, {2, 1}},
      {"-3", true, {-3, 1}},
      {"1/2", true, {1, 2}},
      {"(1/2)", true, {1, 2}},
      {"(-1/3)", true, {-1, 3}},
      {"2/4", true, {2, 4}},  // not reduced
      {"", true, {0, 1}},
      {"-", true, {0, 1}},
      {"1/", true, {1, 0}},
      {"1/2)", true, {1, 2}},
      {"-2147483648", true, {INT_MIN, 1}},
      {"2147483647/2147483647", true, {INT_MAX, INT_MAX}},
      {"(2)", false, {}},
      {"0.5", false, {}},
      {"(1/2", false, {}},
      {"1/2x", false, {}},
      {"1/2)x", false, {}},
      {"+2", false, {}},
      {"2147483648", false, {}},
      {"-2147483649", false, {}},
      {"1/2147483648", false, {}},
      {"99999999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    Fraction f;
    EXPECT_EQ(f.parse(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f, c.value) << c.text;
    }
  }
}

// ---- run-time values ------------------------------------------------------------------

TEST(RuntimeValue, ConstructionAndConversion) {
  // The default is a valid, dimensionless 1, which later tests use as the neutral operand of
  // products.
  RuntimeValue def;
  EXPECT_TRUE(def.valid());
  EXPECT_TRUE(def.is_dimensionless());
  EXPECT_EQ(def.factor(), 1.0);
  for (const auto& f : def.exponents()) EXPECT_EQ(f, Fraction(0, 1));

  RuntimeValue number(2.5);
  EXPECT_TRUE(number.valid());
  EXPECT_EQ(static_cast<double>(number), 2.5);
  RuntimeValue copy(number);
  EXPECT_TRUE(copy == number);

  RuntimeValue metre(u::m);
  EXPECT_TRUE(metre.valid());
  // Only a dimensionless value converts to a number; a metre gives NaN, not its factor 1.
  EXPECT_TRUE(std::isnan(static_cast<double>(metre)));
  EXPECT_EQ(metre.exponents()[0], Fraction(1, 1));

  RuntimeValue joule(u::J);
  // The first three slots are m, kg and s, so J reads m^2 kg s^-2.
  EXPECT_EQ(joule.exponents(), exps({2, 1, -2}));
  // Compile-time exponents are integers counted in 1/exponent_scale. The scale over 2 becomes 1/2,
  // and the negative third becomes 1/-3, with the sign in the denominator as reduce leaves it.
  RuntimeValue half(u::Value<u::exponent_scale / 2, 0, 0, 0, 0, 0, 0, 0, -u::exponent_scale / 3>(
      4.0));
  EXPECT_EQ(half.exponents(), exps({{1, 2}, 0, 0, 0, 0, 0, 0, 0, {1, -3}}));
  EXPECT_EQ(half.factor(), 4.0);
}

TEST(RuntimeValue, UnreadableTextGivesInvalidValue) {
  RuntimeValue v(u::m);
  // Failed text wipes the metre that was there: exponents go to zero and the factor to 1. The
  // value still does not pass as dimensionless, because the validity flag is checked too.
  v = std::string("furlong");
  EXPECT_FALSE(v.valid());
  EXPECT_EQ(v.exponents(), exps({}));
  EXPECT_EQ(v.factor(), 1.0);
  EXPECT_FALSE(v.is_dimensionless());
  EXPECT_TRUE(std::isnan(static_cast<double>(v)));

  // The factor argument is stored even though the text is unreadable.
  v.set_value("furlong", 3.0);
  EXPECT_FALSE(v.valid());
  EXPECT_EQ(v.factor(), 3.0);

  // The number multiplies the factor of the text, here 3 times 1e-3.
  v.set_value("mm", 3.0);
  EXPECT_TRUE(v == RuntimeValue("3 mm"));

  v = 4.0;  // a double assignment makes it valid again
  EXPECT_TRUE(v.valid());
  EXPECT_EQ(static_cast<double>(v), 4.0);
}

TEST(RuntimeValue, HalfPowersKeepTheirStoredSign) {
  RuntimeValue inv_root("m^(-1/2)");
  ASSERT_TRUE(inv_root.valid());
  EXPECT_EQ(inv_root.exponents()[0], Fraction(1, -2));
  RuntimeValue root(u::m);
  // 1/1 plus 1/-2 is -1/-2, which reduces to 1/2.
  root *= inv_root;
  EXPECT_EQ(root.exponents()[0], Fraction(1, 2));
  EXPECT_TRUE(root.is_compatible(RuntimeValue("m^(1/2)")));

  // Stored exponents are taken as they are, so an unreduced 2/4 is another unit.
  RuntimeValue stored;
  stored.set_value(exps({{2, 4}}), 1.0);
  EXPECT_FALSE(stored.is_compatible(RuntimeValue("m^(1/2)")));
}

TEST(RuntimeValue, Equality) {
  // The comparison is relative: a difference of 1e-12 on 1 passes and 1e-4 does not. Zero
  // therefore equals only zero, even against 1e-300, while NaN and infinity are not even equal to
  // themselves.
  struct Case {
    double a, b;
    bool equal;
  } cases[] = {
      {1.0, 1.0 + 1e-12, true},
      {1.0, 1.0001, false},
      {0.0, 1e-300, false},
      {1e-300, 0.0, false},
      {0.0, 0.0, true},
      {0.0, -0.0, true},
      {-2.0, -2.0, true},
      {std::nan(""), std::nan(""), false},
      {1.0, std::nan(""), false},
      {INFINITY, INFINITY, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_factor(u::m, c.a) == with_factor(u::m, c.b), c.equal) << c.a << " " << c.b;
  }
  RuntimeValue invalid(u::m);
  // An invalid right operand makes the result invalid and clears its exponents. An invalid value
  // equals nothing, itself included, so the check below compares exponents instead.
  invalid /= RuntimeValue("nonsense");
  RuntimeValue cleared;
  EXPECT_FALSE(invalid == invalid);
  EXPECT_FALSE(invalid == RuntimeValue(1.0));
  EXPECT_EQ(invalid.exponents(), cleared.exponents());
  EXPECT_FALSE(RuntimeValue(u::m) == RuntimeValue(u::s));
}

TEST(RuntimeValue, AdditionNeedsCompatibleOperands) {
  RuntimeValue sum(u::m);
  sum += RuntimeValue(u::m);
  EXPECT_TRUE(sum.valid());
  EXPECT_EQ(sum.factor(), 2.0);
  sum -= with_factor(u::m, 0.5);
  EXPECT_EQ(sum.factor(), 1.5);

  RuntimeValue bad(u::m);
  // Metres plus seconds only drops the validity; the factor keeps its old 1.
  bad += RuntimeValue(u::s);
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(bad.factor(), 1.0);

  RuntimeValue invalid_left(u::m);
  invalid_left *= RuntimeValue("?");
  // A compatible addition does not bring validity back.
  invalid_left += RuntimeValue(u::m);
  EXPECT_FALSE(invalid_left.valid());
}

TEST(RuntimeValue, ProductsKeepTheLeftValidityAndPowerNeverChangesIt) {
  RuntimeValue speed(u::m);
  speed /= RuntimeValue(u::s);
  EXPECT_EQ(speed.exponents(), exps({1, 0, -1}));

  // An invalid left operand stays invalid but is still updated.
  RuntimeValue invalid("bogus");
  // Unreadable text starts with factor 1 and zero exponents, so multiplying by 3 m gives m^1 and
  // 3, and the square below gives 9. The flag stays down throughout.
  invalid *= with_factor(u::m, 3.0);
  EXPECT_FALSE(invalid.valid());
  EXPECT_EQ(invalid.exponents()[0], Fraction(1));
  EXPECT_EQ(invalid.factor(), 3.0);
  invalid ^= Fraction(2);
  EXPECT_FALSE(invalid.valid());
  EXPECT_EQ(invalid.factor(), 9.0);

  RuntimeValue area(with_factor(u::m, 4.0));
  // The power applies to the factor as well: 4^(1/2) is 2.
  area ^= Fraction(1, 2);
  EXPECT_EQ(area.exponents()[0], Fraction(1, 2));
  EXPECT_DOUBLE_EQ(area.factor(), 2.0);
}

// Exponents come from unit text and from stored unit records; neither may overflow the
// 32-bit fields silently or trap.
TEST(RuntimeValue, ExponentOverflowGivesInvalidValue) {
  RuntimeValue big;
  big.set_value(exps({{INT_MIN, 1}}), 2.0);
  RuntimeValue twice = big;
  twice *= big;  // -2^32
  EXPECT_FALSE(twice.valid());
  // An overflowing product also clears the exponents, so no wrapped number is left behind.
  EXPECT_EQ(twice.exponents(), exps({}));

  RuntimeValue diff = big;
  diff /= with_factor(RuntimeValue(), 1.0);
  EXPECT_TRUE(diff.valid());
  EXPECT_EQ(diff.exponents()[0], Fraction(INT_MIN, 1));
  RuntimeValue top;
  top.set_value(exps({{INT_MAX, 1}}), 1.0);
  diff /= top;  // -2^31 - (2^31 - 1)
  EXPECT_FALSE(diff.valid());

  // A stored -2^31 / -1 is 2^31: reducing it cannot yield 32-bit fields.
  RuntimeValue stored;
  stored.set_value(exps({{INT_MIN, -1}}), 1.0);
  // set_value stores the fraction unreduced. The product with a neutral 1 reduces it, and that is
  // where the overflow shows.
  stored *= RuntimeValue();
  EXPECT_FALSE(stored.valid());

  RuntimeValue power("m^2147483647");
  ASSERT_TRUE(power.valid());
  // Twice 2147483647 is 2^32 - 2, too large for the field.
  power ^= Fraction(2);
  EXPECT_FALSE(power.valid());

  RuntimeValue mixed;
  mixed.set_value(exps({{INT_MAX, INT_MIN}}), 1.0);
  // The sum is -(2^31 - 1) * 2^32 over 2^62, and dividing both by 2^32 leaves -(2^31 - 1) over
  // 2^30. The intermediate terms need 64 bits, although INT_MAX / INT_MIN alone cannot be reduced.
  mixed *= mixed;  // denominators multiply to 2^62; the value reduces again
  EXPECT_TRUE(mixed.valid());
  EXPECT_EQ(mixed.exponents()[0], Fraction(-INT_MAX, 1 << 30));

  // Degenerate stored denominators do not trap either.
  RuntimeValue degenerate;
  degenerate.set_value(exps({{1, 0}, {0, 0}}), 1.0);
  degenerate *= RuntimeValue(u::m);
  degenerate /= RuntimeValue(u::kg);
  degenerate ^= Fraction(1, 0);
  EXPECT_TRUE(degenerate.valid());

  EXPECT_FALSE(RuntimeValue("m^2147483647*m").valid());
  EXPECT_FALSE(RuntimeValue("m^99999999999").valid());
  EXPECT_FALSE(RuntimeValue("(m^2147483647)^2").valid());
  EXPECT_TRUE(RuntimeValue("m^-2147483648").valid());
}

TEST(RuntimeValue, SingleUnit) {
  // The match looks at exponents and ignores the factor, so t gives "g" and Ci gives "Hz". Mass
  // answers with the row g, although kg stands earlier in the table. A plain number matches the
  // row with the empty name, which differs from finding no row.
  struct Case {
    RuntimeValue value;
    const char* name;  // null: none
  } cases[] = {
      {RuntimeValue(u::kg), "g"},
      {RuntimeValue(u::t), "g"},
      {RuntimeValue(u::Hz), "Hz"},
      {RuntimeValue(u::Ci), "Hz"},
      {RuntimeValue(u::h), "s"},
      {RuntimeValue(u::deg), "rad"},
      {RuntimeValue(u::eV), "J"},
      {RuntimeValue(u::barn), "barn"},
      {RuntimeValue(2.0), ""},
      {RuntimeValue("m/s"), nullptr},
      {RuntimeValue("junk"), nullptr},
  };
  for (const auto& c : cases) {
    const BaseUnit* row = c.value.is_single_unit();
    std::string name = "unchanged";
    if (c.name) {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->name(), c.name);
      EXPECT_TRUE(c.value.is_single_unit(name));
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_EQ(row, nullptr);
      EXPECT_FALSE(c.value.is_single_unit(name));
      // Without a match the caller's string must stay as it was.
      EXPECT_EQ(name, "unchanged");
    }
  }
}

// ---- the unit table -----------------------------------------------------------------

TEST(UnitTable, RowsAndConstantsAgree) {
  const auto& table = BaseUnit::get_unit_array();
  ASSERT_EQ(table.size(), 41u);
  // Each call must return the same table, so pointers to its rows stay usable.
  EXPECT_EQ(&table, &BaseUnit::get_unit_array());
  EXPECT_EQ(table[9].name(), "");
  // The name Bq stands in two rows, 25 and 39, so a name does not identify a row.
  EXPECT_EQ(table[25].name(), "Bq");
  EXPECT_EQ(table[39].name(), "Bq");

  struct Row {
    const char* name;
    RuntimeValue value;
    // The lowest and highest power of ten a prefix may have on the unit. They show in formatting:
    // s ends at 0, so 3.6e6 s keeps its exponent, and rad starts at -3, so 20 deg can become 349
    // mrad.
    int min, max;
  } rows[] = {
      {"m", u::m, -24, 3},        {"kg", u::kg, 0, 0},          {"s", u::s, -24, 0},
      {"A", u::A, -24, 24},       {"K", u::K, -24, 0},          {"mol", u::mol, -24, 0},
      {"cd", u::cd, -24, 24},     {"rad", u::rad, -3, 0},       {"sr", u::sr, 0, 0},
      {"", RuntimeValue(), -24, 24},                            {"Hz", u::Hz, -24, 24},
      {"N", u::N, -24, 24},       {"Pa", u::Pa, -24, 24},       {"J", u::J, -24, 24},
      {"W", u::W, -24, 24},       {"C", u::C, -24, 24},         {"V", u::V, -24, 24},
      {"F", u::F, -24, 24},       {"ohm", u::ohm, -24, 24},     {"S", u::S, -24, 24},
      {"Wb", u::Wb, -24, 24},     {"T", u::T, -24, 24},         {"H", u::H, -24, 24},
      {"lm", u::lm, -24, 24},     {"lux", u::lux, -24, 24},     {"Bq", u::Bq, -24, 24},
      {"Gy", u::Gy, -24, 24},     {"g", u::g, -24, 3},          {"t", u::t, 0, 24},
      {"deg", u::deg, 0, 0},      {"pc", u::pc, -24, 24},       {"angstrom", u::angstrom, 0, 0},
      {"fermi", u::fermi, 0, 0},  {"barn", u::barn, 0, 0},      {"h", u::h, 0, 0},
      {"e", u::e, 0, 0},          {"eV", u::eV, -24, 24},       {"bar", u::bar, -24, 24},
      {"G", u::G, -24, 24},       {"Bq", u::Bq, -24, 24},       {"Ci", u::Ci, -24, 24},
  };
  ASSERT_EQ(std::size(rows), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name(), rows[i].name) << i;
    EXPECT_EQ(table[i].exponents(), rows[i].value.exponents()) << rows[i].name;
    // Compared exactly, so the table and the compile-time constants must hold the same double.
    EXPECT_EQ(table[i].factor(), rows[i].value.factor()) << rows[i].name;
    EXPECT_EQ(table[i].min_prefix(), rows[i].min) << rows[i].name;
    EXPECT_EQ(table[i].max_prefix(), rows[i].max) << rows[i].name;
    EXPECT_TRUE(table[i].valid());
  }
  EXPECT_EQ(RuntimeValue(u::F).exponents(), exps({-2, -1, 4, 2}));
  EXPECT_EQ(RuntimeValue(u::lux).exponents(), exps({-2, 0, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(UnitTable, Prefixes) {
  // A power without a prefix gives empty text, for example 1, 4 or 27. The ascii flag swaps the
  // two-byte micro sign for a plain u.
  struct Written {
    int power;
    bool ascii;
    const char* text;
  } written[] = {{-24, false, "y"}, {-18, false, "a"},       {-6, false, "\xC2\xB5"},
                 {-6, true, "u"},   {-2, false, "c"},        {-1, false, "d"},
                 {0, false, ""},    {1, false, ""},          {2, false, "h"},
                 {3, false, "k"},   {4, false, ""},          {24, false, "Y"},
                 {27, false, ""},   {-27, false, ""}};
  for (const auto& w : written) EXPECT_EQ(BaseUnit::get_prefix(w.power, w.ascii), w.text) << w.power;

  // The length is counted in bytes: 2 for the micro sign and for the Greek letter mu, 1 for u.
  // 1000 with length 0 means that no prefix matched, while empty text is power 0. The letter a is
  // written for -18 but not recognised here.
  struct Read {
    const char* text;
    int power, length;
  } read[] = {{"\xC2\xB5m", -6, 2}, {"\xCE\xBC", -6, 2}, {"um", -6, 1},   {"km", 3, 1},
              {"am", 1000, 0},       {"x", 1000, 0},     {"", 0, 0},      {"\xC2", 1000, 0},
              {"d", -1, 1},          {"Y", 24, 1},       {"hPa", 2, 1},   {"E", 18, 1}};
  for (const auto& r : read) {
    // Starts at a value no row expects, so a length left unset would be noticed.
    int length = -1;
    EXPECT_EQ(BaseUnit::match_prefix(r.text, length), r.power) << r.text;
    EXPECT_EQ(length, r.length) << r.text;
  }
}

// ---- parsing ------------------------------------------------------------------------

TEST(UnitParse, ReadsExpressions) {
  const RuntimeValue metre(u::m), second(u::s);
  // A number followed by a blank belongs to the unit it precedes, so "2 m^2" squares both and
  // gives 4, while "2*m^2" gives 2. A power without parentheses ends before the slash: "m^-1/2" is
  // 1/m divided by 2. Products and quotients run from left to right. A unit name wins over a
  // prefix, so "h" is 3600 s and not 100, but "d", which names no unit, is 0.1. In "1e5e" the
  // first e starts the decimal exponent and the second is the unit.
  struct Case {
    const char* text;
    RuntimeValue expected;
  } cases[] = {
      {"km/h", with_factor(quotient(metre, second), 1000.0 / 3600.0)},
      {"\xC2\xB5m", with_factor(metre, 1e-6)},
      {"\xCE\xBCm", with_factor(metre, 1e-6)},
      {"um", with_factor(metre, 1e-6)},
      {"GHz", with_factor(RuntimeValue(u::Hz), 1e9)},
      {"kpc", with_factor(metre, 3.0856775807e19)},
      {"kt", with_factor(RuntimeValue(u::kg), 1e6)},
      {"ms", with_factor(second, 1e-3)},
      {"hg", with_factor(RuntimeValue(u::kg), 0.1)},
      {"cs", with_factor(second, 0.01)},
      {"1.5 mm", with_factor(metre, 0.0015)},
      {"2 m^2", with_factor(product(metre, metre), 4.0)},
      {"2*m^2", with_factor(product(metre, metre), 2.0)},
      {"(m/s)^2", product(quotient(metre, second), quotient(metre, second))},
      {"m^(1/2)", RuntimeValue(u::Value<u::exponent_scale / 2, 0, 0, 0, 0, 0, 0, 0, 0>())},
      {"m^-1/2", with_factor(quotient(RuntimeValue(), metre), 0.5)},
      {"m/ s", quotient(metre, second)},
      {" m", metre},
      {"((m))", metre},
      {"(m/s)", quotient(metre, second)},
      {"m/s*s", metre},
      {"kg*m/s^2", RuntimeValue(u::N)},
      {"2 eV", with_factor(RuntimeValue(u::J), 3.20435466e-19)},
      {"1e3", RuntimeValue(1000.0)},
      {"-2.5e-1", RuntimeValue(-0.25)},
      {"+.5 s", with_factor(second, 0.5)},
      {"5.", RuntimeValue(5.0)},
      {"1e5e", with_factor(RuntimeValue(u::C), 1.60217733e-14)},
      {"k", RuntimeValue(1000.0)},
      {"d", RuntimeValue(0.1)},
      {"cd", RuntimeValue(u::cd)},
      {"T", RuntimeValue(u::T)},
      {"G", RuntimeValue(u::G)},
      {"h", RuntimeValue(u::h)},
      {"m", metre},
      {"mdeg", with_factor(RuntimeValue(u::rad), 1e-3 * 0.017453292519943295)},
      {"MHz", with_factor(RuntimeValue(u::Hz), 1e6)},
      {"m^0", RuntimeValue()},
      {"3", RuntimeValue(3.0)},
  };
  for (const auto& c : cases) {
    // Starts as 7 so that a parse that reports success without writing the result fails the
    // comparison.
    RuntimeValue out(7.0);
    EXPECT_TRUE(BaseUnit::parse(c.text, out)) << c.text;
    EXPECT_TRUE(out == c.expected) << c.text << ": factor " << out.factor() << " vs "
                                   << c.expected.factor();
    EXPECT_TRUE(RuntimeValue(c.text) == c.expected) << c.text;
  }
}

TEST(UnitParse, RefusesMalformedText) {
  // Several of these differ by one character from text that is read. "2eV" fails where "2 eV"
  // works, because the e directly after the number starts a decimal exponent. A blank may stand
  // before a unit but not after it, so "m /s" fails and "m/ s" does not. Fraction::parse takes
  // "1/" and "-", but as powers of a unit they are refused.
  const char* cases[] = {
      "",        "Mg",    "mt",    "ks",     "mkg",   "am",      "min",  "m^0.5", "(m)/(s)",
      "m /s",    "2eV",   "1e",    "1e+",    "1.5.2", "(m",      "m)",   ")m(",
      "m^(2)",   "*",     "m*",    "/s",     "+",     "-",       ".",    "1.00aA", "furlong",
      "m s",     "m ",    "1e999 m", "kkg",  "()",    "m^x",     "Ms",   "dt",
      // Powers without a numerator or with a zero denominator.
      "m^(1/0)", "m^(/2)", "kg^(/0)", "m^",  "m^-",   "m^(1/)",  "m^()", "m^(-/3)", "m^(0/0)",
  };
  for (const char* text : cases) {
    // Starts as a kilogram: refused text must not touch the result, not even partly.
    RuntimeValue out(u::kg);
    EXPECT_FALSE(BaseUnit::parse(text, out)) << text;
    EXPECT_TRUE(out == RuntimeValue(u::kg)) << "output touched by " << text;
    EXPECT_FALSE(RuntimeValue(text).valid()) << text;
  }
}

TEST(UnitParse, HostileTextIsRefusedWithoutExhaustingTheStack) {
  // Nesting, products and powers each get a text 100000 levels deep, because a recursive reader
  // could use up the stack on any of the three. The result must be an ordinary refusal.
  const std::string nested = std::string(100000, '(') + "m" + std::string(100000, ')');
  EXPECT_FALSE(RuntimeValue(nested).valid());
  std::string chain = "m";
  for (int i = 0; i < 100000; ++i) chain += "*m";
  EXPECT_FALSE(RuntimeValue(chain).valid());
  std::string powers = "m";
  for (int i = 0; i < 100000; ++i) powers += "^1";
  EXPECT_FALSE(RuntimeValue(powers).valid());

  // Ordinary nesting is well within the limit.
  std::string moderate = "m";
  for (int i = 0; i < 20; ++i) moderate += "*m";
  RuntimeValue v(moderate);
  ASSERT_TRUE(v.valid());
  // One m and 20 more factors make m^21.
  EXPECT_EQ(v.exponents()[0], Fraction(21));
  EXPECT_TRUE(RuntimeValue(std::string(30, '(') + "m/s" + std::string(30, ')')).valid());
}

// ---- formatting ---------------------------------------------------------------------

TEST(UnitFormat, Table) {
  // digits counts significant digits. In flags, 1 puts a blank before the unit, 2 allows prefixes
  // and 4 extends them to plain numbers, so 0.5 with flags 6 becomes 500m. A unit with a negative
  // numerator goes behind a slash, whereas 1/-2 counts as positive and is written as m^(1/-2).
  // 999.99 rounds up to 1000 and keeps the plain form. Without flag 2, 2 g is written as 2.00e-3
  // kg.
  struct Case {
    const char* value;
    unsigned digits;
    int flags;
    const char* number;
    const char* unit;
    const char* joined;
  } cases[] = {
      {"0.0015 m", 3, 2, "1.50", "mm", "1.50mm"},
      {"0.0015 m", 3, 3, "1.50", "mm", "1.50 mm"},
      {"0.0015 m", 3, 0, "1.50e-3", "m", "1.50e-3m"},
      {"2.5 MHz", 4, 2, "2.500", "MHz", "2.500MHz"},
      {"12345 m*kg/s^3/A", 3, 1, "1.23e4", "m*kg/s^3/A", "1.23e4 m*kg/s^3/A"},
      {"2.5 kg", 3, 0, "2.50", "kg", "2.50kg"},
      {"7.3e5 kg", 3, 2, "730", "t", "730t"},
      {"0.5", 3, 2, "0.500", "", "0.500"},
      {"0.5", 3, 6, "500", "m", "500m"},
      {"0.5", 3, 7, "0.500", "", "0.500 "},
      {"1/s^2", 3, 1, "1.00", "1/s^2", "1.00 1/s^2"},
      {"1/s^2", 3, 0, "1.00", "/s^2", "1.00/s^2"},
      {"999.99 m", 3, 0, "1000", "m", "1000m"},
      {"0 m", 3, 0, "0.00", "m", "0.00m"},
      {"2*m^2", 3, 2, "2.00e28", "barn", "2.00e28barn"},
      {"1/m^(1/2)", 3, 1, "1.00", "m^(1/-2)", "1.00 m^(1/-2)"},
      {"1e-18 A", 3, 2, "1.00", "aA", "1.00aA"},
      {"3.6e6 s", 3, 2, "3.60e6", "s", "3.60e6s"},
      {"1e-30 m", 3, 2, "1.00e-30", "m", "1.00e-30m"},
      {"20 deg", 3, 2, "349", "mrad", "349mrad"},
      {"2 g", 3, 2, "2.00", "g", "2.00g"},
      {"2 g", 3, 0, "2.00e-3", "kg", "2.00e-3kg"},
      {"3 \xC2\xB5m", 3, 2, "3.00", "\xC2\xB5m", "3.00\xC2\xB5m"},
      {"-4.2 kV", 2, 2, "-4.2", "kV", "-4.2kV"},
      {"5 km/h", 3, 1, "1.39", "m/s", "1.39 m/s"},
      {"m^2*s^(2/3)", 3, 0, "1.00", "m^2*s^(2/3)", "1.00m^2*s^(2/3)"},
      {"0.3 ms", 3, 3, "300", "\xC2\xB5s", "300 \xC2\xB5s"},
      {"0.5 s", 3, 3, "0.500", "s", "0.500 s"},  // bit 0 and a decade of -1: no prefix
      {"1e300 barn", 3, 0, "1.00e300", "barn", "1.00e300barn"},
  };
  for (const auto& c : cases) {
    RuntimeValue v(c.value);
    ASSERT_TRUE(v.valid()) << c.value;
    // Filled beforehand to show that both strings are replaced, even when the unit is empty.
    std::string number = "x", unit = "y";
    v.format(number, unit, c.digits, c.flags, -24, 24);
    EXPECT_EQ(number, c.number) << c.value << " flags " << c.flags;
    EXPECT_EQ(unit, c.unit) << c.value << " flags " << c.flags;
    // The limits 0 and 0 do not turn prefixes off: 0.0015 m still comes out as 1.50mm, as with -24
    // and 24.
    EXPECT_EQ(v.format(c.digits, c.flags, 0, 0), c.joined) << c.value << " flags " << c.flags;
  }
}

TEST(UnitFormat, AttoPrefixDoesNotReadBack) {
  RuntimeValue v("1e-18 A");
  EXPECT_EQ(v.format(3, 2, -24, 24), "1.00aA");
  // The writer uses a prefix that the reader does not know. Text meant to be read again needs
  // flags without 2, which give 1.00e-18A.
  EXPECT_FALSE(RuntimeValue(v.format(3, 2, -24, 24)).valid());
  EXPECT_TRUE(RuntimeValue(v.format(3, 0, -24, 24)) == v);
}

TEST(UnitFormat, NonFiniteValuesAndDigitLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Non-finite numbers get no prefix. 1e300 m^2 is 1e328 barn, beyond the range of a double, and
  // so prints as inf. Zero digits act as one, which rounds 1.5 to 2, and 40 digits are cut to 16.
  struct Case {
    RuntimeValue value;
    unsigned digits;
    int flags;
    const char* joined;
  } cases[] = {
      {RuntimeValue(nan), 3, 6, "nan"},
      {with_factor(RuntimeValue(u::m), inf), 3, 3, "inf m"},
      {with_factor(RuntimeValue(u::m), -inf), 3, 2, "-infm"},
      {with_factor(RuntimeValue("m/s"), nan), 3, 1, "nan m/s"},
      {with_factor(RuntimeValue(u::barn), 1e300), 3, 2, "infbarn"},
      {with_factor(RuntimeValue(u::m), 4.9e-324), 3, 0, "4.94e-324m"},
      {RuntimeValue(1.5), 0, 0, "2"},
      {RuntimeValue(1.5), 40, 0, "1.500000000000000"},
      {RuntimeValue(std::numeric_limits<double>::max()), 3, 0, "1.80e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.format(c.digits, c.flags, 0, 0), c.joined);
  }
}

TEST(UnitFormat, InvalidValueIsWrittenFromItsExponentsWithoutPrefix) {
  RuntimeValue v;
  v.set_value("bogus", 0.5);
  ASSERT_FALSE(v.valid());
  // Flag 2 would allow a prefix, but an invalid value is written plainly.
  EXPECT_EQ(v.format(3, 2, -24, 24), "0.500");
  RuntimeValue w("m");
  // The division clears the exponents and leaves the factor at 1, so the product below writes m/s
  // alone, although the value stays invalid.
  w /= RuntimeValue("bogus");
  w *= RuntimeValue("m/s");
  EXPECT_EQ(w.format(3, 1, 0, 0), "1.00 m/s");
}

}  // namespace

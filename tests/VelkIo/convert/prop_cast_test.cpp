/*
 * Exercises velk_prop_cast, which converts the numeric, complex or logical content of a property
 * into a typed scalar or array named by an integer type code. One test runs every pair of castable
 * types over edge-case samples and takes the wanted result from velk_dt_convert, or from a plain
 * nonzero rule where a logical type is involved. The other tests fix literal results, the choice
 * between the two refusal messages, the handling of odd shapes, and casts whose source is shared
 * or is itself the destination. Refusals are also checked for side effects, by looking at a
 * destination that was filled beforehand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/convert/prop_cast.hpp"
#include "support/error_text.hpp"
#include "support/type_helpers.hpp"

namespace {

using Dims = std::vector<std::size_t>;
using cf = std::complex<float>;
using cd = std::complex<double>;

// Bit 31 of a type code asks for an array destination. As an int the flag makes the code negative,
// so the tests can choose the destination object by c < 0.
constexpr int array_flag = static_cast<int>(0x80000000u);

using test_support::error_of;

using Castable = std::tuple<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                            std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, float,
                            double, bool, cf, cd>;

using test_support::for_each_type;

template <class T>
constexpr int code = OPropType<T>::code;

template <class T>
constexpr bool is_cplx = std::is_same_v<T, cf> || std::is_same_v<T, cd>;

// Sample values of T, picked to hit rounding, wrap-around and special values. At least two are
// needed, because the shape test builds a 2 x 1 array from the first two.
template <class T>
std::vector<T> values() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  if constexpr (std::is_same_v<T, bool>) {
    return {false, true};
  } else if constexpr (is_cplx<T>) {
    using C = typename T::value_type;
    return {T(1.5, 2.5), T(C(-0.0), C(nan)), T(C(-300.7), C(1e10)), T(C(inf), C(0))};
  } else if constexpr (std::is_floating_point_v<T>) {
    // 255.9 and -300.7 show truncation and the range of the small integers, 3e9 fits uint32 but
    // not int32, and 1e39 is beyond float.
    return {T(0), T(-0.0), T(1.5), T(-1.5), T(2.5), T(255.9), T(-300.7), T(3e9), T(1e39),
            T(nan), T(inf), T(-inf)};
  } else {
    std::vector<T> out;
    // The cast to T wraps, so each type gets its own pattern: -300 becomes 212 in uint8, and
    // 2147483653 becomes -2147483643 in int32. 2^53 + 1 is the first positive integer that a
    // double cannot hold exactly.
    for (long long v : {0LL, 1LL, -1LL, 200LL, -300LL, 2147483653LL, (1LL << 53) + 1})
      out.push_back(static_cast<T>(v));
    out.push_back(std::numeric_limits<T>::max());
    out.push_back(std::numeric_limits<T>::min());
    return out;
  }
}

// What a cast must give: the raw sample conversion's result for the numeric and complex
// pairs (the same rules), and the logical rules for bool.
template <class D, class S>
D expected(S v) {
  // Comparing with zero makes NaN true and -0.0 false. The static_assert depends on S, so it fires
  // only if a caller really instantiates the complex-to-logical case.
  if constexpr (std::is_same_v<D, bool>) {
    if constexpr (is_cplx<S>)
      static_assert(!sizeof(S), "complex to logical is refused");
    else
      return v != S(0);
  } else if constexpr (std::is_same_v<S, bool>) {
    return D(v ? 1 : 0);
  } else {
    D out{};
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // D cannot do.
    EXPECT_EQ(velk_dt_convert(code<S>, code<D>, &v, &out, 1), 0);
    return out;
  }
}

// Text of the value's bytes, for comparisons that == cannot make: a NaN equals itself when the
// bytes match, and -0.0 differs from 0.0. On a little-endian machine int16 -300 gives "212.254.".
template <class T>
std::string bits(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    std::string s;
    for (unsigned char c : b) s += std::to_string(c) + ".";
    return s;
  }
}

// Fills the elements first and sets the shape afterwards. The dims may disagree with the element
// count; the shape tests use this to build sources such as three elements marked 1 x 7.
template <class T>
OProparray<T> array_of(const std::vector<T>& v, Dims dims) {
  OProparray<T> a;
  for (const T& x : v) a.push_back(x);
  a.set_size(dims, OProparrayBase::reshape);
  return a;
}

// A destination array with content, shape and user bits of its own.
template <class D>
OProparray<D> used_array() {
  // A refused cast must leave the three elements and the 3 x 1 shape; an accepted one replaces
  // both but must keep the user bits.
  OProparray<D> a(3, D(1));
  a.set_size({3, 1}, OProparrayBase::reshape);
  a.userbits = 0x5a5a;
  return a;
}

TEST(PropCast, EveryPairAndShape) {
  int accepted_pairs = 0;
  for_each_type<Castable>([&](auto s) {
    using S = decltype(s);
    for_each_type<Castable>([&](auto d) {
      using D = decltype(d);
      // Complex to anything not complex is refused (2 x 11 pairs), and so is logical to complex (1
      // x 2). Of the 13 x 13 = 169 pairs that leaves 169 - 24 = 145, the count checked at the end.
      constexpr bool accepted =
          !(is_cplx<S> && !is_cplx<D>) && !(std::is_same_v<S, bool> && is_cplx<D>);
      accepted_pairs += accepted;
      const std::string pair = std::to_string(code<S>) + " -> " + std::to_string(code<D>);
      const std::vector<S> in = values<S>();

      // Scalar to scalar and scalar to array.
      for (const S& v : in) {
        const OProp p(v);
        D out = D(1);
        OProparray<D> arr = used_array<D>();
        // This must be if constexpr: for a refused complex-to-logical pair, expected<D>(v) would
        // trip its static_assert as soon as it was compiled.
        if constexpr (accepted) {
          velk_prop_cast(p, &out, code<D>);
          const D want = expected<D>(v);
          EXPECT_EQ(bits(out), bits(want)) << pair << " of " << bits(v);
          velk_prop_cast(p, &arr, code<D> | array_flag);
          EXPECT_EQ(arr.stored_dims(), (Dims{1, 1})) << pair;
          ASSERT_EQ(arr.size(), 1u) << pair;
          // D(...) turns the proxy that a logical array returns for an element into a real bool,
          // so that bits() deduces the right type.
          EXPECT_EQ(bits(D(arr[0])), bits(want)) << pair;
          EXPECT_EQ(arr.userbits, 0x5a5au) << pair;
        } else {
          EXPECT_EQ(error_of([&] { velk_prop_cast(p, &out, code<D>); }), "Invalid cast.")
              << pair;
          EXPECT_EQ(error_of([&] { velk_prop_cast(p, &arr, code<D> | array_flag); }),
                    "Invalid cast.")
              << pair;
          EXPECT_EQ(bits(out), bits(D(1))) << pair;
          EXPECT_EQ(arr.size(), 3u) << pair;
          EXPECT_EQ(arr.stored_dims(), (Dims{3, 1})) << pair;
        }
      }

      // Array to array keeps the shape and the storage order.
      const OProp p(array_of(in, {1, in.size()}));
      const OProp p2(array_of(std::vector<S>(in.begin(), in.begin() + 2), {2, 1}));
      OProparray<D> arr = used_array<D>();
      if constexpr (accepted) {
        velk_prop_cast(p, &arr, code<D> | array_flag);
        EXPECT_EQ(arr.stored_dims(), (Dims{1, in.size()})) << pair;
        ASSERT_EQ(arr.size(), in.size()) << pair;
        for (std::size_t i = 0; i < in.size(); ++i)
          EXPECT_EQ(bits(D(arr[i])), bits(expected<D>(in[i]))) << pair << " element " << i;
        EXPECT_EQ(arr.userbits, 0x5a5au);
        // The destination still holds the 1 x N result of the previous cast, so this also shows
        // that old elements and shape are replaced and not appended to.
        velk_prop_cast(p2, &arr, code<D> | array_flag);
        EXPECT_EQ(arr.stored_dims(), (Dims{2, 1})) << pair;
        EXPECT_EQ(arr.size(), 2u) << pair;
      } else {
        EXPECT_EQ(error_of([&] { velk_prop_cast(p, &arr, code<D> | array_flag); }),
                  "Invalid cast.")
            << pair;
        EXPECT_EQ(arr.size(), 3u) << pair;
      }
      // Array to scalar: refused first, whatever the pair.
      D out = D(1);
      EXPECT_EQ(error_of([&] { velk_prop_cast(p, &out, code<D>); }),
                "Cannot cast from array to scalar.")
          << pair;
    });
  });
  EXPECT_EQ(accepted_pairs, 145);
}

TEST(PropCast, SourcesThatAreNotCastable) {
  // Codes that name a type, with and without the array flag, beside 0, which names none. The
  // source alone must decide the refusal.
  const int codes[] = {0, 1, 128, 0x10000, 0x40000040, array_flag | 128, array_flag | 0x10000};
  double out = 7.0;
  OProparray<double> arr = used_array<double>();
  OProp cell;
  cell.set<OProp>() = OProp(1.5);
  OProp text(OPropstring(L"42"));
  OProp structure(OPropstruct{{"a", OProp(1.0)}});
  OProp empty(velk_EMPTY{});
  for (const OProp* p : {&cell, &text, &structure, &empty}) {
    for (int c : codes) {
      // The object's type does not match every code here: code 1 names uint8 while out is a
      // double. The test relies on the refusal coming before any write.
      void* dst = c < 0 ? static_cast<void*>(&arr) : static_cast<void*>(&out);
      EXPECT_EQ(error_of([&] { velk_prop_cast(*p, dst, c); }), "Invalid cast.") << c;
    }
  }
  // No content: refused for every code.
  for (int c : codes) {
    // A property without content is a separate case from one that holds velk_EMPTY, which the loop
    // above covers.
    void* dst = c < 0 ? static_cast<void*>(&arr) : static_cast<void*>(&out);
    EXPECT_EQ(error_of([&] { velk_prop_cast(OProp(), dst, c); }), "Invalid cast.") << c;
  }
  EXPECT_EQ(out, 7.0);
  EXPECT_EQ(arr.size(), 3u);

  // An array of text: the array-to-scalar test comes first.
  const OProp texts(OProparray<OPropstring>{OPropstring(L"1")});
  EXPECT_EQ(error_of([&] { velk_prop_cast(texts, &out, 64); }),
            "Cannot cast from array to scalar.");
  EXPECT_EQ(error_of([&] { velk_prop_cast(texts, &arr, array_flag | 64); }), "Invalid cast.");
  // Even codes that name no type, such as 0 or 12345, give the array-to-scalar message: the
  // source's shape is tested before the code is looked up.
  const OProp bytes(OProparray<std::uint8_t>{1, 2});
  for (int c : {64, 0, 12345, 1024})
    EXPECT_EQ(error_of([&] { velk_prop_cast(bytes, &out, c); }),
              "Cannot cast from array to scalar.")
        << c;
}

TEST(PropCast, DestinationCodesOutsideTheTable) {
  const OProp v(2.0);
  const OProp a(OProparray<double>{2.0});
  // A plain zeroed buffer serves as destination for scalar and array codes alike. It is no array
  // object, so the code must be refused before the destination is used; the final loop checks that
  // no byte was written.
  unsigned char out[32] = {};
  for (int c : {0, 1024, 2048, 0x4000, 0x8000, 0x20000, 0x40000, 0x40000000, 0x40000001,
                0x40000020, 0x40010000, 3, 0x7fffffff}) {
    EXPECT_EQ(error_of([&] { velk_prop_cast(v, out, c); }), "Invalid cast.") << c;
    EXPECT_EQ(error_of([&] { velk_prop_cast(v, out, c | array_flag); }), "Invalid cast.") << c;
    // The array source is tried only with the flag, since without it the array-to-scalar message
    // would come first.
    EXPECT_EQ(error_of([&] { velk_prop_cast(a, out, c | array_flag); }), "Invalid cast.") << c;
  }
  for (unsigned char b : out) EXPECT_EQ(b, 0);
}

TEST(PropCast, WorkedExamples) {
  // The type of out must be the one the code names. Its start value matters too: 5.0f before an
  // expected 0 and false before an expected true show that the cast really wrote.
  auto cast = [](const OProp& p, int type, auto out) {
    velk_prop_cast(p, &out, type);
    return out;
  };
  EXPECT_EQ(cast(OProp(cd(1.5, 2.5)), 0x40000040, cf()), cf(1.5f, 2.5f));
  const cd widened = cast(OProp(-300.7f), 0x40000080, cd());
  // The nearest float to -300.7, which widens to double exactly. The imaginary part is compared by
  // bits so that -0.0 would fail.
  EXPECT_EQ(widened.real(), -300.70001220703125);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(widened.imag()), 0u);
  EXPECT_EQ(cast(OProp(true), 64, 0.0f), 1.0f);
  EXPECT_EQ(cast(OProp(false), 64, 5.0f), 0.0f);
  EXPECT_TRUE(cast(OProp(std::numeric_limits<float>::quiet_NaN()), 0x10000, false));
  EXPECT_FALSE(cast(OProp(-0.0f), 0x10000, true));
  // Integers keep their low bits: -300 + 2 * 256 = 212 for uint8, and -300 + 65536 = 65236 for
  // uint16.
  EXPECT_EQ(cast(OProp(short(-300)), 1, std::uint8_t()), 212);
  EXPECT_EQ(cast(OProp(short(-300)), 4, std::uint16_t()), 65236);
  EXPECT_EQ(cast(OProp(std::numeric_limits<unsigned long>::max()), 0x2000, 0L), -1);
  EXPECT_EQ(cast(OProp(-1), 1, std::uint8_t()), 255);
  EXPECT_EQ(cast(OProp(std::uint8_t(200)), 2, std::int8_t()), -56);
  EXPECT_EQ(cast(OProp(2147483653u), 32, 0), -2147483643);
  EXPECT_EQ(cast(OProp(std::int8_t(-1)), 0x1000, 0UL), 18446744073709551615UL);
  // A float has 24 significant bits, so 2^64 - 1 rounds up to 2^64 and 2^32 - 1 to 2^32; a double
  // holds the latter exactly.
  EXPECT_EQ(cast(OProp(18446744073709551615UL), 64, 0.0f), 18446744073709551616.0f);
  EXPECT_EQ(cast(OProp(4294967295u), 64, 0.0f), 4294967296.0f);
  EXPECT_EQ(cast(OProp(4294967295u), 128, 0.0), 4294967295.0);
  // Fractions are cut towards zero, not rounded: 2.5 gives 2, -1.5 gives -1 and 255.9 gives 255.
  EXPECT_EQ(cast(OProp(2.5), 32, 0), 2);
  EXPECT_EQ(cast(OProp(-1.5), 8, short()), -1);
  EXPECT_EQ(cast(OProp(255.9), 1, std::uint8_t()), 255);
  EXPECT_EQ(cast(OProp(3000000000.0), 16, 0u), 3000000000u);
  EXPECT_EQ(cast(OProp(1e300), 64, 0.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(cast(OProp(-1e300), 64, 0.0f), -std::numeric_limits<float>::infinity());

  // A 2 x 3 int16 array becomes a 2 x 3 double array in the same order.
  OProparray<double> d;
  velk_prop_cast(OProp(array_of<short>({1, -2, 3, -4, 5, -6}, {2, 3})), &d, 0x80000080);
  EXPECT_EQ(d.stored_dims(), (Dims{2, 3}));
  EXPECT_EQ(static_cast<const std::vector<double>&>(d),
            (std::vector<double>{1, -2, 3, -4, 5, -6}));

  // A logical array gives one uint8 of 0 or 1 per bit.
  OProparray<std::uint8_t> u;
  velk_prop_cast(OProp(array_of<bool>({true, false, false, true, true}, {})), &u, 0x80000001);
  // The source was given no dims at all; its five elements come out as a row.
  EXPECT_EQ(u.stored_dims(), (Dims{1, 5}));
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(u),
            (std::vector<std::uint8_t>{1, 0, 0, 1, 1}));
  // ... and back to packed bits, also from a float array.
  OProparray<bool> b;
  velk_prop_cast(OProp(array_of<float>({0.0f, -0.0f, 2.0f, std::nanf("")}, {4})), &b, 0x80010000);
  EXPECT_EQ(static_cast<const std::vector<bool>&>(b), (std::vector<bool>{false, false, true, true}));
  // A one-dimensional shape stays as it is and is not widened to two axes.
  EXPECT_EQ(b.stored_dims(), (Dims{4}));
}

TEST(PropCast, SourceShapesAreRepairedOrRefused) {
  OProparray<float> out = used_array<float>();
  // No elements: the repaired shape of an empty array.
  velk_prop_cast(OProp(OProparray<int>{}), &out, 0x80000040);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.stored_dims(), (Dims{0, 0}));
  // A row whose stored length disagrees with the elements is taken at its real length.
  velk_prop_cast(OProp(array_of<int>({1, 2, 3}, {1, 7})), &out, 0x80000040);
  EXPECT_EQ(out.stored_dims(), (Dims{1, 3}));
  EXPECT_EQ(out.size(), 3u);
  // A shape that cannot describe the elements: refused before the destination changes.
  out = used_array<float>();
  // 2 x 2 x 2 calls for eight elements where there are three, and unlike the 1 x 7 row it is not
  // repaired.
  EXPECT_EQ(error_of([&] { velk_prop_cast(OProp(array_of<int>({1, 2, 3}, {2, 2, 2})), &out,
                                          0x80000040); }),
            "Invalid size vector in property array.");
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.stored_dims(), (Dims{3, 1}));
}

TEST(PropCast, TheSourceIsOnlyRead) {
  const OProp a(array_of<double>({1.5, -2.5, 3.5}, {3, 1}));
  const OProp b = a;  // shares the content
  ASSERT_EQ(a.content()->refcount, 2u);
  OProparray<int> out;
  velk_prop_cast(b, &out, 0x80000020);
  EXPECT_EQ(static_cast<const std::vector<int>&>(out), (std::vector<int>{1, -2, 3}));
  // Still two owners of the same content: the cast neither detached a copy from the shared source
  // nor kept a reference.
  EXPECT_EQ(a.content()->refcount, 2u);
  EXPECT_EQ(a.content(), b.content());
  EXPECT_EQ(static_cast<const std::vector<double>&>(a.get<OProparray<double>>()),
            (std::vector<double>{1.5, -2.5, 3.5}));
}

TEST(PropCast, DestinationIsTheSourcesOwnArray) {
  // Into its own array under its own type: the elements survive, the shape is repaired.
  OProp p(array_of<double>({1, 2, 3, 4, 5, 6}, {1, 9}));
  p.own();
  // get() gives a const reference; casting that away makes the destination the very array being
  // read. An implementation that cleared the destination before reading would lose the six
  // elements.
  auto& own = const_cast<OProparray<double>&>(p.get<OProparray<double>>());
  own.userbits = 7;
  velk_prop_cast(p, &own, 0x80000080);
  EXPECT_EQ(static_cast<const std::vector<double>&>(own), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(own.stored_dims(), (Dims{1, 6}));
  EXPECT_EQ(own.userbits, 7u);
  // Under another type the object cannot be what the code names: refused, untouched.
  EXPECT_EQ(error_of([&] { velk_prop_cast(p, &own, 0x80000040); }), "Invalid cast.");
  EXPECT_EQ(static_cast<const std::vector<double>&>(own), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // A scalar cast into the source's own value.
  OProp s(2.75);
  s.own();
  // Source and destination are the same double here, and 128 names its own type, so the value must
  // come through unchanged.
  velk_prop_cast(s, const_cast<double*>(&s.get<double>()), 128);
  EXPECT_EQ(s.get<double>(), 2.75);
}

}  // namespace

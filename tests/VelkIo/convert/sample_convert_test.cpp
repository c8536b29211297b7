/*
 * Checks the sample conversions behind velk_dt_convert and velk_dt_convert_with_strides, both the
 * values they give and the calls they must refuse. The value tests pass typed sample lists through
 * reference(), a scalar restatement of the rules, pack inputs and expected results as bytes into a
 * Conversion, and let run() replay it with several strides and alignments. Comparison is by bit
 * pattern, so signed zeros and NaN payloads count. The fixture selects a SIMD level before each
 * parameterized test and returns to the highest supported one afterwards. Other tests use literal
 * numbers, which keeps them independent of reference().
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/convert/simd_level.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/type_helpers.hpp"

namespace {

using std::size_t;
using Bytes = std::vector<unsigned char>;

// ---- Type codes and sample values ------------------------------------------------------

template <class T>
constexpr int code_of = 0;
// A type without a specialization keeps the primary value 0, a code that the supported-set test
// expects to be refused, so a forgotten line here shows up as a failed call.
template <> constexpr int code_of<std::uint8_t> = 1;
template <> constexpr int code_of<std::int8_t> = 2;
template <> constexpr int code_of<std::uint16_t> = 4;
template <> constexpr int code_of<std::int16_t> = 8;
template <> constexpr int code_of<std::uint32_t> = 16;
template <> constexpr int code_of<std::int32_t> = 32;
template <> constexpr int code_of<float> = 64;
template <> constexpr int code_of<double> = 128;
template <> constexpr int code_of<std::uint64_t> = 4096;
template <> constexpr int code_of<std::int64_t> = 8192;

// Each complex code is the code of its part type plus bit 30: 64 for float gives 0x40000040, 128
// for double gives 0x40000080.
constexpr int cplx_single = 0x40000040;
constexpr int cplx_double = 0x40000080;
constexpr int rgb = 1024;
constexpr int packed = 2048;

// Anything other than float maps to the double code, so instantiate this with float or double
// only.
template <class T>
constexpr int cplx_code_of = std::is_same_v<T, float> ? cplx_single : cplx_double;

using Reals = std::tuple<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                         std::int32_t, float, double, std::uint64_t, std::int64_t>;

using test_support::for_each_type;

// The limits are long double because two63 - 1 needs 64 significant bits; in double it would round
// back up to 2^63 and blur the range checks in reference().
constexpr long double two31 = 2147483648.0L;
constexpr long double two32 = 4294967296.0L;
constexpr long double two63 = 9223372036854775808.0L;

// Returns the test inputs for S. One shared list is cast to each type, so values that do not fit
// become other bit patterns of S, such as 300 turning into 44 for uint8. Duplicates that arise
// this way are harmless.
template <class S>
std::vector<S> samples() {
  std::vector<S> out;
  if constexpr (std::is_integral_v<S>) {
    // The values sit on and beside the limits of the 8-, 16-, 32- and 64-bit types. (1 << 24) + 1
    // and (1LL << 53) + 1 are the first integers that float and double cannot hold, so they force
    // a rounding.
    const std::int64_t signed_values[] = {0, 1, 2, -1, -2, 42, 127, 128, -128, -129, 200, 255,
                                          256, 300, -300, 32767, 32768, -32768, -32769, 40000,
                                          65535, 65536, (1 << 24), (1 << 24) + 1,
                                          2147483647LL, 2147483648LL, -2147483648LL,
                                          -2147483649LL, 4294967295LL, 4294967296LL,
                                          (1LL << 53) + 1, INT64_MAX, INT64_MIN,
                                          0x123456789abcdefLL, -0x123456789abcdefLL};
    for (auto v : signed_values) out.push_back(static_cast<S>(v));
    // These exceed INT64_MAX and therefore need a list of their own; in int64 they become
    // negative.
    const std::uint64_t unsigned_values[] = {UINT64_MAX, (1ULL << 63) + 1, 0xfedcba9876543210ULL};
    for (auto v : unsigned_values) out.push_back(static_cast<S>(v));
  } else {
    // Fractions beside the integer limits tell truncation before the range check from truncation
    // after it: 2147483647.9 still fits int32, 2147483648.0 does not. For narrowing to float,
    // 3.4028234663852886e38 is the largest finite float and 3.4028235677973366e38 the halfway
    // point that rounds to infinity, while 1.4e-45 gives the smallest subnormal and 7e-46 falls
    // just under half of it and rounds to zero.
    const double values[] = {0.0, -0.0, 0.7, -0.7, 1.5, -1.5, 2.5, 127.9, 128.0, -128.5,
                             -129.0, 255.9, 256.0, 300.7, -300.7, 32767.9, 32768.0, -32769.0,
                             40000.5, -40000.5, 65535.9, 65536.0, 16777217.0, 2147483647.9,
                             2147483648.0, 2147483904.0, -2147483648.0, -2147483648.9,
                             -2147483649.0, -2147483904.0, -2147484160.0, 3e9, 4294967295.5,
                             4294967296.0, -4294967296.0, 1e10, -1e10, 9.2e18,
                             9223372036854775808.0, -9223372036854775808.0,
                             -9223372036854777856.0, 1.8e19, 18446744073709549568.0,
                             18446744073709551616.0, -1.8e19, 1e30, -1e30, 1e39, -1e39,
                             3.4028234663852886e38, 3.4028235677973366e38, 1e300, -1e300,
                             1e-40, -1e-40, 1.4e-45, 7e-46, 5e-324, 2.2250738585072014e-308,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
    // For float the cast rounds first, so some neighbours merge: 2147483647.9 becomes 2147483648.
    for (double v : values) out.push_back(static_cast<S>(v));
    // NaN with a payload.
    if constexpr (sizeof(S) == 4)
      out.push_back(std::bit_cast<S>(0x7fc12345u));
    else
      out.push_back(std::bit_cast<S>(0x7ff8123456789abcULL));
  }
  return out;
}

// ---- Reference: the conversion rules written out case by case ------------------------------

template <class D>
D wrap(long double integral) {  // integral value within [-2^64, 2^64), modulo 2^w
  // A 128-bit integer covers both the negative int64 values and the uint64 values up to 2^64 - 1.
  // Going through unsigned types keeps the low bits: -1 gives 255 for uint8, and 300 gives 300 -
  // 256 = 44.
  const __int128 x = integral < 0 ? -static_cast<__int128>(-integral) : static_cast<__int128>(integral);
  return static_cast<D>(static_cast<std::make_unsigned_t<D>>(static_cast<unsigned __int128>(x)));
}

// Fixed results of this library where no particular value is required: a float above the
// uint32 range (or +infinity) gives 0, one below it, -infinity and NaN give 2^31.
template <class D, class S>
D reference(S v) {
  // Equal types come first so that a NaN is handed on as it is instead of passing through long
  // double, which could set its quiet bit.
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (std::is_integral_v<S> && std::is_integral_v<D>) {
    // The detour through long double loses nothing because its 64-bit significand holds any int64
    // or uint64, so wrap() sees the exact integer.
    return wrap<D>(static_cast<long double>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    // long double holds every source exactly; one rounding to D follows.
    return static_cast<D>(static_cast<long double>(v));
  } else {
    // Floating to integer: truncate toward zero first, then test the range on the truncated value.
    // That is why 4294967295.9 still counts as inside uint32.
    const long double x = v;
    const bool nan = std::isnan(x);
    // NaN is replaced by 0 to keep t a plain number; within() still rejects it through the nan
    // flag, so that 0 is not mistaken for a result.
    const long double t = nan ? 0.0L : std::trunc(x);
    auto within = [&](long double lo, long double hi) { return !nan && t >= lo && t <= hi; };
    if constexpr (sizeof(D) <= 2) {
      // Narrow results go through int32. Out-of-range input becomes -2^31, whose low 8 and 16 bits
      // are zero, so 1e10 gives 0, whereas 300.7 truncates to 300 and gives 44.
      const long double t32 = within(-two31, two31 - 1) ? t : -two31;
      return wrap<D>(t32);
    } else if constexpr (std::is_same_v<D, std::int32_t>) {
      // Out-of-range values and NaN share one result, INT32_MIN, for both signs; the int64 branch
      // does the same with INT64_MIN.
      return within(-two31, two31 - 1) ? static_cast<D>(t) : INT32_MIN;
    } else if constexpr (std::is_same_v<D, std::int64_t>) {
      return within(-two63, two63 - 1) ? static_cast<D>(t) : INT64_MIN;
    } else if constexpr (std::is_same_v<D, std::uint64_t>) {
      // The upper half is handled by itself: from 2^63 up to 2^64 - 1 the value is kept, and from
      // 2^64 on, infinity included, the result is 0. The subtraction compares against 2^64 without
      // needing a larger constant.
      if (!nan && x >= two63) return t - two63 <= two63 - 1 ? wrap<D>(t) : 0;
      // Below 2^63 the value is treated as int64 and wrapped, so -1.0 gives UINT64_MAX. What
      // remains is NaN or lies below -2^63, and gives 2^63.
      return within(-two63, two63 - 1) ? wrap<D>(t) : (1ULL << 63);
    } else {
      static_assert(std::is_same_v<D, std::uint32_t>);
      // The accepted range runs from the int32 minimum to the uint32 maximum: -1.0 wraps to
      // 4294967295 and 3e9 is kept as it is.
      if (within(-two31, two32 - 1)) return wrap<D>(t);
      return !nan && x > 0 ? 0u : 0x80000000u;
    }
  }
}

// Copies the object representation, so later comparisons are on bits. As values, -0.0 would equal
// 0.0 and a NaN would not even equal itself.
template <class T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  // An empty vector may return a null data pointer, and memcpy must not be given one even for zero
  // bytes.
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Two digits per byte in memory order. Comparing these strings is as exact as comparing the bytes,
// and a failure prints both patterns in readable form.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// ---- Runner: one conversion checked in every buffer layout ----------------------------------

struct Conversion {
  // A complex element counts as one, so its size covers both parts: 16 bytes for a pair of
  // doubles. The split and merge modes are derived from whether the imaginary vectors are empty,
  // so such a case needs n of at least 1.
  int src_type, dst_type;
  size_t src_size, dst_size;  // bytes per element
  size_t n;
  Bytes src, src_imag;        // src_imag non-empty: merge
  Bytes expect, expect_imag;  // expect_imag non-empty: split
};

// Output buffers are filled with this byte before a call; finding it unchanged is the evidence
// that a position was not written.
constexpr unsigned char sentinel = 0xAB;

// Lays n elements of `size` bytes out at `stride` elements, behind `offset` bytes (odd
// offsets make the buffer misaligned for its element type), filling the gaps with `fill`.
Bytes lay_out(const Bytes& packed_elements, size_t size, size_t stride, size_t offset,
              unsigned char fill) {
  const size_t n = packed_elements.size() / size;
  // The gap after the last element is left out. Three 4-byte elements at stride 2 behind offset 1
  // take 1 + (2 * 2 + 1) * 4 = 21 bytes. With no elements only the offset remains, which avoids
  // the wraparound of n - 1.
  Bytes out(offset + (n == 0 ? 0 : ((n - 1) * stride + 1) * size), fill);
  for (size_t i = 0; i < n; ++i)
    std::memcpy(out.data() + offset + i * stride * size, packed_elements.data() + i * size, size);
  return out;
}

// First checks that the bytes outside the elements still hold the sentinel, then compares the
// elements. It returns void because the ASSERT macros leave a function with a plain return.
void expect_layout(const Bytes& buf, const Bytes& expect, size_t size, size_t stride,
                   size_t offset, const std::string& what) {
  const size_t n = expect.size() / size;
  for (size_t pos = 0; pos < buf.size(); ++pos) {
    // The offset test must come first, since pos - offset is unsigned and would wrap. Dividing by
    // size gives the slot, and slots divisible by the stride hold elements: with size 4, stride 2
    // and offset 1, bytes 1 to 4 are element 0 and bytes 5 to 8 are a gap.
    const bool in_element = pos >= offset && (pos - offset) / size % stride == 0;
    if (!in_element) {
      ASSERT_EQ(buf[pos], sentinel) << what << ": byte " << pos << " between elements written";
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* got = buf.data() + offset + i * stride * size;
    const unsigned char* want = expect.data() + i * size;
    ASSERT_EQ(hex(got, size), hex(want, size)) << what << ": element " << i;
  }
}

// Runs one conversion through the plain function and through the strided one, using the same
// packed input and expected bytes for each layout, so that contiguous, misaligned and gapped
// buffers must agree.
void run(const Conversion& c, const std::string& what) {
  const bool merge = !c.src_imag.empty(), split = !c.expect_imag.empty();
  struct Layout {
    size_t src_stride, dst_stride, offset;
    bool plain_function;
  };
  // The first two rows differ only in the entry point. The third shifts the buffers by one byte,
  // and the last two use unequal strides so that mixing up the source and destination stride
  // shows.
  const Layout layouts[] = {{1, 1, 0, true}, {1, 1, 0, false}, {1, 1, 1, false},
                            {3, 2, 0, false}, {2, 3, 1, false}};
  for (const Layout& l : layouts) {
    const std::string where = what + " strides " + std::to_string(l.src_stride) + "/" +
                              std::to_string(l.dst_stride) + " offset " +
                              std::to_string(l.offset) + (l.plain_function ? " (plain)" : "");
    // Source gaps hold 0xCD, not the sentinel, so a value read from a gap is distinguishable from
    // an output that was never written.
    const Bytes src = lay_out(c.src, c.src_size, l.src_stride, l.offset, 0xCD);
    const Bytes src_imag =
        merge ? lay_out(c.src_imag, c.src_size, l.src_stride, l.offset, 0xCD) : Bytes{};
    // The zeros only give lay_out the right size. The fill below then overwrites the element
    // positions too, so an element the call skips shows up as 0xAB.
    const Bytes blank(c.n * c.dst_size, 0);
    Bytes dst = lay_out(blank, c.dst_size, l.dst_stride, l.offset, sentinel);
    std::fill(dst.begin(), dst.end(), sentinel);
    // Copied after the fill, so the imaginary output starts from the same sentinel bytes and has
    // the same layout as the real one.
    Bytes dst_imag = split ? dst : Bytes{};
    // These pointers select the mode: a source imaginary buffer means merge, a destination one
    // means split, and null for both means a plain conversion.
    const void* si = merge ? src_imag.data() + l.offset : nullptr;
    void* di = split ? dst_imag.data() + l.offset : nullptr;
    const int r =
        l.plain_function
            ? velk_dt_convert(c.src_type, c.dst_type, src.data() + l.offset,
                              dst.data() + l.offset, c.n, si, di)
            : velk_dt_convert_with_strides(c.src_type, c.dst_type, src.data() + l.offset,
                                           l.src_stride, dst.data() + l.offset, l.dst_stride,
                                           c.n, si, di);
    ASSERT_EQ(r, 0) << where;
    expect_layout(dst, c.expect, c.dst_size, l.dst_stride, l.offset, where);
    if (split) expect_layout(dst_imag, c.expect_imag, c.dst_size, l.dst_stride, l.offset,
                             where + " imaginary");
    // A fatal assertion in expect_layout leaves only that helper, so the loop has to stop itself.
    // gtest remembers the failure for the rest of the test, so later conversions in the same test
    // then end after their first layout.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Failure messages name types by their numeric code, the same number that is passed to the
// library.
template <class T>
std::string name_of() {
  return std::to_string(code_of<T>);
}

// ---- Supported pairs ---------------------------------------------------------------------

bool is_real(int c) {
  for (int r : {1, 2, 4, 8, 16, 32, 64, 128, 4096, 8192})
    if (c == r) return true;
  return false;
}
bool is_cplx_code(int c) { return c == cplx_single || c == cplx_double; }
bool is_colour(int c) { return c == rgb || c == packed; }

// Ten real, two complex and two colour codes, followed by codes that must be refused, among them
// supported codes with extra high bits set and sums such as 96 = 32 + 64. Listing a supported code
// twice would change the totals checked at the end of the test.
const int probe_codes[] = {1, 2, 4, 8, 16, 32, 64, 128, 4096, 8192, cplx_single, cplx_double,
                           rgb, packed, 0, 0x10000, 0x20000, 0x4000, 0x8000, 0x40000,
                           0x40000001, 0x40000020, 0x40010000, 0x40000000, 0x40000400,
                           static_cast<int>(0x80000001u), static_cast<int>(0x80000080u),
                           static_cast<int>(0xC0000040u), static_cast<int>(0x80000400u), 3,
                           96, 12345, -1, 0x7fffffff};

// Tries each pair of probe codes in four modes and compares the answer with the rule written out
// below. Accepted pairs are called with n = 0 only; their values are covered by the other tests.
TEST(SampleConvert, SupportedSetIsExactlyThePairsAndModesListed) {
  size_t plain = 0, merged = 0, split = 0;
  for (int s : probe_codes) {
    for (int d : probe_codes) {
      for (int mode = 0; mode < 4; ++mode) {
        // Bit 0 of the mode supplies a source imaginary buffer and bit 1 a destination one. Mode 3
        // supplies both and has no accepted pair, so expected stays false there.
        const bool si = mode & 1, di = mode & 2;
        bool expected = false;
        if (mode == 0)
          expected = (is_real(s) && (is_real(d) || is_cplx_code(d))) || (is_cplx_code(s) && is_cplx_code(d)) ||
                     (is_colour(s) && is_colour(d));
        else if (mode == 1)
          expected = is_real(s) && is_cplx_code(d);
        else if (mode == 2)
          expected = is_cplx_code(s) && is_real(d);
        (mode == 0 ? plain : mode == 1 ? merged : split) += expected;

        // Refusals must leave every output untouched, whatever n is; accepted pairs with
        // n = 0 must not touch memory (null buffers would fault).
        unsigned char src[80], src_imag[80], dst[80], dst_imag[80];
        // Each buffer holds 80 bytes, which is five contiguous elements of the widest type, 16
        // bytes for complex double.
        std::memset(src, 0x11, sizeof src);
        std::memset(src_imag, 0x22, sizeof src_imag);
        std::memset(dst, sentinel, sizeof dst);
        std::memset(dst_imag, sentinel, sizeof dst_imag);
        const void* sip = si ? src_imag : nullptr;
        void* dip = di ? dst_imag : nullptr;
        const std::string what = std::to_string(s) + " -> " + std::to_string(d) + " mode " +
                                 std::to_string(mode);
        if (expected) {
          // The main buffers are null, but the imaginary pointers stay set where the mode asks for
          // them, because their presence is what selects merge or split.
          EXPECT_EQ(velk_dt_convert(s, d, nullptr, nullptr, 0, si ? src : nullptr,
                                    di ? dst : nullptr), 0) << what;
          EXPECT_EQ(velk_dt_convert_with_strides(s, d, nullptr, 2, nullptr, 3, 0,
                                                 si ? src : nullptr, di ? dst : nullptr), 0)
              << what;
        } else {
          EXPECT_EQ(velk_dt_convert(s, d, src, dst, 5, sip, dip), -1) << what;
          EXPECT_EQ(velk_dt_convert_with_strides(s, d, src, 1, dst, 1, 5, sip, dip), -1) << what;
          EXPECT_EQ(velk_dt_convert_with_strides(s, d, src, 2, dst, 3, 5, sip, dip), -1) << what;
          // A refusal does not depend on the count: an unsupported pair gives -1 even when there
          // is nothing to convert.
          EXPECT_EQ(velk_dt_convert(s, d, nullptr, nullptr, 0, sip, dip), -1) << what;
          for (size_t i = 0; i < sizeof dst; ++i) {
            ASSERT_EQ(dst[i], sentinel) << what;
            ASSERT_EQ(dst_imag[i], sentinel) << what;
          }
        }
      }
    }
  }
  // Plain pairs are 10 x 10 real to real, 10 x 2 real to complex, 2 x 2 complex to complex and 2 x
  // 2 colour, together 128. Merge and split have 10 x 2 pairs each.
  EXPECT_EQ(plain, 128u);
  EXPECT_EQ(merged, 20u);
  EXPECT_EQ(split, 20u);
}

// ---- Values of every pair -----------------------------------------------------------------

// The value tests run once per instruction-set level of the loops (baseline, AVX2,
// AVX-512): each level must give the same bits.
class SampleConvertValues : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    using namespace Velk::convert::detail;
    // Skipping in SetUp also keeps the test body from running, so a CPU without the level reports
    // a skip and not a failure.
    if (GetParam() > simd_level_supported()) GTEST_SKIP() << "CPU lacks level " << GetParam();
    // use_simd_level returns a level, and it must be the one asked for; otherwise the test would
    // pass while exercising other loops.
    ASSERT_EQ(use_simd_level(GetParam()), GetParam());
  }
  void TearDown() override {
    using namespace Velk::convert::detail;
    // The selected level outlives the test object, so it is put back for the tests that follow.
    // gtest calls TearDown after a skipped SetUp as well.
    use_simd_level(simd_level_supported());
  }
};

// The parameter indexes the array directly, so a new level needs a name here as well as a value in
// the instantiation. gtest accepts only letters, digits and underscores in these names.
std::string level_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Baseline", "Avx2", "Avx512"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Levels, SampleConvertValues, ::testing::Values(0, 1, 2), level_name);

// Covers the 100 combinations of the ten real types. The lambda arguments serve only to carry a
// type for decltype; their values are not used.
TEST_P(SampleConvertValues, EveryRealPairFollowsTheRules) {
  for_each_type<Reals>([](auto s) {
    using S = decltype(s);
    for_each_type<Reals>([](auto d) {
      using D = decltype(d);
      const auto in = samples<S>();
      std::vector<D> out;
      for (S v : in) out.push_back(reference<D>(v));
      run({code_of<S>, code_of<D>, sizeof(S), sizeof(D), in.size(), bytes_of(in), {},
           bytes_of(out), {}},
          name_of<S>() + " -> " + name_of<D>());
    });
  });
}

TEST_P(SampleConvertValues, RealToComplexHasPositiveZeroImaginaryParts) {
  for_each_type<Reals>([](auto s) {
    using S = decltype(s);
    for_each_type<std::tuple<float, double>>([](auto c) {
      using C = decltype(c);
      const auto in = samples<S>();
      std::vector<C> out;
      for (S v : in) {
        out.push_back(reference<C>(v));
        // The expected imaginary part is +0.0, all bits zero; because the comparison is on bytes,
        // a -0.0 would fail.
        out.push_back(C(0));
      }
      run({code_of<S>, cplx_code_of<C>, sizeof(S), 2 * sizeof(C), in.size(), bytes_of(in), {},
           bytes_of(out), {}},
          name_of<S>() + " -> complex " + name_of<C>());
    });
  });
}

TEST_P(SampleConvertValues, MergeTakesImaginaryPartsFromTheSecondBuffer) {
  for_each_type<Reals>([](auto s) {
    using S = decltype(s);
    for_each_type<std::tuple<float, double>>([](auto c) {
      using C = decltype(c);
      const auto re = samples<S>();
      auto im = re;
      // Reversing the list gives the two parts of an element different values almost everywhere,
      // so swapped or duplicated parts are noticed.
      std::reverse(im.begin(), im.end());
      std::vector<C> out;
      for (size_t i = 0; i < re.size(); ++i) {
        out.push_back(reference<C>(re[i]));
        out.push_back(reference<C>(im[i]));
      }
      run({code_of<S>, cplx_code_of<C>, sizeof(S), 2 * sizeof(C), re.size(), bytes_of(re),
           bytes_of(im), bytes_of(out), {}},
          "merge " + name_of<S>() + " -> complex " + name_of<C>());
    });
  });
}

TEST_P(SampleConvertValues, SplitConvertsBothPartsToTheRealType) {
  for_each_type<std::tuple<float, double>>([](auto c) {
    using C = decltype(c);
    for_each_type<Reals>([](auto d) {
      using D = decltype(d);
      const auto re = samples<C>();
      auto im = re;
      std::reverse(im.begin(), im.end());
      std::vector<C> in;
      std::vector<D> out_re, out_im;
      for (size_t i = 0; i < re.size(); ++i) {
        in.push_back(re[i]);
        in.push_back(im[i]);
        out_re.push_back(reference<D>(re[i]));
        out_im.push_back(reference<D>(im[i]));
      }
      // The source element is a pair, hence 2 * sizeof(C), while each of the two outputs holds
      // single D values. A non-empty last member is what makes run() pass a second output buffer.
      run({cplx_code_of<C>, code_of<D>, 2 * sizeof(C), sizeof(D), re.size(), bytes_of(in), {},
           bytes_of(out_re), bytes_of(out_im)},
          "split complex " + name_of<C>() + " -> " + name_of<D>());
    });
  });
}

// Includes equal source and destination types, where reference() hands the parts through unchanged
// and the bits must survive, NaN payloads included.
TEST_P(SampleConvertValues, ComplexToComplexConvertsEachPart) {
  for_each_type<std::tuple<float, double>>([](auto s) {
    using S = decltype(s);
    for_each_type<std::tuple<float, double>>([](auto d) {
      using D = decltype(d);
      const auto re = samples<S>();
      auto im = re;
      std::reverse(im.begin(), im.end());
      std::vector<S> in;
      std::vector<D> out;
      for (size_t i = 0; i < re.size(); ++i) {
        in.insert(in.end(), {re[i], im[i]});
        out.insert(out.end(), {reference<D>(re[i]), reference<D>(im[i])});
      }
      run({cplx_code_of<S>, cplx_code_of<D>, 2 * sizeof(S), 2 * sizeof(D), re.size(),
           bytes_of(in), {}, bytes_of(out), {}},
          "complex " + name_of<S>() + " -> complex " + name_of<D>());
    });
  });
}

TEST_P(SampleConvertValues, ColourCodes) {
  const Bytes rgb_in = {0x11, 0x22, 0x33, 0xff, 0x00, 0x80};
  const std::vector<std::uint32_t> packed_in = {0x44332211u, 0x00ff0080u};
  // The first rgb byte lands in the lowest byte of the packed word and the top byte is zero: 11 22
  // 33 becomes 0x00332211.
  run({rgb, packed, 3, 4, 2, rgb_in, {}, bytes_of(std::vector<std::uint32_t>{0x00332211u, 0x008000ffu}), {}},
      "rgb -> packed");
  run({packed, rgb, 4, 3, 2, bytes_of(packed_in), {}, Bytes{0x33, 0x22, 0x11, 0xff, 0x00, 0x80}, {}},
      "packed -> rgb");
  // With equal codes the bytes are copied, so in the packed case below even the top byte 0x44 is
  // kept.
  run({rgb, rgb, 3, 3, 2, rgb_in, {}, rgb_in, {}}, "rgb -> rgb");
  run({packed, packed, 4, 4, 2, bytes_of(packed_in), {}, bytes_of(packed_in), {}},
      "packed -> packed");
}

// ---- The worked examples, spelled out independently of the reference ------------------------

template <class S, class D>
D convert_one(S v) {
  D out{};
  // EXPECT is used because this function returns a value, and the ASSERT macros compile only in
  // functions returning void. The two imaginary arguments are left at their defaults.
  EXPECT_EQ(velk_dt_convert(code_of<S>, code_of<D>, &v, &out, 1), 0);
  return out;
}

TEST_P(SampleConvertValues, WorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Integers wrap, never saturate.
  EXPECT_EQ((convert_one<std::uint16_t, std::uint8_t>(300)), 44);
  EXPECT_EQ((convert_one<std::int8_t, std::uint16_t>(-1)), 65535);
  EXPECT_EQ((convert_one<std::uint8_t, std::int8_t>(200)), -56);
  // 2147483653 - 2^32 = -2147483643.
  EXPECT_EQ((convert_one<std::uint32_t, std::int32_t>(2147483653u)), -2147483643);
  // Integers round to nearest.
  EXPECT_EQ((convert_one<std::int32_t, float>((1 << 24) + 1)), 16777216.0f);
  EXPECT_EQ((convert_one<std::uint64_t, float>(UINT64_MAX)), 18446744073709551616.0f);
  EXPECT_EQ((convert_one<std::uint64_t, double>(UINT64_MAX)), 18446744073709551616.0);
  EXPECT_FALSE(std::signbit(convert_one<std::int32_t, float>(0)));
  // Floats truncate; 8- and 16-bit results are the low bits of a 32-bit truncation.
  EXPECT_EQ((convert_one<double, std::uint8_t>(300.7)), 44);
  EXPECT_EQ((convert_one<double, std::uint8_t>(-1.5)), 255);
  EXPECT_EQ((convert_one<double, std::uint8_t>(-0.7)), 0);
  EXPECT_EQ((convert_one<double, std::int8_t>(128.0)), -128);
  // The low 8 bits of -129 are those of -129 + 256 = 127.
  EXPECT_EQ((convert_one<double, std::int8_t>(-129.0)), 127);
  EXPECT_EQ((convert_one<double, std::int16_t>(40000.5)), 40000 - 65536);
  // None of these fit int32, so the 32-bit step gives -2^31; its low bits are zero, which is why
  // the 8- and 16-bit results are 0 while int32 shows INT32_MIN.
  for (double v : {nan, inf, -inf, 1e10, -3e9}) {
    EXPECT_EQ((convert_one<double, std::uint8_t>(v)), 0) << v;
    EXPECT_EQ((convert_one<float, std::uint8_t>(static_cast<float>(v))), 0) << v;
    EXPECT_EQ((convert_one<double, std::int16_t>(v)), 0) << v;
    EXPECT_EQ((convert_one<double, std::int32_t>(v)), INT32_MIN) << v;
  }
  for (double v : {nan, inf, -inf, 1e19, -1e19}) {
    EXPECT_EQ((convert_one<double, std::int64_t>(v)), INT64_MIN) << v;
    EXPECT_EQ((convert_one<float, std::int64_t>(static_cast<float>(v))), INT64_MIN) << v;
  }
  EXPECT_EQ((convert_one<double, std::uint64_t>(nan)), 1ULL << 63);
  EXPECT_EQ((convert_one<double, std::uint64_t>(-inf)), 1ULL << 63);
  EXPECT_EQ((convert_one<double, std::uint64_t>(-1e19)), 1ULL << 63);
  EXPECT_EQ((convert_one<double, std::uint64_t>(18446744073709551616.0)), 0u);
  EXPECT_EQ((convert_one<double, std::uint64_t>(inf)), 0u);
  // This is 2^64 - 2048, the largest double below 2^64, so it must be kept, while the next double
  // up, 2^64 itself, gives 0.
  EXPECT_EQ((convert_one<double, std::uint64_t>(18446744073709549568.0)), 18446744073709549568u);
  EXPECT_EQ((convert_one<double, std::uint64_t>(-1.0)), UINT64_MAX);
  EXPECT_EQ((convert_one<double, std::uint32_t>(-1.0)), UINT32_MAX);
  EXPECT_EQ((convert_one<double, std::uint32_t>(-2147483648.0)), 2147483648u);
  EXPECT_EQ((convert_one<double, std::uint32_t>(4294967295.9)), UINT32_MAX);
  EXPECT_EQ((convert_one<float, std::uint32_t>(3e9f)), 3000000000u);
  // Floating to floating.
  EXPECT_TRUE(std::signbit(convert_one<double, double>(-0.0)));
  EXPECT_EQ((convert_one<double, float>(1e39)), std::numeric_limits<float>::infinity());
  EXPECT_EQ((convert_one<double, float>(-1e39)), -std::numeric_limits<float>::infinity());
  EXPECT_EQ((convert_one<double, float>(1e-40)), 1e-40f);  // stays subnormal
  // Guards against flushing to zero: 1e-40 lies below the smallest normal float, about 1.18e-38.
  EXPECT_NE((convert_one<double, float>(1e-40)), 0.0f);
  EXPECT_TRUE(std::isnan(convert_one<double, float>(nan)));
  // Same code: the bits, NaN payload included.
  const std::uint64_t payload = 0x7ff4000000000001ULL;  // signalling NaN
  // An arithmetic conversion would set the quiet bit of this NaN, so the check holds only if the
  // bits are copied.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(convert_one<double, double>(std::bit_cast<double>(payload))),
            payload);
}

TEST_P(SampleConvertValues, ComplexPartsJoinAndSplit) {
  // int32 into cplx_single: plain gives +0.0 imaginary parts, merge takes them from src_imag.
  const std::int32_t re[] = {1, -2, 3};
  const std::int32_t im[] = {-4, 5, -6};
  std::complex<float> out[3];
  ASSERT_EQ(velk_dt_convert(32, cplx_single, re, out, 3), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].real(), float(re[i]));
    // Compares bits because -0.0 == 0.0 would hold for a plain comparison.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i].imag()), 0u);
  }
  ASSERT_EQ(velk_dt_convert(32, cplx_single, re, out, 3, im, nullptr), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], std::complex<float>(float(re[i]), float(im[i])));

  // cplx_double to int32 only by split.
  const std::complex<double> c[] = {{1.9, -2.9}, {-300.5, 1e10}};
  std::int32_t r[2] = {7, 7}, i[2] = {7, 7};
  // Without a destination for the imaginary parts the call is refused, and the 7 checked next
  // shows that r was not written.
  EXPECT_EQ(velk_dt_convert(cplx_double, 32, c, r, 2), -1);
  EXPECT_EQ(r[0], 7);
  ASSERT_EQ(velk_dt_convert(cplx_double, 32, c, r, 2, nullptr, i), 0);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(i[0], -2);
  EXPECT_EQ(r[1], -300);
  // 1e10 does not fit int32, so the imaginary part of the second element takes the out-of-range
  // result.
  EXPECT_EQ(i[1], INT32_MIN);

  // Both imaginary buffers: refused for every pair.
  EXPECT_EQ(velk_dt_convert(32, cplx_single, re, out, 3, im, i), -1);
  EXPECT_EQ(velk_dt_convert(cplx_double, 32, c, r, 2, im, i), -1);
}

TEST(SampleConvert, ZeroStrides) {
  // Source stride 0 repeats element 0; destination stride 0 keeps the last element.
  const std::int16_t src[] = {-5, 6, 7, 8};
  double dst[4] = {9, 9, 9, 9};
  ASSERT_EQ(velk_dt_convert_with_strides(8, 128, src, 0, dst, 1, 4), 0);
  for (double v : dst) EXPECT_EQ(v, -5.0);
  double one[2] = {9, 9};
  // The four values -5, 6, 7, 8 go to the same slot, so 8 must remain, and the untouched 9 in
  // one[1] shows that nothing was written past it.
  ASSERT_EQ(velk_dt_convert_with_strides(8, 128, src, 1, one, 0, 4), 0);
  EXPECT_EQ(one[0], 8.0);
  EXPECT_EQ(one[1], 9.0);
  // Same code with stride 0 on either side.
  std::int16_t copy[2] = {1, 1};
  ASSERT_EQ(velk_dt_convert_with_strides(8, 8, src, 1, copy, 0, 4), 0);
  EXPECT_EQ(copy[0], 8);
  EXPECT_EQ(copy[1], 1);
  // The source starts at the third element, 7, and stride 0 repeats it into both slots.
  ASSERT_EQ(velk_dt_convert_with_strides(8, 8, src + 2, 0, copy, 1, 2), 0);
  EXPECT_EQ(copy[0], 7);
  EXPECT_EQ(copy[1], 7);
  // Split with destination stride 0: both parts keep the last element.
  const std::complex<float> c[] = {{1, 2}, {3, 4}};
  std::uint8_t r = 0, i = 0;
  ASSERT_EQ(velk_dt_convert_with_strides(cplx_single, 1, c, 1, &r, 0, 2, nullptr, &i), 0);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(i, 4);
}

TEST(SampleConvert, CountsAndStridesBeyondAnyBufferAreRefused) {
  // Counts and strides whose byte extent no buffer can have would wrap the addresses;
  // such calls are refused like an unsupported pair and write nothing.
  const double src[2] = {1.5, -2.5};
  double dst[2] = {9, 9};
  float re[2] = {7, 7}, im[2] = {7, 7};
  // With a 64-bit size_t, max / 8 + 2 is 2^61 + 1, and times 8 bytes that wraps to 8, so a check
  // on the wrapped product would take it for one element. max / 16 + 1 is 2^60, whose 2^63 bytes
  // do not wrap but exceed the largest possible object. In the stride times count row, 2^30 * 2^34
  // wraps to 0.
  const size_t max = std::numeric_limits<size_t>::max();
  struct Case {
    const char* what;
    int src_type, dst_type;
    size_t src_stride, dst_stride, n;
    const void* src_imag;
    void* dst_imag;
  } cases[] = {
      {"copy, n x 8 wraps to 8", 128, 128, 1, 1, max / 8 + 2, nullptr, nullptr},
      {"copy, n x 8 beyond any object", 128, 128, 1, 1, max / 16 + 1, nullptr, nullptr},
      {"conversion, n x 8 wraps", 128, 64, 1, 1, max / 8 + 2, nullptr, nullptr},
      {"source stride", 128, 64, max / 8, 1, 2, nullptr, nullptr},
      {"destination stride", 64, 128, 1, max / 4, 2, nullptr, nullptr},
      {"stride times count", 128, 128, 1u << 30, 1, size_t(1) << 34, nullptr, nullptr},
      {"split", cplx_double, 64, max / 16, 1, 2, nullptr, im},
      {"merge", 128, cplx_single, 1, max / 8 + 1, 2, src, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const void* in = c.src_type == cplx_double ? static_cast<const void*>(src) : src;
    void* out = c.dst_type == 64 ? static_cast<void*>(re) : dst;
    // The plain function takes no strides, so it is tried only for the contiguous rows without
    // imaginary buffers.
    if (c.src_stride == 1 && c.dst_stride == 1 && !c.src_imag && !c.dst_imag) {
      EXPECT_EQ(velk_dt_convert(c.src_type, c.dst_type, in, out, c.n), -1);
    }
    EXPECT_EQ(velk_dt_convert_with_strides(c.src_type, c.dst_type, in, c.src_stride, out,
                                           c.dst_stride, c.n, c.src_imag, c.dst_imag),
              -1);
    // The buffers hold two elements each, so the refusal has to come before the first write; the
    // initial 9 and 7 must still be there.
    EXPECT_EQ(dst[0], 9.0);
    EXPECT_EQ(re[0], 7.0f);
    EXPECT_EQ(im[0], 7.0f);
  }
}

TEST_P(SampleConvertValues, LongBuffersTakeTheVectorPathsAndTheirTails) {
  // Lengths around vector widths exercise the main loops and their remainders.
  for (size_t n : {size_t(1), size_t(7), size_t(31), size_t(64), size_t(1000), size_t(1027)}) {
    std::vector<double> src(n);
    // Signs alternate and magnitudes grow by 1e7 per step, so long buffers mix in-range and
    // out-of-range values within one vector. For uint32, k = 1 is -9999999.5 and wraps to
    // 4284967297, k = 429 falls below -2^31 and gives 2^31, and k = 430 exceeds the range and
    // gives 0.
    for (size_t k = 0; k < n; ++k) src[k] = (k % 2 ? -1.0 : 1.0) * double(k) * 1e7 + 0.5;
    // Puts one NaN in the middle of the buffer; for n = 1 it is the only element.
    src[n / 2] = std::numeric_limits<double>::quiet_NaN();
    // The extra element at the end is a guard: a tail loop that writes a full vector would
    // overwrite it.
    std::vector<std::uint32_t> dst(n + 1, 0xAAAAAAAAu);
    ASSERT_EQ(velk_dt_convert(128, 16, src.data(), dst.data(), n), 0);
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(dst[k], reference<std::uint32_t>(src[k])) << n << " " << k;
    EXPECT_EQ(dst[n], 0xAAAAAAAAu);
    // The same input again for int64, where the finite values all fit and only the NaN gives
    // INT64_MIN.
    std::vector<std::int64_t> wide(n + 1, 42);
    ASSERT_EQ(velk_dt_convert(128, 8192, src.data(), wide.data(), n), 0);
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(wide[k], reference<std::int64_t>(src[k])) << n << " " << k;
    EXPECT_EQ(wide[n], 42);
  }
}

}  // namespace

#include "VelkIo/convert/convert.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "VelkIo/convert/element_rules.hpp"
#include "VelkIo/convert/simd_level.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace {

using Velk::convert::convert_element;
using std::size_t;

// Samples are read and written through memcpy: buffers handed in from files and other
// processes need not be aligned to their element type, and the compiler turns these into
// plain (vector) moves.
template <class T>
inline T _s_load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void _s_store(std::byte* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}

// A complex sample is its real part followed by its imaginary part. Parts are moved one by
// one rather than as a structure: the vectoriser handles scalar accesses best.
template <class F>
struct Cplx {
  F re, im;
};
static_assert(sizeof(Cplx<float>) == 8 && sizeof(Cplx<double>) == 16);

template <class F>
inline Cplx<F> _s_load_cplx(const std::byte* p) {
  return {_s_load<F>(p), _s_load<F>(p + sizeof(F))};
}
template <class F>
inline void _s_store_cplx(std::byte* p, F re, F im) {
  _s_store(p, re);
  _s_store(p + sizeof(F), im);
}

struct Buffers {
  const std::byte* src;
  const std::byte* src_imag;
  std::byte* dst;
  std::byte* dst_imag;
};

// One element step: reads source element i, writes destination element j.
template <class S, class D>
struct Real_to_real {
  static void step(const Buffers& b, size_t i, size_t j) {
    _s_store(b.dst + j * sizeof(D), convert_element<D>(_s_load<S>(b.src + i * sizeof(S))));
  }
};

template <class S, class C>
struct Real_to_complex {
  static void step(const Buffers& b, size_t i, size_t j) {
    _s_store_cplx(b.dst + j * sizeof(Cplx<C>),
                  convert_element<C>(_s_load<S>(b.src + i * sizeof(S))), C(0));
  }
};

template <class S, class C>
struct Complex_to_complex {
  static void step(const Buffers& b, size_t i, size_t j) {
    const auto v = _s_load_cplx<S>(b.src + i * sizeof(Cplx<S>));
    _s_store_cplx(b.dst + j * sizeof(Cplx<C>), convert_element<C>(v.re),
                  convert_element<C>(v.im));
  }
};

template <class S, class C>
struct Merge {
  static void step(const Buffers& b, size_t i, size_t j) {
    _s_store_cplx(b.dst + j * sizeof(Cplx<C>),
                  convert_element<C>(_s_load<S>(b.src + i * sizeof(S))),
                  convert_element<C>(_s_load<S>(b.src_imag + i * sizeof(S))));
  }
};

template <class C, class D>
struct Split {
  static void step(const Buffers& b, size_t i, size_t j) {
    const auto v = _s_load_cplx<C>(b.src + i * sizeof(Cplx<C>));
    _s_store(b.dst + j * sizeof(D), convert_element<D>(v.re));
    _s_store(b.dst_imag + j * sizeof(D), convert_element<D>(v.im));
  }
};

// RGB bytes (b0, b1, b2) pack to b0 | b1 << 8 | b2 << 16; a packed value unpacks to its
// bytes 2, 1, 0. The two directions are deliberately not inverse to each other.
struct Rgb_to_packed {
  static void step(const Buffers& b, size_t i, size_t j) {
    const std::byte* p = b.src + i * 3;
    _s_store(b.dst + j * 4, std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                std::uint32_t(p[2]) << 16);
  }
};

struct Packed_to_rgb {
  static void step(const Buffers& b, size_t i, size_t j) {
    const auto v = _s_load<std::uint32_t>(b.src + i * 4);
    std::byte* p = b.dst + j * 3;
    p[0] = std::byte(v >> 16);
    p[1] = std::byte(v >> 8);
    p[2] = std::byte(v);
  }
};

// Same code: bits are copied as they are (NaN payloads and -0.0 included).
template <size_t Size>
struct Copy {
  static void step(const Buffers& b, size_t i, size_t j) {
    std::memcpy(b.dst + j * Size, b.src + i * Size, Size);
  }
};

// The buffers are taken by value so that the compiler knows stores to the destination
// cannot change the pointers: the counted loops then vectorise.
using Loop = void (*)(Buffers b, size_t src_stride, size_t dst_stride, size_t n);

// Each contiguous loop is compiled once per instruction-set level and the level is chosen
// at run time. The element rules are explicit comparisons and selects, so every level
// gives the same bits; only the speed differs (64-bit integer conversions, for one, have
// vector instructions only from AVX-512 on).
#if defined(__x86_64__)
#define VELK_CONVERT_TARGET_AVX2 __attribute__((target("avx2")))
#define VELK_CONVERT_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512bw")))
#else
#define VELK_CONVERT_TARGET_AVX2
#define VELK_CONVERT_TARGET_AVX512
#endif

template <class Op>
void _s_contiguous(Buffers b, size_t, size_t, size_t n) {
  for (size_t i = 0; i < n; ++i) Op::step(b, i, i);
}

template <class Op>
VELK_CONVERT_TARGET_AVX2 void _s_contiguous_avx2(Buffers b, size_t, size_t, size_t n) {
  for (size_t i = 0; i < n; ++i) Op::step(b, i, i);
}

template <class Op>
VELK_CONVERT_TARGET_AVX512 void _s_contiguous_avx512(Buffers b, size_t, size_t, size_t n) {
  for (size_t i = 0; i < n; ++i) Op::step(b, i, i);
}

template <class Op>
void _s_strided(Buffers b, size_t src_stride, size_t dst_stride, size_t n) {
  for (size_t i = 0; i < n; ++i) Op::step(b, i * src_stride, i * dst_stride);
}

template <size_t Size>
void _s_move(Buffers b, size_t, size_t, size_t n) {
  std::memmove(b.dst, b.src, n * Size);
}

constexpr int simd_levels = 3;

struct Entry {
  Loop contiguous[simd_levels];  // by level: baseline, AVX2, AVX-512
  Loop strided;
};

template <class Op>
constexpr Entry _s_entry() {
#if defined(__x86_64__)
  return {{&_s_contiguous<Op>, &_s_contiguous_avx2<Op>, &_s_contiguous_avx512<Op>},
          &_s_strided<Op>};
#else
  return {{&_s_contiguous<Op>, &_s_contiguous<Op>, &_s_contiguous<Op>}, &_s_strided<Op>};
#endif
}

template <size_t Size>
constexpr Entry _s_copy_entry() {
  return {{&_s_move<Size>, &_s_move<Size>, &_s_move<Size>}, &_s_strided<Copy<Size>>};
}

int _s_supported_level() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
    return 2;
  if (avx2) return 1;
#endif
  return 0;
}

struct Level {
  int supported = _s_supported_level();
  std::atomic<int> in_use{supported};
};

// Detected once, on first use; afterwards only read (tests may lower it).
Level& _s_level() {
  static Level level;
  return level;
}

// ---- Selection tables ----------------------------------------------------------------

template <class... T>
struct Types {
  template <size_t I>
  using at = std::tuple_element_t<I, std::tuple<T...>>;
  static constexpr size_t size = sizeof...(T);
};

// In the order of real_index() below.
using Reals = Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                    std::int32_t, float, double, std::uint64_t, std::int64_t>;
using Components = Types<float, double>;

constexpr int real_index(int code) {
  switch (code) {
    case velk_dt_uint8: return 0;
    case velk_dt_int8: return 1;
    case velk_dt_uint16: return 2;
    case velk_dt_int16: return 3;
    case velk_dt_uint32: return 4;
    case velk_dt_int32: return 5;
    case velk_dt_single: return 6;
    case velk_dt_double: return 7;
    case velk_dt_uint64: return 8;
    case velk_dt_int64: return 9;
    default: return -1;
  }
}

constexpr int complex_index(int code) {
  switch (code) {
    case velk_dt_cplx_single: return 0;
    case velk_dt_cplx_double: return 1;
    default: return -1;
  }
}

constexpr int colour_index(int code) {
  switch (code) {
    case velk_dt_rgb: return 0;
    case velk_dt_packed_color: return 1;
    default: return -1;
  }
}

// Row-major table of Op<S, D> over the two type lists. With same_is_copy, equal types
// (the diagonal of a square table) copy the samples instead.
template <class Rows, class Cols, template <class, class> class Op, bool same_is_copy,
          size_t... K>
constexpr auto _s_table(std::index_sequence<K...>) {
  return std::array<Entry, sizeof...(K)>{[] {
    using S = typename Rows::template at<K / Cols::size>;
    using D = typename Cols::template at<K % Cols::size>;
    if constexpr (same_is_copy && std::is_same_v<S, D>)
      return _s_copy_entry<sizeof(S)>();
    else
      return _s_entry<Op<S, D>>();
  }()...};
}

template <class Rows, class Cols, template <class, class> class Op, bool same_is_copy = false>
constexpr auto _s_table() {
  return _s_table<Rows, Cols, Op, same_is_copy>(
      std::make_index_sequence<Rows::size * Cols::size>());
}

constexpr auto real_to_real = _s_table<Reals, Reals, Real_to_real, true>();
constexpr auto real_to_complex = _s_table<Reals, Components, Real_to_complex>();
constexpr auto merge = _s_table<Reals, Components, Merge>();
constexpr auto split = _s_table<Components, Reals, Split>();
constexpr std::array<Entry, 4> complex_to_complex{
    _s_copy_entry<sizeof(Cplx<float>)>(), _s_entry<Complex_to_complex<float, double>>(),
    _s_entry<Complex_to_complex<double, float>>(), _s_copy_entry<sizeof(Cplx<double>)>()};
constexpr std::array<Entry, 4> colour_to_colour{
    _s_copy_entry<sizeof(_s_velk_RGB)>(), _s_entry<Rgb_to_packed>(), _s_entry<Packed_to_rgb>(),
    _s_copy_entry<4>()};

// The one place that decides which pairs and modes are supported; both exported
// functions go through it, so their supported sets are the same.
const Entry* _s_select(int src_type, int dst_type, bool src_imag, bool dst_imag) {
  if (src_imag && dst_imag) return nullptr;
  const int rs = real_index(src_type), rd = real_index(dst_type);
  const int cs = complex_index(src_type), cd = complex_index(dst_type);
  if (src_imag) return rs >= 0 && cd >= 0 ? &merge[rs * 2 + cd] : nullptr;
  if (dst_imag) return cs >= 0 && rd >= 0 ? &split[cs * 10 + rd] : nullptr;
  if (rs >= 0 && rd >= 0) return &real_to_real[rs * 10 + rd];
  if (rs >= 0 && cd >= 0) return &real_to_complex[rs * 2 + cd];
  if (cs >= 0 && cd >= 0) return &complex_to_complex[cs * 2 + cd];
  const int ks = colour_index(src_type), kd = colour_index(dst_type);
  if (ks >= 0 && kd >= 0) return &colour_to_colour[ks * 2 + kd];
  return nullptr;
}

// Whether n elements of `size` bytes, `stride` elements apart, span a range of bytes that a
// buffer can have. A count or stride beyond that would wrap the element addresses, so the
// call is refused like an unsupported pair.
bool _s_extent_fits(size_t n, size_t stride, size_t size) {
  size_t last, extent, bytes;
  return !__builtin_mul_overflow(n - 1, stride, &last) &&
         !__builtin_add_overflow(last, size_t(1), &extent) &&
         !__builtin_mul_overflow(extent, size, &bytes) &&
         bytes <= static_cast<size_t>(PTRDIFF_MAX);
}

}  // namespace

extern "C" int velk_dt_convert(int src_type, int dst_type, const void* src, void* dst, size_t n,
                               const void* src_imag, void* dst_imag) noexcept {
  return velk_dt_convert_with_strides(src_type, dst_type, src, 1, dst, 1, n, src_imag, dst_imag);
}

extern "C" int velk_dt_convert_with_strides(int src_type, int dst_type, const void* src,
                                            size_t src_stride, void* dst, size_t dst_stride,
                                            size_t n, const void* src_imag,
                                            void* dst_imag) noexcept {
  const Entry* e = _s_select(src_type, dst_type, src_imag != nullptr, dst_imag != nullptr);
  if (!e) return -1;
  if (n == 0) return 0;
  if (!_s_extent_fits(n, src_stride, velk_dt_get_size(src_type)) ||
      !_s_extent_fits(n, dst_stride, velk_dt_get_size(dst_type)))
    return -1;
  const Buffers b{static_cast<const std::byte*>(src), static_cast<const std::byte*>(src_imag),
                  static_cast<std::byte*>(dst), static_cast<std::byte*>(dst_imag)};
  const Loop loop = src_stride == 1 && dst_stride == 1
                        ? e->contiguous[_s_level().in_use.load(std::memory_order_relaxed)]
                        : e->strided;
  loop(b, src_stride, dst_stride, n);
  return 0;
}

namespace Velk::convert::detail {

int simd_level_supported() { return _s_level().supported; }

int use_simd_level(int level) {
  Level& l = _s_level();
  const int used = level < 0 ? 0 : level > l.supported ? l.supported : level;
  l.in_use.store(used, std::memory_order_relaxed);
  return used;
}

}  // namespace Velk::convert::detail

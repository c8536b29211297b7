// Throughput of the raw sample conversion for every supported type pair, beside memcpy of
// the same bytes. Names: convert/<mode>/<source>/<destination>/<n> and
// memcpy/<bytes per element>/<n>; bench/convert_vs_numpy.py reads them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "VelkIo/convert/convert.hpp"

namespace {

// Times velk_dt_convert over pairs of sample types, with memcpy at the same element widths as a
// yardstick. register_all walks the three type tables and passes pairs to add, which builds the
// benchmark's name and binds both types and the mode to bm_convert. bm_convert allocates and fills
// its buffers before the timed loop, so the loop holds little but the conversion itself.
// Registration has to come before RunSpecifiedBenchmarks in main, which runs only what is
// registered by then.
struct Type {
  const char* name;
  int code;
  // Bytes of one whole element: 16 for cplx_double with both its parts, 3 for rgb. Buffer sizes
  // and byte rates are computed from it.
  std::size_t size;
  bool floating;
};

const Type reals[] = {{"uint8", 1, 1, false},    {"int8", 2, 1, false},
                      {"uint16", 4, 2, false},   {"int16", 8, 2, false},
                      {"uint32", 16, 4, false},  {"int32", 32, 4, false},
                      {"single", 64, 4, true},   {"double", 128, 8, true},
                      {"uint64", 4096, 8, false}, {"int64", 8192, 8, false}};
const Type complexes[] = {{"cplx_single", 0x40000040, 8, true},
                          {"cplx_double", 0x40000080, 16, true}};
const Type colours[] = {{"rgb", 1024, 3, false}, {"packed", 2048, 4, false}};

// 2^20, or 1,048,576 elements; every pair runs at this size.
constexpr std::size_t n_small = std::size_t(1) << 20;
// 2^26, or 67,108,864 elements. A cplx_double buffer then takes 1 GiB, and bm_convert holds at
// least two buffers, so only the pairs in large_pair run at this size.
constexpr std::size_t n_large = std::size_t(1) << 26;

// A buffer as NumPy would hold it: page-aligned, huge pages allowed, touched once before
// the measurement so that page faults stay out of it.
class Buffer {
 public:
  explicit Buffer(std::size_t bytes) {
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up to whole pages:
    // 5000 bytes become 8192, and 0 stays 0.
    const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    // bm_convert asks for 0 bytes when a mode has no separate imaginary part. One page is
    // allocated even then, so a null pointer can only mean that memory ran out.
    p_ = static_cast<unsigned char*>(std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded));
    if (!p_) throw std::bad_alloc();
    // Comes before the memset, because the first touch is what makes the kernel choose the pages.
    // It is only a hint, so its result is not needed.
    madvise(p_, rounded, MADV_HUGEPAGE);
    std::memset(p_, 0, rounded);
  }
  ~Buffer() { std::free(p_); }
  // The destructor frees p_, so a copy would free the same block twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* get() const { return p_; }

 private:
  unsigned char* p_;
};

// Values that every destination type holds (0 to 99.5), so no pair runs on special values.
template <class T>
void fill_as(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Integer types drop the fraction: i = 3 gives 1.5, stored as 1 in uint8. The largest value,
    // 99.5, still fits int8.
    const T v = static_cast<T>(static_cast<double>(i % 200) * 0.5);
    std::memcpy(p + i * sizeof(T), &v, sizeof(T));
  }
}

// Picks the C++ type by the type's code. A code without a case of its own, such as the two
// colours, gets raw bytes instead of numbers.
void fill(const Type& t, unsigned char* p, std::size_t n) {
  switch (t.code) {
    case 1: return fill_as<std::uint8_t>(p, n);
    case 2: return fill_as<std::int8_t>(p, n);
    case 4: return fill_as<std::uint16_t>(p, n);
    case 8: return fill_as<std::int16_t>(p, n);
    case 16: return fill_as<std::uint32_t>(p, n);
    case 32: return fill_as<std::int32_t>(p, n);
    case 64: return fill_as<float>(p, n);
    case 128: return fill_as<double>(p, n);
    case 4096: return fill_as<std::uint64_t>(p, n);
    case 8192: return fill_as<std::int64_t>(p, n);
    // n complex elements are 2n floats with the parts side by side: element 1 gets the values of i
    // = 2 and 3, which are 1.0 and 1.5.
    case 0x40000040: return fill_as<float>(p, 2 * n);
    case 0x40000080: return fill_as<double>(p, 2 * n);
    default:
      // The cast keeps the low byte, so i = 37 gives 259 and stores 3.
      for (std::size_t i = 0; i < n * t.size; ++i) p[i] = static_cast<unsigned char>(i * 7);
  }
}

// merge joins two real sources into one complex destination, split writes the parts of a complex
// source to two real destinations, and plain uses one buffer on each side.
enum class Mode { plain, merge, split };

void bm_convert(benchmark::State& state, Type s, Type d, Mode mode) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool merge = mode == Mode::merge, split = mode == Mode::split;
  Buffer src(n * s.size), src_imag(merge ? n * s.size : 0);
  Buffer dst(n * d.size), dst_imag(split ? n * d.size : 0);
  fill(s, src.get(), n);
  if (merge) fill(s, src_imag.get(), n);
  // A null pointer stands for "no separate imaginary part"; the unused Buffer still owns a page,
  // so its own pointer would not be null.
  const void* si = merge ? src_imag.get() : nullptr;
  void* di = split ? dst_imag.get() : nullptr;
  for (auto _ : state) {
    const int r = velk_dt_convert(s.code, d.code, src.get(), dst.get(), n, si, di);
    if (r != 0) {
      state.SkipWithError("conversion refused");
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
    // Makes the compiler assume that the destination is read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  // The byte rate counts bytes read plus bytes written. Merging int16 into cplx_single reads 2 * 2
  // and writes 8, so it counts 12 bytes per element.
  const std::size_t in = s.size * (mode == Mode::merge ? 2 : 1);
  const std::size_t out = d.size * (mode == Mode::split ? 2 : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (in + out)));
}

void bm_memcpy(benchmark::State& state, std::size_t element_size) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Buffer src(n * element_size), dst(n * element_size);
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get(), n * element_size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // Twice the size, for the read and the write, so that the rate compares directly with that of
  // bm_convert.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * element_size * 2));
}

// The pairs also measured at 64M elements: copies of each width, the common widenings and
// narrowings of image data, the special float-to-integer rules, 64-bit integers, complex
// joins and splits and the colour codes.
bool large_pair(const std::string& mode, const std::string& s, const std::string& d) {
  // The strings must match the mode names given to add and the names in the type tables; an entry
  // that matches nothing simply adds no large run.
  static const char* const subset[][3] = {
      {"plain", "uint8", "uint8"},          {"plain", "uint16", "uint16"},
      {"plain", "single", "single"},        {"plain", "double", "double"},
      {"plain", "cplx_double", "cplx_double"},
      {"plain", "uint8", "single"},         {"plain", "uint16", "single"},
      {"plain", "int16", "double"},         {"plain", "uint16", "double"},
      {"plain", "single", "uint8"},         {"plain", "double", "uint16"},
      {"plain", "single", "double"},        {"plain", "double", "single"},
      {"plain", "double", "int32"},         {"plain", "double", "uint32"},
      {"plain", "double", "int64"},         {"plain", "double", "uint64"},
      {"plain", "uint64", "double"},        {"plain", "int32", "cplx_single"},
      {"plain", "cplx_single", "cplx_double"},
      {"merge", "int16", "cplx_single"},    {"split", "cplx_double", "double"},
      {"plain", "rgb", "packed"},           {"plain", "packed", "rgb"}};
  for (const auto& p : subset)
    if (mode == p[0] && s == p[1] && d == p[2]) return true;
  return false;
}

void add(const char* mode_name, Mode mode, const Type& s, const Type& d) {
  const std::string name = std::string("convert/") + mode_name + "/" + s.name + "/" + d.name;
  auto* b = benchmark::RegisterBenchmark(name.c_str(), bm_convert, s, d, mode);
  b->Arg(static_cast<std::int64_t>(n_small));
  if (large_pair(mode_name, s.name, d.name)) b->Arg(static_cast<std::int64_t>(n_large));
  // Rates are taken from wall-clock time, not from processor time.
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void register_all() {
  // These are the element sizes that occur in the type tables, so each conversion has a memcpy of
  // its source width and one of its destination width.
  for (std::size_t size : {1, 2, 3, 4, 8, 16}) {
    const std::string name = "memcpy/" + std::to_string(size);
    auto* b = benchmark::RegisterBenchmark(name.c_str(), bm_memcpy, size);
    b->Arg(static_cast<std::int64_t>(n_small));
    b->Arg(static_cast<std::int64_t>(n_large));
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  // The loops give 120 plain pairs from real types, 4 among complexes, 4 among colours, 20 merges
  // and 20 splits: 168 names. Complex to real exists only as a split, and colours convert only
  // among themselves.
  for (const Type& s : reals) {
    for (const Type& d : reals) add("plain", Mode::plain, s, d);
    for (const Type& c : complexes) add("plain", Mode::plain, s, c);
  }
  for (const Type& s : complexes)
    for (const Type& d : complexes) add("plain", Mode::plain, s, d);
  for (const Type& s : colours)
    for (const Type& d : colours) add("plain", Mode::plain, s, d);
  for (const Type& s : reals)
    for (const Type& c : complexes) add("merge", Mode::merge, s, c);
  for (const Type& c : complexes)
    for (const Type& d : reals) add("split", Mode::split, c, d);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows from argv; whatever is left, such as a mistyped
  // option, ends the program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "VelkIo/data/bf/raw_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/data/posix_file.hpp"

namespace {

using Velk::detail::Fd;
using Velk::detail::get_le;
using Velk::detail::put_le;
using Velk::detail::read_all;
using Velk::detail::write_all;

static_assert(std::endian::native == std::endian::little, "samples are stored as they lie in memory");

constexpr std::size_t _s_header_size = 128;
constexpr std::size_t _s_kind = 24;
constexpr std::uint8_t _s_single_kind = 1;
// Samples are written in pieces of this many bytes.
constexpr std::size_t _s_piece = 0x100000;
// The axis whose size and length each header slot holds.
constexpr int _s_slot_axis[4] = {2, 1, 0, 3};

// A malloc buffer that is freed unless released.
class Buffer {
 public:
  ~Buffer() { std::free(data_); }
  bool allocate(std::size_t bytes) { return (data_ = std::malloc(std::max<std::size_t>(bytes, 1))) != nullptr; }
  void* get() const { return data_; }
  void* release() { return std::exchange(data_, nullptr); }
  // Takes a buffer after release() handed the previous one on.
  void adopt(void* data) { data_ = data; }

 private:
  void* data_ = nullptr;
};

// In place: element i of the result never overlaps an element after i of the source.
void _s_narrow(void* buffer, std::uint64_t n) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::uint64_t i = 0; i < n; ++i) {
    double value;
    std::memcpy(&value, bytes + 8 * i, 8);
    const auto single = static_cast<float>(value);
    std::memcpy(bytes + 4 * i, &single, 4);
  }
}

// In place, from the end: element i of the result never overlaps an element before i.
void _s_widen(void* buffer, std::uint64_t n) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::uint64_t i = n; i-- > 0;) {
    float value;
    std::memcpy(&value, bytes + 4 * i, 4);
    const auto wide = static_cast<double>(value);
    std::memcpy(bytes + 8 * i, &wide, 8);
  }
}

}  // namespace

extern "C" int velk_dbl_write(const char* path, const std::uint32_t sizes[4], const float lengths[4],
                              const void* samples, int mode) noexcept {
  if (!path || !sizes || !lengths) return 0;
  unsigned char header[_s_header_size] = {};
  // Each size fits 16 bits, so the product of four fits 64.
  std::uint64_t n = 1;
  for (int slot = 0; slot < 4; ++slot) {
    const int axis = _s_slot_axis[slot];
    if (sizes[axis] > 0xFFFF) return 0;
    n *= sizes[axis];
    header[2 * slot] = static_cast<unsigned char>(sizes[axis] >> 8);
    header[2 * slot + 1] = static_cast<unsigned char>(sizes[axis]);
    put_le<std::uint32_t>(header + 8 + 4 * slot, std::bit_cast<std::uint32_t>(lengths[axis]));
  }
  const bool wide_source = mode == 0 || mode == 1;
  const bool wide_stored = mode == 0;
  header[_s_kind] = wide_stored ? 0 : _s_single_kind;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(n, wide_source ? 8 : 4, &bytes)) return 0;
  if (bytes > 0 && !samples) return 0;

  Buffer narrowed;
  if (wide_source && !wide_stored && !narrowed.allocate(_s_piece)) return 0;
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0 || !write_all(fd.get(), header, sizeof header)) return 0;
  const auto* source = static_cast<const unsigned char*>(samples);
  if (!narrowed.get()) {
    for (std::uint64_t done = 0; done < bytes; done += _s_piece)
      if (!write_all(fd.get(), source + done, std::min<std::uint64_t>(_s_piece, bytes - done))) return 0;
  } else {
    // f64 in, f32 out: a piece of f32 values at a time.
    const std::uint64_t per_piece = _s_piece / 4;
    for (std::uint64_t done = 0; done < n; done += per_piece) {
      const std::uint64_t k = std::min(per_piece, n - done);
      auto* out = static_cast<unsigned char*>(narrowed.get());
      for (std::uint64_t i = 0; i < k; ++i) {
        double value;
        std::memcpy(&value, source + 8 * (done + i), 8);
        const auto single = static_cast<float>(value);
        std::memcpy(out + 4 * i, &single, 4);
      }
      if (!write_all(fd.get(), out, 4 * k)) return 0;
    }
  }
  return fd.close() ? 1 : 0;
}

extern "C" int velk_dbl_read(const char* path, void* sizes_or_samples, float lengths[4],
                             void** samples) noexcept {
  if (!path || !lengths || !samples) return 0;
  const auto code = static_cast<int>(reinterpret_cast<std::intptr_t>(*samples));
  const bool header_only = code == 160 || code == 173;
  const bool callers_buffer = code >= 170 && code <= 172;
  if (!sizes_or_samples && !callers_buffer) return 0;

  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  unsigned char header[_s_header_size];
  if (fd.get() < 0 || !read_all(fd.get(), header, sizeof header)) return 0;
  std::uint32_t sizes[4];
  std::uint64_t n = 1;
  for (int slot = 0; slot < 4; ++slot) {
    const int axis = _s_slot_axis[slot];
    sizes[axis] = static_cast<std::uint32_t>(header[2 * slot]) << 8 | header[2 * slot + 1];
    n *= sizes[axis];
    lengths[axis] = std::bit_cast<float>(get_le<std::uint32_t>(header + 8 + 4 * slot));
  }
  const bool single_stored = header[_s_kind] == _s_single_kind;
  const std::uint64_t stored_size = single_stored ? 4 : 8;
  if (header_only) {
    std::memcpy(sizes_or_samples, sizes, sizeof sizes);
    return single_stored ? 2 : 1;
  }
  // The header's promise is checked against the file before anything is allocated: sizes
  // up to 65535 on four axes would otherwise ask for up to 2^67 bytes.
  struct stat st;
  std::uint64_t stored_bytes;
  if (__builtin_mul_overflow(n, stored_size, &stored_bytes) || ::fstat(fd.get(), &st) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) - _s_header_size < stored_bytes)
    return 0;

  const bool single_out = code == 170 || code == 174 || ((code == 171 || code == 175) && single_stored);
  Buffer owned;
  void* out = sizes_or_samples;
  if (!callers_buffer) {
    // Room for the stored samples and for the delivered ones (at most twice the file).
    if (!owned.allocate(n * std::max<std::uint64_t>(stored_size, single_out ? 4 : 8))) return 0;
    out = owned.get();
  } else if (!out && n > 0) {
    return 0;
  }
  if (!read_all(fd.get(), out, stored_bytes)) return 0;
  if (single_out && !single_stored) _s_narrow(out, n);
  if (!single_out && single_stored) _s_widen(out, n);
  if (!callers_buffer) {
    if (single_out && !single_stored) {
      // Hand back no more than the samples need.
      if (void* smaller = std::realloc(owned.get(), std::max<std::uint64_t>(4 * n, 1))) {
        owned.release();
        owned.adopt(smaller);
      }
    }
    std::memcpy(sizes_or_samples, sizes, sizeof sizes);
    *samples = owned.release();
  }
  return single_out ? 2 : 1;
}

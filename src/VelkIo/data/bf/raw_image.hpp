// Legacy raw ".dbl" images: a 128-byte header and raw samples.
//
// Header: u16 big-endian sizes of the axes 2, 1, 0 and 3 (in that order) at 0, 2, 4 and 6;
// f32 little-endian lengths of the same axes at 8, 12, 16 and 20; at 24 the sample kind
// (1: f32 samples, anything else: f64); zeros up to 128. The samples follow, little-endian,
// size0 x size1 x size2 x size3 of them. Callers always see the axes in the order 0 to 3.
//
// Both functions are exported unmangled, raise nothing and report through their result.
// A container file object opens a ".dbl" file read-only as a file of one stack (see
// FileInterface::open).
#pragma once

#include <cstdint>

extern "C" {

// Writes a ".dbl" file, replacing whatever `path` held. `mode` 0: `samples` holds f64
// values, stored as f64; 1: f64 values stored as f32; any other: f32 values stored as f32.
// Returns 1 when written, 0 on failure (sizes above 65535, which the header cannot hold,
// included).
__attribute__((visibility("default"))) int velk_dbl_write(const char* path, const std::uint32_t sizes[4],
                                                          const float lengths[4], const void* samples,
                                                          int mode) noexcept;

// Reads a ".dbl" file. On entry *samples holds a code (an integer):
//   160, 173  header only: `sizes_or_samples` is a uint32_t[4] that receives the sizes
//   170       all samples as f32 into the caller's buffer `sizes_or_samples`
//   171       all samples as stored, into the caller's buffer
//   172       all samples as f64 into the caller's buffer
//   174       sizes into `sizes_or_samples`; all samples as f32 in a new malloc buffer
//   175       the same, samples as stored
//   other     the same, samples as f64
// A caller's buffer must hold size0 x size1 x size2 x size3 x 8 bytes when samples are
// converted (in place), else that many samples of the stored size. For the malloc codes
// *samples receives the buffer, which the caller releases with free(). The four lengths
// always go to `lengths`.
// Returns 1 when the delivered samples (header only: the stored ones) are f64, 2 when
// they are f32, 0 on failure: no file, a short header, or (when samples are read) a file
// that does not hold all the samples its header promises (checked before anything is
// allocated or read). A header-only read does not look at the samples.
__attribute__((visibility("default"))) int velk_dbl_read(const char* path, void* sizes_or_samples,
                                                         float lengths[4], void** samples) noexcept;

}  // extern "C"

// Instruction-set level of the contiguous sample conversion loops, for tests and benchmarks.
// Levels: 0 baseline x86-64, 1 AVX2, 2 AVX-512 (F, DQ, VL, BW). The highest level the CPU
// supports is used by default; every level gives bit-identical results.
#pragma once

namespace Velk::convert::detail {

// The highest level this CPU supports.
int simd_level_supported();

// Makes the conversions use `level`, limited to [0, simd_level_supported()]; returns the
// level now in use. Not meant to be called while other threads convert.
int use_simd_level(int level);

}  // namespace Velk::convert::detail

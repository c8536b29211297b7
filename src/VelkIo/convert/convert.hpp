// Element-wise conversion of raw sample buffers between data-type codes.
//
// Both functions convert n samples of src_type into dst_type and return 0, or return -1 and
// write nothing when the mode or the type pair is not supported, or when n and the strides
// span more bytes than any buffer can hold (their addresses would wrap). With src_imag set, src and
// src_imag hold the real and imaginary parts of a complex destination (merge); with dst_imag
// set, a complex source is split into the real parts in dst and the imaginary parts in
// dst_imag. Strides count elements of each buffer's own type; 0 repeats element 0.
//
// Supported: every pair of the real numeric codes (uint8 ... int64, single, double), real
// numeric to cplx_single/cplx_double, complex to complex, RGB and packed colour among
// themselves, merge from two real buffers and split into two real buffers. Floating values
// convert to integers by truncation with fixed results for NaN, infinities and values out
// of range. Buffers need no particular alignment. Neither function throws or allocates.
#pragma once

#include <cstddef>

extern "C" {

__attribute__((visibility("default"))) int velk_dt_convert(
    int src_type, int dst_type, const void* src, void* dst, std::size_t n,
    const void* src_imag = nullptr, void* dst_imag = nullptr) noexcept;

__attribute__((visibility("default"))) int velk_dt_convert_with_strides(
    int src_type, int dst_type, const void* src, std::size_t src_stride, void* dst,
    std::size_t dst_stride, std::size_t n, const void* src_imag = nullptr,
    void* dst_imag = nullptr) noexcept;

}  // extern "C"

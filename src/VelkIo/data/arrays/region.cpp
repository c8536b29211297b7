/*
 * Computes strided views of a stack's sample buffer with index arithmetic alone; no sample is read
 * here. A region starts as the whole stack, and slicing or permuting derives a new region from an
 * existing one, so the steps can be chained. Lists kept per region axis are reached by position,
 * those kept per base axis through axes.
 */
#include "VelkIo/data/arrays/region.hpp"

#include <stdexcept>

#include "VelkIo/data/arrays/stack_info.hpp"

namespace Velk::arrays {

namespace {

[[noreturn]] void _s_slice_error(const char* what) {
  throw std::runtime_error(std::string("Cannot create slice region: ") + what);
}

std::size_t _s_multiply(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) detail::throw_product_overflow();
  return r;
}

std::size_t _s_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) detail::throw_product_overflow();
  return r;
}

}  // namespace

Region::Region(const std::vector<std::size_t>& shape)
    : shape(shape),
      strides(shape.size()),
      axes(shape.size()),
      origin(shape.size(), 0),
      steps(shape.size(), 1),
      base_shape(shape) {
  // Each stride is the product of the sizes before it: shape {4, 3, 2} gives strides 1, 4, 12. The
  // last size is left out because no stride needs it.
  std::size_t stride = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    axes[i] = i;
    strides[i] = stride;
    if (i + 1 < shape.size()) stride = _s_multiply(stride, shape[i]);
  }
}

Region::Region(const Region& source, const Slice& slice)
    : shape(source.shape.size(), 0),
      strides(source.shape.size(), 0),
      axes(source.axes),
      origin(source.origin),
      steps(source.steps),
      base_shape(source.base_shape),
      offset(source.offset) {
  const std::size_t rank = source.shape.size();
  if (slice.ranges.size() != rank) _s_slice_error("Slice ranks do not match.");
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t n = source.shape[i];
    const Slice::Range& range = slice.ranges[i];
    // Steps below 1 and negative bounds have no agreed meaning; a step of 0 would select
    // one index forever.
    if (range.step < 1) _s_slice_error("Invalid slice specified.");
    if ((range.start < 0 && range.start != Slice::Range::open) ||
        (range.stop < 0 && range.stop != Slice::Range::open))
      _s_slice_error("Invalid slice specified.");
    const std::size_t lo = range.start == Slice::Range::open ? 0 : std::size_t(range.start);
    const std::size_t hi = range.stop == Slice::Range::open ? n : std::size_t(range.stop);
    if (hi < lo || hi > n) _s_slice_error("Invalid slice specified.");
    const std::size_t step = std::size_t(range.step);
    strides[i] = _s_multiply(step, source.strides[i]);
    // Rounds up so that a partial last step still counts: start 2, stop 9, step 3 gives 6 / 3 + 1
    // = 3, the indices 2, 5 and 8. The empty range is split off because hi - lo - 1 would wrap.
    const std::size_t count = lo == hi ? 0 : (hi - lo - 1) / step + 1;
    shape[i] = count;
    if (lo + count > n) _s_slice_error("Slice too large.");
    // After a permute, region axis i may run along another base axis, and origin and steps are
    // indexed by the latter.
    const std::size_t a = axes.at(i);
    steps.at(a) = _s_multiply(source.steps.at(a), step);
    // lo counts in steps of the source, so the source's step scales it: origin 2 and step 3,
    // sliced from 1 with step 2, give origin 5 and step 6.
    origin.at(a) = _s_add(origin.at(a), _s_multiply(source.steps.at(a), lo));
    offset = _s_add(offset, _s_multiply(lo, source.strides[i]));
  }
}

Region Region::permute(const std::vector<std::size_t>& order) const {
  Region result;
  result.shape.reserve(order.size());
  result.strides.reserve(order.size());
  result.axes.reserve(order.size());
  for (std::size_t k : order) {
    if (k >= shape.size())
      throw std::runtime_error("Cannot re-orient region: Invalid permutation specified.");
    result.shape.push_back(shape[k]);
    result.strides.push_back(strides[k]);
    result.axes.push_back(axes[k]);
  }
  // These lists are per base axis and the first sample stays the same, so reordering leaves them
  // alone.
  result.origin = origin;
  result.steps = steps;
  result.base_shape = base_shape;
  result.offset = offset;
  return result;
}

std::size_t Region::offset_at(const std::vector<std::size_t>& position) const {
  std::size_t at = offset;
  for (std::size_t i = 0; i < strides.size(); ++i) at += strides[i] * position.at(i);
  return at;
}

std::size_t Region::size() const { return detail::get_product(shape); }

}  // namespace Velk::arrays

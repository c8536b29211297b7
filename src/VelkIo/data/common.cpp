#include "VelkIo/data/common.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace Velk {

using arrays::Iterator;
using arrays::Region;
using arrays::StackImp;
using arrays::StackInfoInterface;
using arrays::StackInterface;

namespace {

// True when every sample `region` selects lies below `elements` (a region without samples
// always fits).
bool _s_inside(const Region& region, std::size_t elements) {
  if (region.shape.empty()) return true;
  if (region.strides.size() < region.shape.size()) return false;
  std::size_t last = region.offset;
  for (std::size_t i = 0; i < region.shape.size(); ++i) {
    if (region.shape[i] == 0) return true;
    std::size_t step;
    if (__builtin_mul_overflow(region.shape[i] - 1, region.strides[i], &step) ||
        __builtin_add_overflow(last, step, &last))
      return false;
  }
  return last < elements;
}

// Moves to the next run: an odometer over axes 1 and up. False once it carries out of the
// last axis (at once for rank 1).
bool _s_next_run(Iterator& it) {
  for (std::size_t k = 1; k < it.rank; ++k) {
    if (++it.position[k] < it.shape[k]) {
      it.current += it.strides[k];
      return true;
    }
    it.position[k] = 0;
    it.current -= (it.shape[k] - 1) * it.strides[k];
  }
  return false;
}

// True when no two samples that `region` selects share a buffer position: sorted by
// stride, each axis must step over the whole extent of the axes below it.
bool _s_without_overlap(const Region& region) {
  std::vector<std::pair<std::size_t, std::size_t>> axes;  // (stride, size) of axes of size > 1
  for (std::size_t i = 0; i < region.shape.size(); ++i)
    if (region.shape[i] > 1) axes.emplace_back(region.strides[i], region.shape[i]);
  std::sort(axes.begin(), axes.end());
  std::size_t extent = 1;  // buffer positions spanned by the axes so far
  for (const auto& [stride, size] : axes) {
    if (stride < extent) return false;
    if (__builtin_mul_overflow(stride, size, &extent)) return true;
  }
  return true;
}

// Tiles of a copy in which the source and the destination are contiguous (or nearly) along
// different axes, such as a transposed view made compact. Walking runs along axis 0 would
// touch one cache line (and often one page) per sample on one side; instead, each tile of
// axes 0 and j is converted into a small scratch block along the source's contiguous axis,
// then written out along the destination's, so both sides move whole cache lines.
struct Tiling {
  std::size_t j = 0;             // the second axis of the tiles; 0: no tiling
  bool read_along_j = false;     // the source is read along j, the destination written along 0
};

Tiling _s_tiling(const Region& destination, const Region& source) {
  const auto& s = source.strides;
  const auto& d = destination.strides;
  auto most_contiguous = [&](const std::vector<std::size_t>& strides) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < source.shape.size(); ++k)
      if (source.shape[k] > 1 && (best == 0 || strides[k] < strides[best])) best = k;
    return best;
  };
  Tiling tiling;
  if (source.shape[0] <= 1) return tiling;
  if (const std::size_t k = most_contiguous(s); k != 0 && s[k] < s[0] && d[0] < d[k])
    tiling = {k, true};
  else if (const std::size_t k = most_contiguous(d); k != 0 && d[k] < d[0] && s[0] < s[k])
    tiling = {k, false};
  // Tiles change the order in which samples are written: only where none is written twice.
  if (tiling.j != 0 && !_s_without_overlap(destination)) tiling.j = 0;
  return tiling;
}

void _s_copy_tiled(Iterator& d, Iterator& s, int to_type, int from_type, Tiling tiling) {
  const std::size_t j = tiling.j;
  const std::size_t se = s.element_size, de = d.element_size;
  // About a kilobyte per run on either side: fewer, longer visits to each page, while the
  // block stays in the second-level cache.
  auto run_of = [](std::size_t element) { return std::clamp<std::size_t>(1024 / element, 8, 512); };
  const std::size_t tile_0 = tiling.read_along_j ? run_of(de) : run_of(se);
  const std::size_t tile_j = tiling.read_along_j ? run_of(se) : run_of(de);
  // Rows of the block a cache line longer than their content, so that walking down a
  // column does not hit the same few cache sets.
  const std::size_t pitch = (tiling.read_along_j ? tile_j : tile_0) + std::max<std::size_t>(1, 64 / de);
  std::vector<std::uint8_t> scratch(pitch * (tiling.read_along_j ? tile_0 : tile_j) * de);
  std::uint8_t* const block = scratch.data();
  const std::size_t n0 = s.shape[0], nj = s.shape[j];
  const std::size_t s0 = s.strides[0] / se, sj = s.strides[j] / se;
  const std::size_t d0 = d.strides[0] / de, dj = d.strides[j] / de;
  // The odometer walks every other axis; axis j is walked here.
  s.shape[j] = d.shape[j] = 1;
  do {
    for (std::size_t j0 = 0; j0 < nj; j0 += tile_j) {
      const std::size_t mj = std::min(tile_j, nj - j0);
      for (std::size_t i0 = 0; i0 < n0; i0 += tile_0) {
        const std::size_t m0 = std::min(tile_0, n0 - i0);
        const std::uint8_t* from = s.current + i0 * s.strides[0] + j0 * s.strides[j];
        std::uint8_t* to = d.current + i0 * d.strides[0] + j0 * d.strides[j];
        if (tiling.read_along_j) {
          // Block rows along j, one per index of axis 0.
          for (std::size_t i = 0; i < m0; ++i)
            velk_dt_convert_with_strides(from_type, to_type, from + i * s.strides[0], sj,
                                         block + i * pitch * de, 1, mj, nullptr, nullptr);
          for (std::size_t k = 0; k < mj; ++k)
            velk_dt_convert_with_strides(to_type, to_type, block + k * de, pitch,
                                         to + k * d.strides[j], d0, m0, nullptr, nullptr);
        } else {
          // Block rows along axis 0, one per index of j.
          for (std::size_t k = 0; k < mj; ++k)
            velk_dt_convert_with_strides(from_type, to_type, from + k * s.strides[j], s0,
                                         block + k * pitch * de, 1, m0, nullptr, nullptr);
          for (std::size_t i = 0; i < m0; ++i)
            velk_dt_convert_with_strides(to_type, to_type, block + i * de, pitch,
                                         to + i * d.strides[0], dj, mj, nullptr, nullptr);
        }
      }
    }
  } while (_s_next_run(s) && _s_next_run(d));
}

// Converts the samples `source` selects in `from` into those `destination` selects in
// `to`, run by run along axis 0. The regions have the same shape and lie inside their
// stacks. A type pair that does not convert leaves the destination as it was.
void _s_copy_region(StackInterface& to, const Region& destination, StackInterface& from,
                    const Region& source) {
  if (source.size() == 0) return;
  Iterator d = create_iterator(to, destination);
  Iterator s = create_iterator(from, source);
  const int from_type = from.type();
  const int to_type = to.type();
  if (const Tiling tiling = _s_tiling(destination, source); tiling.j != 0) {
    // Converting into the scratch block must succeed before anything is written.
    if (velk_dt_convert(from_type, to_type, nullptr, nullptr, 0, nullptr, nullptr) != 0) return;
    _s_copy_tiled(d, s, to_type, from_type, tiling);
    return;
  }
  const std::size_t run = s.shape[0];
  const std::size_t s_inner = source.strides[0];
  const std::size_t d_inner = destination.strides[0];
  const bool contiguous = s_inner == 1 && d_inner == 1;
  for (;;) {
    if (contiguous)
      velk_dt_convert(from_type, to_type, s.current, d.current, run, nullptr, nullptr);
    else
      velk_dt_convert_with_strides(from_type, to_type, s.current, s_inner, d.current, d_inner, run,
                                   nullptr, nullptr);
    const bool more_source = _s_next_run(s);
    const bool more_destination = _s_next_run(d);
    if (!more_source || !more_destination) break;
  }
}

}  // namespace

arrays::Iterator create_iterator(StackInterface& stack) {
  return create_iterator(stack, Region(stack.shape()));
}

arrays::Iterator create_iterator(StackInterface& stack, const Region& region) {
  Iterator it;
  it.element_size = velk_dt_get_size(stack.type());
  it.base = static_cast<std::uint8_t*>(stack.get_data_ptr()) + region.offset * it.element_size;
  it.rank = region.shape.size();
  it.strides.resize(region.strides.size());
  for (std::size_t i = 0; i < region.strides.size(); ++i)
    it.strides[i] = region.strides[i] * it.element_size;
  it.shape = region.shape;
  it.current = it.base;
  it.position.assign(it.rank, 0);
  return it;
}

std::unique_ptr<StackInterface> create_stack(int type, const std::vector<std::size_t>& shape) {
  return std::make_unique<StackImp>(type, shape);
}

std::unique_ptr<StackInterface> create_stack(const StackInfoInterface& info, int type) {
  return std::make_unique<StackImp>(info, type);
}

std::unique_ptr<StackInterface> create_stack(const StackInterface& source, int type,
                                             bool copy_data) {
  auto stack = std::make_unique<StackImp>(source, type);
  const std::size_t n = stack->number_of_elements();
  if (!copy_data || n == 0) return stack;
  if (source.type() == stack->type())
    std::memcpy(stack->get_data_ptr(), source.get_data_ptr(), n * velk_dt_get_size(stack->type()));
  else
    velk_dt_convert(source.type(), stack->type(), source.get_data_ptr(), stack->get_data_ptr(), n,
                    nullptr, nullptr);
  return stack;
}

std::unique_ptr<StackInterface> create_stack(const arrays::StackView& view, const Region& region,
                                             int type, bool copy_data) {
  if (!view.stack) throw std::invalid_argument("Cannot create stack: The view has no stack.");
  // Regions are plain values; the samples are copied through raw pointers, so both must
  // lie inside their buffers.
  if (copy_data && (!_s_inside(view.region, view.stack->number_of_elements()) ||
                    !_s_inside(region, arrays::detail::get_product(region.base_shape))))
    throw std::invalid_argument("Cannot create stack: Region lies outside the stack.");
  auto stack = std::make_unique<StackImp>(
      arrays::StackInfoImp(*view.stack, view.region, region, type));
  if (copy_data) _s_copy_region(*stack, region, *view.stack, view.region);
  return stack;
}

std::unique_ptr<StackInterface> create_stack(const arrays::StackView& view, int type,
                                             bool copy_data) {
  return create_stack(view, Region(view.region.shape), type, copy_data);
}

JSON::Value get_trevix(std::shared_ptr<StackInterface> stack) {
  if (!stack) throw std::invalid_argument("No stack given.");
  return std::get<JSON::Value>(stack->tag("trevix"));
}

}  // namespace Velk

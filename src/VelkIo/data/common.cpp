#include "VelkIo/data/common.hpp"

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
  const std::size_t run = s.shape[0];
  const std::size_t s_inner = source.strides[0];
  const std::size_t d_inner = destination.strides[0];
  const bool contiguous = s_inner == 1 && d_inner == 1;
  do {
    if (contiguous)
      velk_dt_convert(from_type, to_type, s.current, d.current, run, nullptr, nullptr);
    else
      velk_dt_convert_with_strides(from_type, to_type, s.current, s_inner, d.current, d_inner, run,
                                   nullptr, nullptr);
  } while (_s_next_run(s) & _s_next_run(d));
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

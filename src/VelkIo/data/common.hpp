// Making in-memory stacks: from a type and a shape, from another stack's metadata, from
// another stack with its samples, and from a view on part of another stack; walking the
// samples of a region; reading the Trevix archive tag of a stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VelkIo/data/arrays/region.hpp"
#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/json/value.hpp"

namespace Velk::arrays {

// A region of a stack; keeps its stack alive.
struct StackView {
  Region region;
  std::shared_ptr<StackInterface> stack;
};

// A walk over one region of one in-memory stack. Valid while the stack's buffer lives and
// is not moved (sharing a private stack moves it). Its users advance it themselves:
// current moves by strides[k] bytes when position[k] goes up by one.
struct Iterator {
  std::uint8_t* base = nullptr;     // the region's first sample
  std::size_t element_size = 0;     // bytes per sample
  std::size_t rank = 0;
  std::vector<std::size_t> strides; // in bytes
  std::vector<std::size_t> shape;
  std::uint8_t* current = nullptr;  // the sample at position
  std::vector<std::size_t> position;
};

}  // namespace Velk::arrays

namespace Velk {

// An iterator over the whole stack.
arrays::Iterator create_iterator(arrays::StackInterface& stack);
// An iterator over `region`, which must lie inside the stack's buffer (not checked).
arrays::Iterator create_iterator(arrays::StackInterface& stack, const arrays::Region& region);

// Zero samples.
std::unique_ptr<arrays::StackInterface> create_stack(int type, const std::vector<std::size_t>& shape);
// A copy of info's metadata (type 0: info's type), zero samples.
std::unique_ptr<arrays::StackInterface> create_stack(const arrays::StackInfoInterface& info, int type);
// A copy of source's metadata (type 0: source's type); its samples, converted to the new
// type, when copy_data is set (a type pair that does not convert leaves zeros).
std::unique_ptr<arrays::StackInterface> create_stack(const arrays::StackInterface& source, int type,
                                                     bool copy_data);
// A stack shaped as the base of `region`, whose indices selected by `region` receive the
// metadata (and, with copy_data, the samples) of the view. Both regions must have the same
// shape and lie inside their stacks.
std::unique_ptr<arrays::StackInterface> create_stack(const arrays::StackView& view,
                                                     const arrays::Region& region, int type,
                                                     bool copy_data);
// The view as a compact stack of its own, axes in the view's order.
std::unique_ptr<arrays::StackInterface> create_stack(const arrays::StackView& view, int type,
                                                     bool copy_data);

// A copy of the stack's tag "trevix" as a JSON value. A missing tag is created as an empty
// property tree (which stays) and, like a property-tree tag, raises std::bad_variant_access.
JSON::Value get_trevix(std::shared_ptr<arrays::StackInterface> stack);

}  // namespace Velk

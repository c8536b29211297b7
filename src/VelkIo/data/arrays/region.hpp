// Parts of a stack's samples: slices (index ranges per axis) and regions (strided
// selections of a stack's buffer in an axis order of their own). Plain values without links
// to a stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace Velk::arrays {

// One range of indices per axis. A slice whose every range is whole() stands for the
// whole stack; it is what the data-changed signal of a stack carries.
struct Slice {
  struct Range {
    // The marker of an open bound in start or stop.
    static constexpr std::int64_t open = std::numeric_limits<std::int64_t>::min();

    std::int64_t start = open;
    std::int64_t stop = open;
    std::int64_t step = 1;

    bool operator==(const Range&) const = default;
  };

  std::vector<Range> ranges;

  Slice() = default;
  Slice(std::initializer_list<Range> list) : ranges(list) {}
  // The whole of a stack of `rank` axes.
  static Slice whole(std::size_t rank) {
    Slice slice;
    slice.ranges.resize(rank);
    return slice;
  }

  bool operator==(const Slice&) const = default;
};

// A strided selection of the samples of one stack (the base stack), as an n-dimensional
// array of its own. Strides, steps and the offset count samples, not bytes.
struct Region {
  std::vector<std::size_t> shape;       // size of each region axis
  std::vector<std::size_t> strides;     // per region axis, the distance between neighbours
  std::vector<std::size_t> axes;        // per region axis, the base axis it runs along
  std::vector<std::size_t> origin;      // per base axis, the first base index selected
  std::vector<std::size_t> steps;       // per base axis, the step between selected indices
  std::vector<std::size_t> base_shape;  // the shape of the base stack
  std::size_t offset = 0;               // the buffer position of the first sample

  Region() = default;
  // The whole of a stack of that shape, axis 0 varying fastest. A buffer position beyond
  // 64 bits throws "The product exceeds the maximum size.".
  explicit Region(const std::vector<std::size_t>& shape);
  // The part of `source` that `slice` selects; origin and offset keep counting from the
  // base stack, steps multiply. Steps must be at least 1 and bounds non-negative (or open).
  Region(const Region& source, const Slice& slice);

  // The same samples with the axes reordered: axis i of the result is axis order[i] here.
  // Entries at or beyond the rank throw "Cannot re-orient region: Invalid permutation
  // specified."; repeated or missing axes are not checked.
  Region permute(const std::vector<std::size_t>& order) const;

  // The buffer position of the sample at `position` (one index per region axis; not
  // checked against the shape).
  std::size_t offset_at(const std::vector<std::size_t>& position) const;

  // The number of samples selected: the product of the shape, 0 for rank 0.
  std::size_t size() const;

  bool operator==(const Region&) const = default;
};

}  // namespace Velk::arrays

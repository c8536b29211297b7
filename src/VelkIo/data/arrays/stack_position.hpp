// The stage position of a stack: a record kept for interface compatibility that holds no
// data yet, so setting it stores nothing (it still reports a change).
#pragma once

namespace Velk::arrays {

struct StackPosition {
  bool operator==(const StackPosition&) const = default;
};

}  // namespace Velk::arrays

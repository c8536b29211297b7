// Comparison of property trees, exact or with a relative tolerance for floating values.
#pragma once

#include <functional>

#include "VelkIo/props/oprop.hpp"

namespace Velk::props {

struct CompareTraits {
  // Floating values (and complex parts) may differ by 2 * max(|x|, |y|) * epsilon of
  // their type.
  bool tolerant = false;
  // Asked first for every pair the comparison reaches; true declares the pair equal,
  // false leaves the decision to the built-in rules.
  std::function<bool(const OProp&, const OProp&)> shortcut;
};

// Compares content presence, held types, checked array dimensions and elements,
// through structures, cells and arrays of any depth. Structure members are matched by
// name whatever their order, one to one: members that share a name pair up in the order
// they have in each structure. User bits, the deep-copy flag and observers are not
// compared.
bool is_equal(const OProp& a, const OProp& b, CompareTraits traits = {});

}  // namespace Velk::props

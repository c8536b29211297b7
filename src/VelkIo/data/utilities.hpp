// Small container helpers shared by the stack and container-file code.
#pragma once

#include <algorithm>
#include <type_traits>
#include <utility>

namespace qb::utility {

// Stores `value` in `target` when the two differ and says whether it did. Values compare
// with ==, so a NaN (alone or inside a vector or pair) always counts as a change, while 0.0
// and -0.0 count as equal.
template <class T, class U>
bool compare_set(T& target, U&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<U>, T>) {
    if (target == value) return false;
    target = std::forward<U>(value);
  } else {
    T candidate(std::forward<U>(value));
    if (target == candidate) return false;
    target = std::move(candidate);
  }
  return true;
}

// Removes every element for which `predicate` holds, keeping the order of the others;
// true when at least one element went.
template <class Container, class Predicate>
bool erase_if(Container& container, Predicate&& predicate) {
  auto tail = std::remove_if(container.begin(), container.end(), predicate);
  if (tail == container.end()) return false;
  container.erase(tail, container.end());
  return true;
}

}  // namespace qb::utility

// Helpers of tests that work through lists of types or check the types of results.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>

namespace test_support {

// Calls `f` once per type of the tuple, with a value-initialised object of that type.
template <class Tuple, class F>
void for_each_type(F&& f) {
  std::apply([&](auto... t) { (f(t), ...); }, Tuple{});
}

// Whether T is a std::shared_ptr.
template <class T>
struct is_shared : std::false_type {};
template <class Y>
struct is_shared<std::shared_ptr<Y>> : std::true_type {};

}  // namespace test_support

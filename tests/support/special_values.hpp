// The special doubles that tests of number reading, writing and comparing use.
#pragma once

#include <limits>

namespace test_support {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace test_support

// Internal to the OME sources: what a length, time or position reads as when the document
// does not give it.
#pragma once

#include <limits>

namespace OME::detail {

inline constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace OME::detail

#include "VelkIo/json/slot.hpp"

namespace JSON {

// Gives the class one home in this library, so that dynamic_cast to it agrees across
// every library that meets a slot.
Abstract_Slot::~Abstract_Slot() = default;

}  // namespace JSON

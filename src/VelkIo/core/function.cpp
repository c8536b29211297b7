#include "VelkIo/core/function.hpp"

namespace Velk {

// Out-of-line destructors give the callback root and the exception one home in this
// library, so that dynamic_cast and catch clauses agree across every library.
Abstract_Function::~Abstract_Function() = default;

CallableExpired::~CallableExpired() = default;

}  // namespace Velk

/*
 * Finds the holder around a value from the value's address and type code, and points a property at
 * it.
 */
#include "VelkIo/props/value_reference.hpp"

#include "VelkIo/props/dispatch.hpp"

namespace Velk::props {

ValueReference::ValueReference(void* value, int code, std::shared_ptr<OPropInfo> info) {
  if (value) {
    // The sign bit is the array flag, masked off below to dispatch on the element type.
    const bool array = code < 0;
    OProp::placeholder* holder = dispatch_element(
        code & 0x7fffffff,
        [&](auto tag) -> OProp::placeholder* {
          using E = typename decltype(tag)::type;
          if (array) return content_ptr(static_cast<OProparray<E>*>(value));
          return content_ptr(static_cast<E*>(value));
        },
        []() -> OProp::placeholder* { return nullptr; });
    if (holder) refer_to(holder);
  }
  set_info(std::move(info));
}

}  // namespace Velk::props

// Value references: OProps that read and write a value held by another OProp in place.
#pragma once

#include <cstddef>
#include <memory>

#include "VelkIo/props/oprop.hpp"

namespace Velk::props {

// Points at the holder of a value owned elsewhere without counting itself in the
// holder's reference count: reads see the value, writes (after own(), which does not
// clone while only the owner counts) change it in place. When the owner's content is
// shared, a write detaches the reference onto a private copy. Releasing or detaching a
// reference never touches the owner's count and never frees the holder; the attached
// observer is told as for any OProp. Valid only while the owner keeps the holder.
class ValueReference : public OProp {
 public:
  // `value` must be the value inside a live OProp::holder of the type `code` names;
  // codes without a holder kind (none, empty, RGB, packed colour, unknown) and a null
  // `value` give a reference without content.
  ValueReference(void* value, int code, std::shared_ptr<OPropInfo> info);
  using OProp::operator=;

  // The address of the holder that contains `value`.
  template <class T>
  static OProp::placeholder* content_ptr(T* value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr std::size_t offset = offsetof(OProp::holder<T>, held);
#pragma GCC diagnostic pop
    return static_cast<OProp::placeholder*>(
        reinterpret_cast<OProp::holder<T>*>(reinterpret_cast<char*>(value) - offset));
  }
};

}  // namespace Velk::props

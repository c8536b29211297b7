// The conversion context of one end of a connection: the object layer's argument and
// result conversions are given one and reach their connection through the handle it holds
// (a server connection's `Self`). It holds nothing else; the conversions themselves belong
// to the object layer.
#pragma once

#include <utility>

namespace JSON {

template <class Context>
class Converter {
 public:
  explicit Converter(Context context) : context(std::move(context)) {}

  Context context;
};

}  // namespace JSON

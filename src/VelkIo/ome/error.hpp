// OME::Invalid_Argument: the exception of the OME metadata model for arguments and
// documents it refuses. The message is built from a brace-placeholder format and its
// arguments; a JSON::Value argument shows as its compact JSON text, so a string ID
// appears in double quotes ("Unknown dye '\"Dye:3\"'.").
#pragma once

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/json/value.hpp"

namespace OME {

class Invalid_Argument : public std::invalid_argument {
 public:
  template <class... Args>
  explicit Invalid_Argument(fmt::format_string<Args...> format, Args&&... args)
      : std::invalid_argument(fmt::format(format, std::forward<Args>(args)...)) {}
};

}  // namespace OME

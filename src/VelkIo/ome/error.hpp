// The exceptions of the OME metadata model. Messages are built from a brace-placeholder
// format and its arguments; a JSON::Value argument shows as its compact JSON text, so a
// string ID appears in double quotes ("Unknown dye '\"Dye:3\"'.").
//
//   OME::Invalid_Argument  arguments and documents the model refuses.
//   OME::Invalid_Data      image data that contradict themselves (a modulo axis whose
//                          step does not lead from its start to its end, sizes whose
//                          product leaves 64 bits).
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

class Invalid_Data : public std::runtime_error {
 public:
  template <class... Args>
  explicit Invalid_Data(fmt::format_string<Args...> format, Args&&... args)
      : std::runtime_error(fmt::format(format, std::forward<Args>(args)...)) {}
};

}  // namespace OME

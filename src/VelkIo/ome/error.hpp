// The exceptions of the OME metadata model. Messages are built from a brace-placeholder
// format and its arguments; a JSON::Value argument shows as its compact JSON text, so a
// string ID appears in double quotes ("Unknown dye '\"Dye:3\"'."). Values and texts may
// come from a document: their control bytes and bytes that are not UTF-8 show as escapes
// (Velk::escape_controls).
//
//   OME::Invalid_Argument  arguments and documents the model refuses.
//   OME::Invalid_Data      image data that contradict themselves (a modulo axis whose
//                          step does not lead from its start to its end, sizes whose
//                          product leaves 64 bits).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/json/value.hpp"

namespace OME {

namespace detail {

// What a message shows of an argument: JSON values and texts escaped, anything else as
// it is.
template <class T>
decltype(auto) shown(T&& argument) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, JSON::Value>)
    return Velk::escape_controls(fmt::format("{}", argument));
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return Velk::escape_controls(std::string_view(argument));
  else
    return std::forward<T>(argument);
}

// The type fmt::format takes the shown argument as (an rvalue as its plain type).
template <class T, class R = decltype(shown(std::declval<T>()))>
using shown_t = std::conditional_t<std::is_rvalue_reference_v<R>, std::remove_reference_t<R>, R>;

}  // namespace detail

class Invalid_Argument : public std::invalid_argument {
 public:
  template <class... Args>
  explicit Invalid_Argument(fmt::format_string<detail::shown_t<Args>...> format, Args&&... args)
      : std::invalid_argument(fmt::format(format, detail::shown(std::forward<Args>(args))...)) {}
};

class Invalid_Data : public std::runtime_error {
 public:
  template <class... Args>
  explicit Invalid_Data(fmt::format_string<detail::shown_t<Args>...> format, Args&&... args)
      : std::runtime_error(fmt::format(format, detail::shown(std::forward<Args>(args))...)) {}
};

}  // namespace OME

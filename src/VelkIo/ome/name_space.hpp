// The makers' namespace domain: the text at the head of the namespace of every extension
// annotation the OME model reads and writes ("<domain>/ome/project/extension" and the
// like). It comes from the build setting LYTH_OME_NAMESPACE_DOMAIN, so that every program
// that exchanges files uses the same text; code names it only through
// OME::name_space_domain and OME::extension_name_space.
#pragma once

#include <cstddef>
#include <string_view>

// Written by the build from the setting (and installed with the other headers), so that
// programs built against an installed tree see the same domain without build flags.
#include "VelkIo/ome/name_space_domain.hpp"

namespace OME {

inline constexpr char name_space_domain[] = LYTH_OME_NAMESPACE_DOMAIN;

// A namespace text made at compile time from the domain and a path, held in a constant
// character array; `c_str()` gives the C string that extension classes keep as their
// `name_space_value`.
template <std::size_t N>
struct Name_Space_Text {
  char text[sizeof(name_space_domain) - 1 + N] = {};

  constexpr explicit Name_Space_Text(const char (&path)[N]) {
    std::size_t i = 0;
    for (std::size_t k = 0; k + 1 < sizeof(name_space_domain); ++k) text[i++] = name_space_domain[k];
    for (std::size_t k = 0; k < N; ++k) text[i++] = path[k];
  }
  constexpr const char* c_str() const { return text; }
  constexpr std::string_view view() const { return {text, sizeof(text) - 1}; }
};

// The domain followed by `path`, for example extension_name_space("/ome/project/extension").
template <std::size_t N>
constexpr Name_Space_Text<N> extension_name_space(const char (&path)[N]) {
  return Name_Space_Text<N>(path);
}

}  // namespace OME

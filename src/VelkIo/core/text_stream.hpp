// The text written into a std::ostringstream, whole or not at all. When the stream's
// buffer cannot grow, the buffer swallows the std::bad_alloc and the stream goes bad,
// after which everything written to it is dropped: its text is then cut short, and no
// caller may be handed that as the result.
#pragma once

#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace Velk {

// The text of `out`; std::bad_alloc when writing into it failed.
inline std::string text_of(std::ostringstream&& out) {
  if (out.fail()) throw std::bad_alloc();
  return std::move(out).str();
}

}  // namespace Velk

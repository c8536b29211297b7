// The text of the exception a call throws, for tests of exact error messages.
#pragma once

#include <exception>
#include <string>

namespace test_support {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace test_support

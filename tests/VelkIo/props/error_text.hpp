// The text of the exception a call throws, for tests of exact error messages.
#pragma once

#include <exception>
#include <string>

namespace props_test {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace props_test

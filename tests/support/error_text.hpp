// The text of the exception a call throws, for tests of exact error messages.
#pragma once

#include <exception>
#include <string>

#include "VelkIo/core/function.hpp"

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

// The text of the Velk::CallableExpired that `call` throws (the connection ended while it
// waited); anything else shows as what it is.
template <class F>
std::string expired_text(F&& call) {
  try {
    call();
  } catch (const Velk::CallableExpired& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<not expired: ") + e.what() + ">";
  }
  return "<no error>";
}

}  // namespace test_support

// How a fuzz target reports a broken property: the text (and the exception that shows
// it) on standard error, then abort, which libFuzzer records as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace test_support {

[[noreturn]] inline void fail(const char* what, const std::exception* e = nullptr) {
  std::fprintf(stderr, "%s%s%s\n", what, e ? ": " : "", e ? e->what() : "");
  std::abort();
}

}  // namespace test_support

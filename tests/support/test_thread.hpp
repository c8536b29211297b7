// The threads that tests start. An exception that leaves a std::thread's function ends the
// whole program (std::terminate), without the name of the test and without the cases that
// would have run after it; here it fails the test that runs, with its text, and the thread
// ends.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace test_support {

class Thread : public std::thread {
 public:
  Thread() noexcept = default;
  template <class F, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Thread>)
  explicit Thread(F&& f, Args&&... args)
      : std::thread(
            [f = std::forward<F>(f)](auto&&... a) mutable {
              try {
                std::invoke(f, std::forward<decltype(a)>(a)...);
              } catch (const std::exception& e) {
                ADD_FAILURE() << "a thread of the test ended by an exception: " << e.what();
              } catch (...) {
                ADD_FAILURE() << "a thread of the test ended by an exception";
              }
            },
            std::forward<Args>(args)...) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
};

}  // namespace test_support

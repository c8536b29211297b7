// Runs a function on a thread whose call stack is small, so that a walk which recurses once
// per level of its input overruns it at depths a test builds in moments. Exceptions the
// function throws are rethrown on the calling thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

namespace test_support {

template <class F>
void on_small_stack(F&& f, std::size_t stack_bytes = std::size_t(1) << 20) {
  struct Job {
    F& f;
    std::exception_ptr error;
    static void* run(void* self) {
      auto& job = *static_cast<Job*>(self);
      try {
        job.f();
      } catch (...) {
        job.error = std::current_exception();
      }
      return nullptr;
    }
  } job{f, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &Job::run, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace test_support

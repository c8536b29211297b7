// Futures of the remote interfaces: `Remote::Future` is what remote operations return and
// what a script waits on, whether its result comes from the host or is ready locally.
// `Remote::Future_Proxy<T>` implements it over a std::shared_future, so any number of
// threads may wait on one future and read its result any number of times.
// `Remote::wait_in_slices` cuts a long wait into short ones, for waits that a server ends at
// its call time limit or that look for something else (signals) meanwhile.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "VelkIo/json/value.hpp"

namespace qb::utility {

// Futures that are ready from the start.
template <class T>
std::future<std::decay_t<T>> make_ready_future(T&& value) {
  std::promise<std::decay_t<T>> promise;
  promise.set_value(std::forward<T>(value));
  return promise.get_future();
}

template <class T>
std::future<T> make_exceptional_future(std::exception_ptr error) {
  std::promise<T> promise;
  promise.set_exception(std::move(error));
  return promise.get_future();
}

template <class T, class E>
std::future<T> make_exceptional_future(E error) {
  return make_exceptional_future<T>(std::make_exception_ptr(std::move(error)));
}

}  // namespace qb::utility

namespace Remote {

// The common root of remote objects, futures and promises, so that a script can hold any
// of them through one pointer type.
class IsConvertible {
 public:
  virtual ~IsConvertible();
};

class Future : public IsConvertible {
 public:
  enum class Status : int { Timeout = 0, Ready = 1 };

  ~Future() override;
  // Waits for the result and returns it, or throws the stored exception.
  virtual JSON::Value get() const = 0;
  // Waits at most `milliseconds` (not at all when 0 or less) for the result.
  virtual Status wait_for(int milliseconds) const = 0;
};

// T is void (get() gives null) or JSON::Value.
template <class T>
class Future_Proxy : public Future {
 public:
  explicit Future_Proxy(std::shared_future<T> future) : future(std::move(future)) {}

  JSON::Value get() const override {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return JSON::Value();
    } else {
      return future.get();
    }
  }

  Status wait_for(int milliseconds) const override {
    using namespace std::chrono;
    if (future.wait_for(seconds(0)) == std::future_status::ready) return Status::Ready;
    if (milliseconds <= 0) return Status::Timeout;
    // One deadline, so that spurious wake-ups do not stretch the wait.
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return future.wait_until(deadline) == std::future_status::ready ? Status::Ready
                                                                     : Status::Timeout;
  }

  std::shared_future<T> future;
};

extern template class Future_Proxy<void>;
extern template class Future_Proxy<JSON::Value>;

// Waits in slices of at most `slice` until `wait(ms)`, which waits at most ms milliseconds
// for something, says that it came (true), or until `limit` milliseconds have passed (false;
// a negative limit: no limit). `between()` runs after each slice that did not end the wait
// and may throw to stop waiting. A slice that ends early without success is filled up with
// a sleep, so that a wait that answers "not yet" at once never turns this into a busy loop.
template <class Wait, class Between>
bool wait_in_slices(Wait&& wait, long long limit, std::chrono::milliseconds slice,
                    Between&& between) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::max(limit, 0LL));
  for (;;) {
    const auto begun = steady_clock::now();
    auto length = slice;
    if (limit >= 0) length = std::clamp(ceil<milliseconds>(deadline - begun), milliseconds(0), slice);
    if (wait(static_cast<int>(length.count()))) return true;
    std::this_thread::sleep_until(begun + length);
    if (limit >= 0 && steady_clock::now() >= deadline) return false;
    between();
  }
}

// A future's waits in slices, for wait_for(milliseconds) and for get(): `wait(ms)` is one
// wait_for of the future. A wait_for of 0 or less looks once, without waiting.
template <class Wait, class Between>
Future::Status wait_for_in_slices(Wait&& wait, int milliseconds, std::chrono::milliseconds slice,
                                  Between&& between) {
  if (milliseconds <= 0) return wait(milliseconds);
  const auto ready = [&](int ms) { return wait(ms) == Future::Status::Ready; };
  return wait_in_slices(ready, milliseconds, slice, between) ? Future::Status::Ready
                                                             : Future::Status::Timeout;
}

template <class Wait, class Between>
void wait_until_ready(Wait&& wait, std::chrono::milliseconds slice, Between&& between) {
  wait_in_slices([&](int ms) { return wait(ms) == Future::Status::Ready; }, -1, slice, between);
}

// Futures that are ready at once, with no remote object behind them.
std::shared_ptr<Future> make_ready_future(JSON::Value const& value);
std::shared_ptr<Future> make_exceptional_future(std::exception_ptr error);
// get() throws std::runtime_error with `message`.
std::shared_ptr<Future> make_exceptional_future(std::string const& message);

}  // namespace Remote

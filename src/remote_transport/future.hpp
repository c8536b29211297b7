// Futures of the remote interfaces: `Remote::Future` is what remote operations return and
// what a script waits on, whether its result comes from the host or is ready locally.
// `Remote::Future_Proxy<T>` implements it over a std::shared_future, so any number of
// threads may wait on one future and read its result any number of times.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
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

// Futures that are ready at once, with no remote object behind them.
std::shared_ptr<Future> make_ready_future(JSON::Value const& value);
std::shared_ptr<Future> make_exceptional_future(std::exception_ptr error);
// get() throws std::runtime_error with `message`.
std::shared_ptr<Future> make_exceptional_future(std::string const& message);

}  // namespace Remote

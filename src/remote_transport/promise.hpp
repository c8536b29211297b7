// Promises of the remote interfaces: a script makes one, hands its future to whoever
// waits, and fulfils it once with null or fails it with a text.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "remote_transport/future.hpp"

namespace Remote {

class Promise : public IsConvertible {
 public:
  ~Promise() override;
  // Another future on the promise's shared state.
  virtual std::shared_ptr<Future> get_future() = 0;
  virtual void set_value(JSON::Value const& value) = 0;
  virtual void set_exception(std::string const& message) = 0;
};

template <class T>
class Promise_Proxy;

// A promise without result: its futures' get() returns null.
template <>
class Promise_Proxy<void> : public Promise {
 public:
  Promise_Proxy();
  ~Promise_Proxy() override;

  std::shared_ptr<Future> get_future() override;
  // `value` must be null (else std::bad_variant_access, and the promise stays as it was).
  // std::future_error when the promise is already satisfied.
  void set_value(JSON::Value const& value) override;
  // Stores std::runtime_error(message); std::future_error when already satisfied.
  void set_exception(std::string const& message) override;

  std::promise<void> promise;
  std::shared_future<void> future;
};

// A new promise without result, owned by the caller.
Promise* create_promise();

}  // namespace Remote

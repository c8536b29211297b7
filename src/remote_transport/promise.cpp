#include "remote_transport/promise.hpp"

#include <stdexcept>
#include <variant>

namespace Remote {

Promise::~Promise() = default;

Promise_Proxy<void>::Promise_Proxy() : future(promise.get_future().share()) {}

// Members go in reverse order, the future before the promise: a promise destroyed
// unfulfilled leaves its other futures with the broken-promise error.
Promise_Proxy<void>::~Promise_Proxy() = default;

std::shared_ptr<Future> Promise_Proxy<void>::get_future() {
  return std::make_shared<Future_Proxy<void>>(future);
}

void Promise_Proxy<void>::set_value(JSON::Value const& value) {
  // Anything but null is refused as std::get refuses a wrong alternative, with its text.
  (void)std::get<std::monostate>(static_cast<JSON::Value::Base const&>(value));
  promise.set_value();
}

void Promise_Proxy<void>::set_exception(std::string const& message) {
  promise.set_exception(std::make_exception_ptr(std::runtime_error(message)));
}

Promise* create_promise() { return new Promise_Proxy<void>(); }

}  // namespace Remote

/*
 * Makes futures that are settled from the start, with a JSON value or an error, by wrapping a
 * shared qb future in Future_Proxy.
 */
#include "remote_transport/future.hpp"

#include <stdexcept>

namespace Remote {

IsConvertible::~IsConvertible() = default;
Future::~Future() = default;

// Explicit instantiation compiles the proxy's members for these two result types here.
template class Future_Proxy<void>;
template class Future_Proxy<JSON::Value>;

std::shared_ptr<Future> make_ready_future(JSON::Value const& value) {
  return std::make_shared<Future_Proxy<JSON::Value>>(
      qb::utility::make_ready_future<JSON::Value const&>(value).share());
}

std::shared_ptr<Future> make_exceptional_future(std::exception_ptr error) {
  return std::make_shared<Future_Proxy<JSON::Value>>(
      qb::utility::make_exceptional_future<JSON::Value>(std::move(error)).share());
}

// The text becomes the what() of a std::runtime_error, so the stored error has that type.
std::shared_ptr<Future> make_exceptional_future(std::string const& message) {
  return std::make_shared<Future_Proxy<JSON::Value>>(
      qb::utility::make_exceptional_future<JSON::Value, std::runtime_error>(
          std::runtime_error(message))
          .share());
}

}  // namespace Remote

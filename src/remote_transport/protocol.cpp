#include "remote_transport/protocol.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace Remote {

std::optional<unsigned long> to_id(const JSON::Value& value) noexcept {
  // The integer cast checks the range of a double before it converts it, so NaN, the
  // infinities, fractions and 2^64 or more name nothing (and -0.0 names 0).
  return JSON::Value_Cast<unsigned long>::to_if(value);
}

JSON::Object request_message(std::string method, JSON::Array params,
                             std::optional<unsigned long> id) {
  JSON::Object message;
  message.emplace("method", std::move(method));
  message.emplace("params", std::move(params));
  if (id) message.emplace("id", *id);
  return message;
}

JSON::Object error_body(Error_Code code, std::string message) {
  JSON::Object error;
  error.emplace("code", static_cast<long long>(code));
  error.emplace("message", std::move(message));
  JSON::Object body;
  body.emplace("error", std::move(error));
  return body;
}

JSON::Object invalid_request_body(const JSON::Value& message) {
  return error_body(Error_Code::invalid_request, fmt::format("Invalid request: {}", message));
}

JSON::Object method_not_found_body(std::string_view method) {
  return error_body(Error_Code::method_not_found, fmt::format("Method not found: {}", method));
}

JSON::Object invalid_params_body(const JSON::Value& params) {
  return error_body(Error_Code::invalid_params, fmt::format("Invalid params: {}", params));
}

JSON::Object internal_error_body(std::string_view what) {
  return error_body(Error_Code::internal_error, fmt::format("Internal error: {}", what));
}

std::optional<std::string> reply_failure(const JSON::Value& reply) {
  const auto* map = std::get_if<JSON::Object>(&reply);
  if (map) {
    const auto result = map->find("result");
    const auto error = map->find("error");
    const bool has_result = result != map->end(), has_error = error != map->end();
    if (has_result && !has_error) return std::nullopt;
    if (has_error && !has_result) {
      if (const auto* fields = std::get_if<JSON::Object>(&error->second)) {
        const auto message = fields->find("message");
        if (message != fields->end())
          if (const auto* text = std::get_if<std::string>(&message->second)) return *text;
      }
      return fmt::format("Invalid error in response: {}", error->second);
    }
  }
  return fmt::format("Invalid response: {}", reply);
}

JSON::Value take_result(JSON::Value&& reply) {
  if (auto failure = reply_failure(reply)) throw std::runtime_error(*failure);
  return std::move(std::get<JSON::Object>(reply).find("result")->second);
}

}  // namespace Remote

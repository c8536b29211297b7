#include "remote_transport/protocol.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"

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

// The texts below quote what the peer sent: its bytes that are no UTF-8 (which the JSON
// text of a value keeps as they are) and its control bytes are quoted escaped, so that the
// reply stays UTF-8 for a peer that decodes it strictly.
namespace {
std::string quoted(const JSON::Value& value) { return Velk::escape_controls(fmt::format("{}", value)); }
}  // namespace

JSON::Object invalid_request_body(const JSON::Value& message) {
  return error_body(Error_Code::invalid_request, "Invalid request: " + quoted(message));
}

JSON::Object method_not_found_body(std::string_view method) {
  return error_body(Error_Code::method_not_found,
                    "Method not found: " + Velk::escape_controls(method));
}

JSON::Object invalid_params_body(const JSON::Value& params) {
  return error_body(Error_Code::invalid_params, "Invalid params: " + quoted(params));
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
      return "Invalid error in response: " + quoted(error->second);
    }
  }
  return "Invalid response: " + quoted(reply);
}

JSON::Value take_result(JSON::Value&& reply) {
  if (auto failure = reply_failure(reply)) throw std::runtime_error(*failure);
  return std::move(std::get<JSON::Object>(reply).find("result")->second);
}

}  // namespace Remote

// The remote-call protocol as both ends of a connection speak it: every message is one
// JSON object sent as compact JSON text, messages follow each other with nothing in
// between, and requests, notifications and replies are told apart by their members:
//
//   request        {"id", "method", "params"}
//   notification   {"method", "params"}
//   success reply  {"id", "result"}
//   error reply    {"error": {"code", "message"}, "id"}
//
// A callback reply may carry "deletions": the [wire class name, object id] pairs of the
// remote objects that the answering client released while it served the callback.
// Each end numbers its own requests from 0; an answering end copies the received "id"
// into its reply unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/json.hpp"

namespace Remote {

// JSON-RPC 2.0 error codes. The receiving end never reads the code; only the message text
// reaches the waiting caller.
enum class Error_Code : long long {
  invalid_request = -32600,   // "Invalid request: {whole message}"
  method_not_found = -32601,  // "Method not found: {method}"
  invalid_params = -32602,    // "Invalid params: {params}"
  internal_error = -32603,    // "Internal error: {exception text}"
  server_error = -32000,      // the server's own, answering no request ("Too many connections: ...")
};

// The request id or slot id that `value` names: a JSON number whose value is an integer
// from 0 to 2^64 - 1, in any number kind (a double must be finite, integral and below
// 2^64, so 5.0 names 5). Anything else names nothing.
std::optional<unsigned long> to_id(const JSON::Value& value) noexcept;

// The member of a callback reply that carries the counts of its "deletions", one per entry
// in the same order; the entries keep the two elements that every host reads.
inline constexpr std::string_view deletion_counts_member = "deletion_counts";

// A request ({"id", "method", "params"}) or, without `id`, a notification.
JSON::Object request_message(std::string method, JSON::Array params,
                             std::optional<unsigned long> id = std::nullopt);

// The body of an error reply, {"error": {"code": code, "message": message}}, without "id".
JSON::Object error_body(Error_Code code, std::string message);
// The bodies of the four protocol errors, their texts filled in.
JSON::Object invalid_request_body(const JSON::Value& message);
JSON::Object method_not_found_body(std::string_view method);
JSON::Object invalid_params_body(const JSON::Value& params);
JSON::Object internal_error_body(std::string_view what);

// How a reply ended its request: nothing when it succeeded ("result" without "error"),
// else the failure text: the "message" of an "error" object, "Invalid error in response:
// {error}" for another "error" value, and "Invalid response: {reply}" for a reply with
// both or neither member (or one that is no JSON object).
std::optional<std::string> reply_failure(const JSON::Value& reply);

// The "result" of a successful reply, taken out of it; any other reply throws
// std::runtime_error with the failure text of reply_failure.
JSON::Value take_result(JSON::Value&& reply);

}  // namespace Remote

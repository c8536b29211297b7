/*
 * Checks how remote-call messages are built and read: which JSON values count as ids, the exact
 * text of requests and error bodies, and how a reply is split into a result or a failure. Most
 * tests run a table of cases in a loop, with a trace that names the failing row. Messages are
 * compared as dumped text, so a change in spelling or key order shows up. The last test feeds
 * bytes that are not UTF-8 through the functions that quote their input.
 */
#include "remote_transport/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "remote_transport/object.hpp"
#include "remote_transport/stack_proxy.hpp"
#include "support/error_text.hpp"

namespace {

using test_support::error_of;

// An id may be held as a signed, unsigned or floating number as long as its value is a whole
// number from 0 to the largest unsigned long. Negative zero counts as 0, while strings, booleans,
// null and arrays are no ids even if they contain a 7.
TEST(Protocol, IdRule) {
  // 2 to the power 64 is exact as a double and is the first value too large for an id. Doubles
  // just below it are 2048 apart, so the nearest smaller one is 18446744073709549568, which must
  // still pass.
  const double two_64 = 18446744073709551616.0;
  const struct {
    JSON::Value id;
    std::optional<unsigned long> expected;
  } cases[] = {
      {JSON::Value(7), 7},
      {JSON::Value(7u), 7},
      {JSON::Value(7.0), 7},
      {JSON::Value(-0.0), 0},
      {JSON::Value(0), 0},
      {JSON::Value(std::numeric_limits<unsigned long>::max()),
       std::numeric_limits<unsigned long>::max()},
      {JSON::Value(std::nextafter(two_64, 0.0)), 18446744073709549568ul},
      {JSON::Value(two_64), std::nullopt},
      {JSON::Value(1e300), std::nullopt},
      {JSON::Value(-7), std::nullopt},
      {JSON::Value(-1.0), std::nullopt},
      {JSON::Value(7.5), std::nullopt},
      {JSON::Value("7"), std::nullopt},
      {JSON::Value(), std::nullopt},
      {JSON::Value(true), std::nullopt},
      {JSON::Value(JSON::Array{7}), std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(JSON::dump(k.id));
    EXPECT_EQ(Remote::to_id(k.id), k.expected);
  }
  // Values never hold them, but a Number can: non-finite doubles name nothing.
  for (double x : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(Remote::to_id(JSON::Value(JSON::Number(x))), std::nullopt);
}

TEST(Protocol, MessagesAndErrorBodies) {
  // A request built without an id has no "id" key at all, rather than a null one.
  const struct {
    JSON::Object message;
    const char* text;
  } cases[] = {
      {Remote::request_message("Lyth.version", JSON::Array{0}, 3),
       R"({"id":3,"method":"Lyth.version","params":[0]})"},
      {Remote::request_message("Device.delete", JSON::Array{9ul}),
       R"({"method":"Device.delete","params":[9]})"},
      {Remote::invalid_request_body(JSON::parse(R"({"id":5,"method":"m"})")),
       R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":5,\"method\":\"m\"}"}})"},
      {Remote::method_not_found_body("Lyth.Lyth"),
       R"({"error":{"code":-32601,"message":"Method not found: Lyth.Lyth"}})"},
      {Remote::invalid_params_body(JSON::Array{}),
       R"({"error":{"code":-32602,"message":"Invalid params: []"}})"},
      {Remote::internal_error_body("Slot vanished"),
       R"({"error":{"code":-32603,"message":"Internal error: Slot vanished"}})"},
  };
  for (const auto& k : cases) EXPECT_EQ(JSON::dump(JSON::Value(k.message)), k.text);
  // Codes are signed integers, ids unsigned ones.
  const auto body = Remote::internal_error_body("x");
  // The dumped text looks the same for signed and unsigned numbers, so the index of the variant's
  // alternative is checked: 1 for the signed code here, 2 for the unsigned id below.
  EXPECT_EQ(std::get<JSON::Number>(body.at("error")["code"]).index(), 1u);
  const auto request = Remote::request_message("m", {}, 1);
  EXPECT_EQ(std::get<JSON::Number>(request.at("id")).index(), 2u);
}

TEST(Protocol, ReplyOutcome) {
  EXPECT_EQ(Remote::take_result(JSON::parse(R"({"id":1,"result":[1,2]})")), JSON::parse("[1,2]"));
  // A null result is still a success: what counts is that the key is present, not its value.
  EXPECT_EQ(Remote::reply_failure(JSON::parse(R"({"id":1,"result":null})")), std::nullopt);
  // A reply must be an object with either a result or an error; neither or both makes it invalid,
  // and the whole reply is quoted. An error without a string message is quoted on its own.
  const struct {
    const char* reply;
    const char* failure;
  } cases[] = {
      {R"({"id":1})", R"(Invalid response: {"id":1})"},
      {R"({"error":{"message":"m"},"id":1,"result":2})",
       R"(Invalid response: {"error":{"message":"m"},"id":1,"result":2})"},
      {R"([1])", "Invalid response: [1]"},
      {R"({"error":{"code":-32601,"message":"Method not found: x"},"id":1})", "Method not found: x"},
      {R"({"error":{"message":""},"id":1})", ""},
      {R"({"error":"boom","id":1})", R"(Invalid error in response: "boom")"},
      {R"({"error":{"message":1},"id":1})", R"(Invalid error in response: {"message":1})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply);
    // The expected text is wrapped in an optional because an empty message is still a failure: ""
    // must differ from nullopt, which means success.
    EXPECT_EQ(Remote::reply_failure(JSON::parse(k.reply)), std::optional<std::string>(k.failure));
    // Taking the result of a failed reply throws with the same text that reply_failure returns.
    EXPECT_EQ(error_of([&] { Remote::take_result(JSON::parse(k.reply)); }), k.failure);
  }
}

// Error texts that quote what a peer or a caller sent stay valid UTF-8 on the wire: bytes
// that are no UTF-8, and control bytes, are quoted escaped.
TEST(Protocol, TextsThatQuoteInputAreEscaped) {
  struct Unnamed : Remote::Object {
    std::string name() const override { return "unnamed"; }
  } object;
  // The caller owns the raw pointer that create_stack returns. This stack serves only to make
  // tag() fail with a text that quotes its path.
  const auto stack = std::unique_ptr<Remote::Stack>(
      Remote::create_stack(Remote::Data{Remote::UInt8, {1}, nullptr, nullptr, {}}));
  const auto message_of = [](const JSON::Object& body) {
    return JSON::Value(body).get<std::string>("error", "message");
  };
  const JSON::Value odd("\xFF\xFE\x1B");
  // Each text is made by a function, so it is produced inside the loop, under the trace of its own
  // row. The expected texts are raw strings: their backslashes are real characters of the output.
  const struct {
    const char* what;
    std::function<std::string()> text;
    const char* expected;
  } cases[] = {
      {"method not found", [&] { return message_of(Remote::method_not_found_body("Lyth.\xFF\xFE")); },
       R"(Method not found: Lyth.\xFF\xFE)"},
      {"invalid params", [&] { return message_of(Remote::invalid_params_body(JSON::Array{odd})); },
       R"(Invalid params: ["\xFF\xFE\u001b"])"},
      {"invalid request",
       [&] { return message_of(Remote::invalid_request_body(JSON::Object{{"method", odd}})); },
       R"(Invalid request: {"method":"\xFF\xFE\u001b"})"},
      {"invalid response", [&] { return *Remote::reply_failure(JSON::Object{{"id", odd}}); },
       R"(Invalid response: {"id":"\xFF\xFE\u001b"})"},
      {"invalid error",
       [&] { return *Remote::reply_failure(JSON::Object{{"error", odd}, {"id", 1}}); },
       R"(Invalid error in response: "\xFF\xFE\u001b")"},
      {"object without the method", [&] { return error_of([&] { object.call("\xFF\n", {}); }); },
       R"(Object has no method '\xFF\n'.)"},
      {"tag path", [&] { return error_of([&] { stack->tag("\xFF/\x1B"); }); },
       R"(Access to tag '\xFF', path '\x1B': Not implemented yet. Read and write whole tags at a time.)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.text(), k.expected);
  }
}

}  // namespace

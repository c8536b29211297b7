// Messages that are neither requests nor replies, as either end may receive them: each has
// an "id", so its sender may wait for an answer, but no "method" text, and it names no
// request that the receiving end waits for. Without "result" or "error" it is answered with
// -32600 "Invalid request: {message}" and its "id"; with either it is a reply to nothing,
// which is never answered.
#pragma once

namespace transport_test {

struct Stray_Message {
  const char* message;
  const char* reply;  // nullptr: no answer
};

inline constexpr Stray_Message stray_messages[] = {
    {R"({"id":7,"method":5,"params":[]})",
     R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":7,\"method\":5,\"params\":[]}"},"id":7})"},
    {R"({"id":"a","method":null,"params":[1]})",
     R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":\"a\",\"method\":null,\"params\":[1]}"},"id":"a"})"},
    {R"({"id":[2.5],"method":["call"]})",
     R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":[2.5],\"method\":[\"call\"]}"},"id":[2.5]})"},
    {R"({"id":8})", R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":8}"},"id":8})"},
    {R"({"id":null,"params":[0]})",
     R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":null,\"params\":[0]}"},"id":null})"},
    {R"({"id":9,"method":5,"result":1})", nullptr},
    {R"({"id":9,"error":{"code":-1,"message":"x"}})", nullptr},
    {R"({"error":null,"id":"b","method":{}})", nullptr},
};

}  // namespace transport_test

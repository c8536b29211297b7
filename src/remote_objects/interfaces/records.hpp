// The two plain records the remote interfaces pass by value, in both directions: a Query
// (a question whose answer is a text) and an Error (an error report). Each has one JSON
// object form, written with every key and read key by key in a fixed order, so an object
// with several faults always raises the same error:
//   a value that is no JSON object, or a member of the wrong kind or range:
//     std::bad_variant_access ("bad variant access");
//   a missing key: JSON::Object::Out_of_Range ("Invalid key {key}.") naming the first
//     missing key in reading order.
// Members other than the keys are ignored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "VelkIo/json/value.hpp"

namespace Remote {

struct Query {
  enum type : unsigned int { none = 0, info = 1, question = 2, error = 3, warning = 4 };

  std::string message_;
  std::string id_;
  type type_ = none;
  std::vector<std::string> buttons_;
  std::map<std::string, std::string> tasks_;

  bool operator==(Query const&) const = default;
};

struct Error {
  enum type : unsigned int { warning = 0, error = 1, info = 2 };

  int id_ = 0;
  type type_ = error;
  std::string message_;
  std::string device_;
  std::string module_;
  std::string function_;
  std::string file_;
  int line_ = 0;
};

// {"buttons": [texts], "id": text, "message": text, "tasks": {key: text}, "type": unsigned}.
JSON::Value to_json(Query const& query);
// Reads "message", "id", "type", "tasks", "buttons" in that order. "type" is any integer
// from 0 to 4294967295 (also an integral double), kept even when it names no kind.
// "tasks" is an object of texts or a list of [key, text] pairs; a list that repeats a key
// is refused.
Query query_from_json(JSON::Value const& value);

// {"device", "file", "function", "id": int, "line": int, "message", "module",
//  "type": unsigned}, texts unless noted.
JSON::Value to_json(Error const& error);
// Reads "message", "id", "type", "device", "module", "file", "line", "function" in that
// order.
Error error_from_json(JSON::Value const& value);

}  // namespace Remote

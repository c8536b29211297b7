/*
 * Converts the two records to JSON objects and back, one writer and one reader for each. The
 * readers first narrow the value to an object, then pull out each member by key through the wire
 * codecs. Those codecs in turn call these four functions for a Query or Error, so a key must
 * change in a writer and its reader together.
 */
#include "remote_objects/interfaces/records.hpp"

#include "remote_objects/interfaces/wire.hpp"

namespace Remote {

namespace {

// The member `key` of a JSON object read as T; a missing key raises "Invalid key {key}.".
template <class T>
T _s_member(JSON::Object const& object, std::string_view key) {
  // For texts the codec yields a reference into the object; returning T copies it, so the record
  // outlives the JSON.
  return wire::read<T>(object[key]);
}

// The result refers into `value` and lasts only as long as it does.
JSON::Object const& _s_object(JSON::Value const& value) {
  auto* object = std::get_if<JSON::Object>(&value);
  if (!object) wire::refuse();
  return *object;
}

}  // namespace

JSON::Value to_json(Query const& query) {
  JSON::Object object;
  object["message"] = query.message_;
  object["id"] = query.id_;
  object["type"] = wire::write(query.type_);
  object["tasks"] = wire::write(query.tasks_);
  object["buttons"] = wire::write(query.buttons_);
  return JSON::Value(std::move(object));
}

Query query_from_json(JSON::Value const& value) {
  auto const& object = _s_object(value);
  Query query;
  query.message_ = _s_member<std::string>(object, "message");
  query.id_ = _s_member<std::string>(object, "id");
  // 2 or 2.0 gives question and 9 stays 9, but -1 is refused.
  query.type_ = _s_member<Query::type>(object, "type");
  query.tasks_ = _s_member<std::map<std::string, std::string>>(object, "tasks");
  query.buttons_ = _s_member<std::vector<std::string>>(object, "buttons");
  return query;
}

JSON::Value to_json(Error const& error) {
  JSON::Object object;
  object["message"] = error.message_;
  object["id"] = error.id_;
  object["type"] = wire::write(error.type_);
  object["device"] = error.device_;
  object["module"] = error.module_;
  object["file"] = error.file_;
  object["line"] = error.line_;
  object["function"] = error.function_;
  return JSON::Value(std::move(object));
}

Error error_from_json(JSON::Value const& value) {
  auto const& object = _s_object(value);
  Error error;
  error.message_ = _s_member<std::string>(object, "message");
  error.id_ = _s_member<int>(object, "id");
  // Numbered differently from Query::type: 1 is error here, info there.
  error.type_ = _s_member<Error::type>(object, "type");
  error.device_ = _s_member<std::string>(object, "device");
  error.module_ = _s_member<std::string>(object, "module");
  error.file_ = _s_member<std::string>(object, "file");
  error.line_ = _s_member<int>(object, "line");
  error.function_ = _s_member<std::string>(object, "function");
  return error;
}

}  // namespace Remote

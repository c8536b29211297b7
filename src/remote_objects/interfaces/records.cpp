#include "remote_objects/interfaces/records.hpp"

#include "remote_objects/interfaces/wire.hpp"

namespace Remote {

namespace {

// The member `key` of a JSON object read as T; a missing key raises "Invalid key {key}.".
template <class T>
T _s_member(JSON::Object const& object, std::string_view key) {
  return wire::read<T>(object[key]);
}

JSON::Object const& _s_object(JSON::Value const& value) {
  auto* object = std::get_if<JSON::Object>(&value);
  if (!object) wire::refuse();
  return *object;
}

// Tasks as a JSON object of texts or as a list of [key, text] pairs. Every element must
// convert, and the map must end with as many tasks as the value has elements, so a list
// that names a key twice is refused.
std::map<std::string, std::string> _s_tasks(JSON::Value const& value) {
  std::map<std::string, std::string> tasks;
  std::size_t count = 0;
  if (auto* object = std::get_if<JSON::Object>(&value)) {
    for (auto const& [key, text] : *object) tasks.emplace(key, wire::read<std::string>(text));
    count = object->size();
  } else if (auto* list = std::get_if<JSON::Array>(&value)) {
    for (auto const& pair : *list) {
      auto [key, text] = wire::elements<2>(pair);
      tasks.emplace(wire::read<std::string>(*key), wire::read<std::string>(*text));
    }
    count = list->size();
  } else {
    wire::refuse();
  }
  if (tasks.size() != count) wire::refuse();
  return tasks;
}

}  // namespace

JSON::Value to_json(Query const& query) {
  JSON::Object object;
  object["message"] = query.message_;
  object["id"] = query.id_;
  object["type"] = wire::write(query.type_);
  JSON::Object tasks;
  for (auto const& [key, text] : query.tasks_) tasks.emplace_hint(tasks.end(), key, text);
  object["tasks"] = std::move(tasks);
  object["buttons"] = wire::write(query.buttons_);
  return JSON::Value(std::move(object));
}

Query query_from_json(JSON::Value const& value) {
  auto const& object = _s_object(value);
  Query query;
  query.message_ = _s_member<std::string>(object, "message");
  query.id_ = _s_member<std::string>(object, "id");
  query.type_ = _s_member<Query::type>(object, "type");
  query.tasks_ = _s_tasks(object["tasks"]);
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
  error.type_ = _s_member<Error::type>(object, "type");
  error.device_ = _s_member<std::string>(object, "device");
  error.module_ = _s_member<std::string>(object, "module");
  error.file_ = _s_member<std::string>(object, "file");
  error.line_ = _s_member<int>(object, "line");
  error.function_ = _s_member<std::string>(object, "function");
  return error;
}

}  // namespace Remote

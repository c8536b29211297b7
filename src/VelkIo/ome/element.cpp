/*
 * Keeps JSON values and instants as an element's text, converting each value before write()
 * touches the tree.
 */
#include "VelkIo/ome/element.hpp"

#include "VelkIo/json/reader.hpp"

namespace OME {

JSON::Value Element<Document<std::string>>::read_json() const {
  const std::string* text = read();
  // Absent text and the stored text "null" both give the null value, so callers cannot tell them
  // apart.
  return text ? JSON::parse(*text) : JSON::Value();
}

void Element<Document<std::string>>::write_json(const JSON::Value& value) {
  write(JSON::dump(value, false));
}

std::optional<JSON::Time_Point> Element<Document<std::string>>::read_time() const {
  const JSON::Value* text = content.value();
  return text ? JSON::Value_Cast<JSON::Time_Point, 0>::to_if(*text) : std::nullopt;
}

void Element<Document<std::string>>::write_time(JSON::Time_Point instant) {
  write(JSON::Value_Cast<JSON::Time_Point, 0>::from(instant));
}

}  // namespace OME

#include "remote_objects/interfaces/wire.hpp"

#include "VelkIo/props/xml.hpp"

namespace Remote::wire {

void refuse() { throw std::bad_variant_access(); }

unsigned long read_id(JSON::Value const& value) { return Codec<unsigned long>::read(value); }

JSON::Value Codec<std::multimap<std::string, std::string>>::write(
    std::multimap<std::string, std::string> const& x) {
  JSON::Array list;
  for (auto const& [key, item] : x) list.push_back(JSON::Value(JSON::Array{key, item}));
  return JSON::Value(std::move(list));
}

std::multimap<std::string, std::string> Codec<std::multimap<std::string, std::string>>::read(
    JSON::Value const& value) {
  auto* list = std::get_if<JSON::Array>(&value);
  if (!list) refuse();
  std::multimap<std::string, std::string> out;
  // insert() places an equal key after the entries already present, so equal keys keep
  // the order of the list.
  for (auto const& item : *list) {
    auto [key, text] = elements<2>(item);
    out.insert({Codec<std::string>::read(*key), Codec<std::string>::read(*text)});
  }
  return out;
}

JSON::Value Codec<std::map<std::string, std::string>>::write(
    std::map<std::string, std::string> const& x) {
  JSON::Object object;
  for (auto const& [key, text] : x) object.emplace_hint(object.end(), key, text);
  return JSON::Value(std::move(object));
}

// The map must end with as many entries as the value has elements, so a list that names
// a key twice is refused.
std::map<std::string, std::string> Codec<std::map<std::string, std::string>>::read(
    JSON::Value const& value) {
  std::map<std::string, std::string> out;
  std::size_t count = 0;
  if (auto* object = std::get_if<JSON::Object>(&value)) {
    for (auto const& [key, text] : *object) out.emplace(key, Codec<std::string>::read(text));
    count = object->size();
  } else if (auto* list = std::get_if<JSON::Array>(&value)) {
    for (auto const& pair : *list) {
      auto [key, text] = elements<2>(pair);
      out.emplace(Codec<std::string>::read(*key), Codec<std::string>::read(*text));
    }
    count = list->size();
  } else {
    refuse();
  }
  if (out.size() != count) refuse();
  return out;
}

JSON::Value Codec<OProp>::write(OProp const& x) {
  return JSON::Value(velk_export_xml(x, velk_xml_root));
}

OProp Codec<OProp>::read(JSON::Value const& value) {
  return velk_import_xml(Codec<std::string>::read(value), velk_xml_detect);
}

}  // namespace Remote::wire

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

JSON::Value Codec<OProp>::write(OProp const& x) {
  return JSON::Value(velk_export_xml(x, velk_xml_root));
}

OProp Codec<OProp>::read(JSON::Value const& value) {
  return velk_import_xml(Codec<std::string>::read(value), velk_xml_detect);
}

}  // namespace Remote::wire

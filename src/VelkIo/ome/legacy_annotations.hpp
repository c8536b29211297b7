// Internal to the upgrade steps that convert the annotations of older documents: lookups in
// the JSON form those annotations keep.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/json/value.hpp"

namespace OME::legacy_annotations {

// The member `key` of `value` when that is a map holding it; null otherwise.
inline const JSON::Value* member(const JSON::Value* value, std::string_view key) {
  const auto* map = value ? std::get_if<JSON::Object>(value) : nullptr;
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// The first item of `value` when that is a non-empty list; null otherwise.
inline const JSON::Value* first_item(const JSON::Value* value) {
  const auto* list = value ? std::get_if<JSON::Array>(value) : nullptr;
  return list && !list->empty() ? &list->front() : nullptr;
}

// `value` when it is a string; null otherwise.
inline const std::string* text(const JSON::Value* value) {
  return value ? std::get_if<std::string>(value) : nullptr;
}

}  // namespace OME::legacy_annotations

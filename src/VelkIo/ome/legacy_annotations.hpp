// Internal to the upgrade steps that convert the annotations of older documents: lookups in
// the JSON form those annotations keep, and the removal of a converted annotation together
// with the entry that names it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/reference.hpp"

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

using Annotations = Array_of<Annotation>;

// How much named_annotation() asks of the annotation's value.
enum class Value_Kind { map, any };

// The XML annotation that `entry` names when it has a namespace text and a value of
// `kind`; end() otherwise.
inline Annotations::iterator named_annotation(const Abstract_Reference& entry,
                                              Annotations& annotations,
                                              Value_Kind kind = Value_Kind::map) {
  const JSON::Value* id = entry.id.value();
  if (!id) return annotations.end();
  auto found = annotations.find(*id);
  if (found == annotations.end() || !found->name_space() ||
      (kind == Value_Kind::map && !std::holds_alternative<JSON::Object>(*found->value())))
    return annotations.end();
  return found;
}

// Removes a converted annotation and the entry naming it. Lists left empty go with their
// keys: written as empty elements they would read back as no list at all, and the upgraded
// text would change on its next loading.
inline void remove_converted(Abstract_References& entries, Abstract_References::iterator entry,
                             Annotations& annotations, Annotations::iterator annotation) {
  entries.erase(entry);
  annotations.erase(annotation);
  if (entries.empty()) entries.List_Document::reset();
  if (annotations.empty()) annotations.List_Document::reset();
}

}  // namespace OME::legacy_annotations

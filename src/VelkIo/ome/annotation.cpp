/*
 * Binds the members of one annotation element and defines how another is copied onto it.
 */
#include "VelkIo/ome/annotation.hpp"

namespace OME {

Annotation::Annotation(List_Document& list, Position where, const char* name_space)
    : Element_with_ID<Annotation>(list, where),
      name_space_(*this, "Namespace"),
      description_(content, "Description"),
      value_(content, "Value") {
  if (name_space) name_space_.set(JSON::Value(name_space), false);
}

Annotation::~Annotation() = default;

Annotation& Annotation::operator=(const Annotation& other) {
  if (this == &other) return *this;
  id = other.id;
  name_space_ = other.name_space_;
  description_ = other.description_;
  // Only absence is carried over: when the source has a Value, this one's stays as it is for the
  // derived class to fill.
  if (!other.value_.has_value()) value_.reset();
  return *this;
}

Extension_Annotation::~Extension_Annotation() = default;

}  // namespace OME

#include "VelkIo/ome/annotation.hpp"

namespace OME {

Annotation::Annotation(List_Document& list, Position where, const char* name_space)
    : Element_with_ID<Annotation>(list, where), name_space_(*this, "Namespace") {
  if (name_space) name_space_.set(JSON::Value(name_space), false);
}

const std::string* Annotation::name_space() const {
  return std::get_if<std::string>(name_space_.value());
}

}  // namespace OME

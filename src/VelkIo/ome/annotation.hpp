// OME::Annotation: the view of one "XMLAnnotation" element of the document's structured
// annotations, and the base of the extension annotation classes.
//
// For now the view binds the annotation's "ID" and "Namespace"; its "Description" and
// "Value" children and its copy rules come with the XML annotation class.
#pragma once

#include <string>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/name_space.hpp"

namespace OME {

class Annotation : public Element_with_ID<Annotation> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Annotation;

  // Binds the annotation at `where` of `list`; a non-null `name_space` is written as its
  // "Namespace".
  Annotation(List_Document& list, Position where, const char* name_space = nullptr);

  // The "Namespace" text; null when absent or not text.
  const std::string* name_space() const;

 protected:
  Document<std::string> name_space_;
};

}  // namespace OME

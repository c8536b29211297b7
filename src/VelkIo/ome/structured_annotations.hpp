// OME::Structured_Annotations: the view of the OME element's "StructuredAnnotations"
// child, which holds the document's XML annotations.
#pragma once

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"

namespace OME {

class Structured_Annotations : public Element<Object_of_Documents> {
 public:
  Structured_Annotations(List_Document& list, Position where)
      : Element<Object_of_Documents>(list, where), annotations_(content, "XMLAnnotation") {}

  // Annotations reach a copied document only as the extensions of copied elements, which
  // make them anew; a copy of the element itself copies nothing.
  Structured_Annotations& operator=(const Structured_Annotations&) noexcept { return *this; }

  // The "XMLAnnotation" list.
  Array_of<Annotation>& annotations() noexcept { return annotations_; }
  const Array_of<Annotation>& annotations() const noexcept { return annotations_; }

 private:
  Array_of<Annotation> annotations_;
};

}  // namespace OME

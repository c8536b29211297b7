#include "VelkIo/ome/roi.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

Shape::Shape(List_Document& list, Position where)
    : Element_with_ID<Shape>(list, where),
      the_z(*this, "TheZ"),
      the_t(*this, "TheT"),
      the_c(*this, "TheC"),
      transform(content, "Transform"),
      a00(transform, "A00"),
      a10(transform, "A10"),
      a01(transform, "A01"),
      a11(transform, "A11"),
      a02(transform, "A02"),
      a12(transform, "A12"),
      annotation_references(content, "AnnotationRef") {}

Shape::~Shape() = default;

Line::Line(List_Document& list, Position where)
    : Shape(list, where), x1(*this, "X1"), x2(*this, "X2"), y1(*this, "Y1"), y2(*this, "Y2") {}

Line::~Line() = default;

Rectangle::Rectangle(List_Document& list, Position where)
    : Shape(list, where),
      x(*this, "X"),
      y(*this, "Y"),
      width(*this, "Width"),
      height(*this, "Height"),
      extension_(annotation_references) {}

Rectangle::~Rectangle() = default;

void Rectangle::resolve_references() { extension_.resolve_references(); }

Rectangle::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value) {}

Rectangle::Extension::~Extension() = default;

ROI::ROI(List_Document& list, Position where)
    : Element_with_ID<ROI>(list, where),
      name_(*this, "Name"),
      description_(content, "Description"),
      union_(content, "Union"),
      lines_(union_.content, "Line"),
      rectangles_(union_.content, "Rectangle") {}

ROI::~ROI() = default;

void ROI::reset_ID() {
  id.reset();
  for (auto& line : lines_) line.reset_ID();
  for (auto& rectangle : rectangles_) rectangle.reset_ID();
}

void ROI::resolve_references() { rectangles_.resolve_references(); }

}  // namespace OME

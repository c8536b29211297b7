// OME::ROI: the view of one "ROI" element, a region of interest made of the shapes in its
// "Union": lines (OME::Line) and rectangles (OME::Rectangle). Other shape kinds stay in
// the document unseen.
//
// A measured rectangle is centred on the origin of its "Transform", which carries its
// rotation and its x and y position; its extension annotation (OME::Rectangle::Extension)
// carries the units and the z position and extent.
#pragma once

#include <string>

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

// The members common to all shapes: "ID" (prefix "Shape"), "TheZ", "TheT", "TheC", the
// affine "Transform" (x' = A00 x + A01 y + A02, y' = A10 x + A11 y + A12) and
// "AnnotationRef".
class Shape : public Element_with_ID<Shape> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Shape;

  Shape(List_Document& list, Position where);
  ~Shape() override;

  Document<long long> the_z;
  Document<long long> the_t;
  Document<long long> the_c;
  One_of<Element<Object_of_Documents>> transform;
  Document<double> a00;
  Document<double> a10;
  Document<double> a01;
  Document<double> a11;
  Document<double> a02;
  Document<double> a12;
  Abstract_References annotation_references;
};

class Line : public Shape {
 public:
  Line(List_Document& list, Position where);
  ~Line() override;

  Document<double> x1;
  Document<double> x2;
  Document<double> y1;
  Document<double> y2;
};

class Rectangle : public Shape {
 public:
  class Extension;

  Rectangle(List_Document& list, Position where);
  ~Rectangle() override;

  // Links the extension.
  void resolve_references() override;

  const Reference<Extension>& extension() const noexcept { return extension_; }

  Document<double> x;
  Document<double> y;
  Document<double> width;
  Document<double> height;

 protected:
  Reference<Extension> extension_;
};

// The rectangle extension annotation; its units and z members are members of "extension".
class Rectangle::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/rectangle/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;
};

class ROI : public Element_with_ID<ROI> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::ROI;

  ROI(List_Document& list, Position where);
  ~ROI() override;

  // The "Name" and "Description" texts; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }

  // Fresh numbers for the ROI, then its lines and its rectangles.
  void reset_ID() override;
  // Links every rectangle's extension.
  void resolve_references() override;

  Array_of<Line>& lines() noexcept { return lines_; }
  const Array_of<Line>& lines() const noexcept { return lines_; }
  Array_of<Rectangle>& rectangles() noexcept { return rectangles_; }
  const Array_of<Rectangle>& rectangles() const noexcept { return rectangles_; }

 protected:
  Document<std::string> name_;
  Text_Child description_;
  One_of<Element<Object_of_Documents>> union_;
  Array_of<Line> lines_;
  Array_of<Rectangle> rectangles_;
};

}  // namespace OME

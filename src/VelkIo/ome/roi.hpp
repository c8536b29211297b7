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
#include "VelkIo/ome/error.hpp"
#include "VelkIo/ome/geometry.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/units.hpp"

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

  // The rotation of a transform that is a pure rotation (A00 = A11, A10 = -A01, unit
  // determinant): atan2(A10, A00); 0 for any other transform and without one. A matrix
  // value that is no number raises std::bad_variant_access.
  double rotation_angle_in_radians() const;
  // Writes the rotation part of the transform; the translation (A02, A12) and the corner
  // and size ("X", "Y", "Width", "Height") are written as 0 where none of them exists.
  void set_rotation_angle_in_radians(double angle);
  // Position (A02, A12 and the extension's z) and size ("Width", "Height" and the
  // extension's z) in metres, in the extension's units: NaN without transform (for x and
  // y), extension, value or known unit. They create nothing.
  double position_x_in_meters() const;
  double position_y_in_meters() const;
  double position_z_in_meters() const;
  QB::XYZ<double> position_in_meters() const;
  double size_x_in_meters() const;
  double size_y_in_meters() const;
  double size_z_in_meters() const;
  QB::XYZ<double> shape_in_meters() const;
  // Write metres ("m"), making the extension when missing. The position writes an
  // identity rotation where the transform has none, and zero corner and size where none
  // of them exists; the shape centres the rectangle on the transform's origin and leaves
  // the transform as it is.
  void set_position_in_meters(const QB::XYZ<double>& position);
  void set_shape_in_meters(const QB::XYZ<double>& shape);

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

// The rectangle extension annotation: the units of the rectangle's position ("X", "Y") and
// size ("Width", "Height"), which OME-XML keeps without unit, and its position and extent
// along z. The z values keep NaN and the infinities.
class Rectangle::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/rectangle/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();
  using Unit_Document = Document<std::string, JSON::Enum<Length>>;

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Attributes of "extension".
  Unit_Document position_x_unit;
  Unit_Document position_y_unit;
  Quantity_Attributes<Length, double> position_z;
  Unit_Document size_x_unit;
  Unit_Document size_y_unit;
  Quantity_Attributes<Length, double> size_z;
};

class ROI : public Element_with_ID<ROI> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::ROI;

  // The geometry of an ROI is that of its one rectangle; an ROI with a line, or with more
  // or (for the getters) fewer than one rectangle, has none.
  class ROI_is_not_Single_Rectangle : public Invalid_Argument {
   public:
    ROI_is_not_Single_Rectangle() : Invalid_Argument("ROI is not single rectangle") {}
  };

  ROI(List_Document& list, Position where);
  // A copy of `other` at `where` of `list` (a new item when empty): its name, description
  // and shapes with their coordinates and transforms; every ID is fresh, and a rectangle's
  // extension is a new annotation. AnnotationRef entries of the shapes naming other
  // annotations are not carried over.
  ROI(List_Document& list, Position where, const ROI& other);
  ~ROI() override;

  // The "Name" and "Description" texts; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }

  // The only shape when the ROI has no line and one rectangle; else null. The non-const
  // form first gives an ROI without shapes a new rectangle.
  const Rectangle* single_rectangle() const;
  Rectangle* single_rectangle();
  // The single rectangle's geometry (see OME::Rectangle); ROI_is_not_Single_Rectangle
  // without one.
  double rotation_angle_in_radians() const;
  void set_rotation_angle_in_radians(double angle);
  QB::XYZ<double> position_in_meters() const;
  void set_position_in_meters(const QB::XYZ<double>& position);
  QB::XYZ<double> shape_in_meters() const;
  void set_shape_in_meters(const QB::XYZ<double>& shape);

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

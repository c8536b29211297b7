/*
 * Reads and writes the geometry of rectangles in an OME-XML document and offers it again on an ROI
 * that has exactly one. A length in x or y is split: its number sits in the transform or the
 * shape's attributes, its unit in the extension annotation, while z keeps both in the extension.
 * The length getters look the extension up with referent() and answer NaN when a part is missing;
 * the setters use get_referent(), which makes it. ROI forwards each call through
 * single_rectangle() and _s_single(), where a null becomes the exception.
 */
#include "VelkIo/ome/roi.hpp"

#include <cmath>
#include <variant>

#include "VelkIo/ome/not_given.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

// The matrix entries are views onto `transform`, so it has to stay declared ahead of them in the
// class: members are built in declaration order.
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

namespace {

using detail::k_nan;

// A stored number in the stored length unit, in metres; NaN when either is missing or
// unusable.
double _s_in_meters(const JSON::Value* value, const JSON::Value* unit) {
  if (!value || !unit) return k_nan;
  const auto number = JSON::Value_Cast<double, 0>::to_if(*value);
  const auto* symbol = std::get_if<std::string>(unit);
  // Unit text that names no Length ends as NaN through the check below, as does a unit that is not
  // text; neither raises.
  const auto length = symbol ? JSON::String_Cast<Length, 0>::to_if(*symbol) : std::nullopt;
  if (!number || !length) return k_nan;
  return Quantity<Length>{*number, *length}.value_in_coherent_SI().value_or(k_nan);
}

// Writes the z value in metres, then metres as the unit of x, y and z, in this order.
template <class Z, class Unit>
void _s_write_in_meters(Z& z, double value, Unit& x_unit, Unit& y_unit) {
  // The callers have just written the x and y numbers in metres, so their units are replaced here
  // too; an older unit left in place would rescale those numbers on the next read.
  z.number.write(value);
  x_unit.write(Length::meter);
  y_unit.write(Length::meter);
  z.unit.write(Length::meter);
}

template <class... D>
bool _s_none_of(const D&... attributes) {
  // One existing attribute is enough to make this false, so callers fill in defaults for a whole
  // group or not at all.
  return !(attributes.has_value() || ...);
}

}  // namespace

double Rectangle::rotation_angle_in_radians() const {
  if (!transform.child().JSON::Proxy::has_value() ||
      !(a00.has_value() && a10.has_value() && a01.has_value() && a11.has_value()))
    return 0;
  const double c = *a00.read(), s = *a10.read(), minus_s = *a01.read(), c2 = *a11.read();
  // A quarter turn holds A00 = 0, A10 = 1, A01 = -1, A11 = 0: the determinant is 0 * 0 - (-1) * 1
  // = 1 and the angle pi/2. A pure scaling by 2 has determinant 4 and reads as 0.
  if (!QB::is_equal(c2, c, 0) || !QB::is_equal(s, -minus_s, 0) ||
      !QB::is_equal(c * c2 - minus_s * s, 1.0, 0))
    return 0;
  // atan2 answers within -pi to pi, so an angle written as 3/2 pi reads back as about -pi/2.
  return std::atan2(s, c);
}

void Rectangle::set_rotation_angle_in_radians(double angle) {
  const double s = std::sin(angle), c = std::cos(angle);
  a00.write(c);
  a10.write(s);
  a01.write(-s);
  a11.write(c);
  if (_s_none_of(a02, a12)) {
    a02.write(0.0);
    a12.write(0.0);
  }
  if (_s_none_of(x, y, width, height))
    for (auto* corner : {&x, &y, &width, &height}) corner->write(0.0);
}

double Rectangle::position_x_in_meters() const {
  const Extension* extension = extension_.referent();
  if (!extension || !transform.child().JSON::Proxy::has_value()) return k_nan;
  return _s_in_meters(a02.value(), extension->position_x_unit.value());
}

double Rectangle::position_y_in_meters() const {
  const Extension* extension = extension_.referent();
  if (!extension || !transform.child().JSON::Proxy::has_value()) return k_nan;
  return _s_in_meters(a12.value(), extension->position_y_unit.value());
}

// The transform plays no part here, so z can be known while x and y are NaN.
double Rectangle::position_z_in_meters() const {
  const Extension* extension = extension_.referent();
  return extension ? extension->position_z.read().value_or(k_nan) : k_nan;
}

QB::XYZ<double> Rectangle::position_in_meters() const {
  return {position_x_in_meters(), position_y_in_meters(), position_z_in_meters()};
}

double Rectangle::size_x_in_meters() const {
  const Extension* extension = extension_.referent();
  return extension ? _s_in_meters(width.value(), extension->size_x_unit.value()) : k_nan;
}

double Rectangle::size_y_in_meters() const {
  const Extension* extension = extension_.referent();
  return extension ? _s_in_meters(height.value(), extension->size_y_unit.value()) : k_nan;
}

double Rectangle::size_z_in_meters() const {
  const Extension* extension = extension_.referent();
  return extension ? extension->size_z.read().value_or(k_nan) : k_nan;
}

QB::XYZ<double> Rectangle::shape_in_meters() const {
  return {size_x_in_meters(), size_y_in_meters(), size_z_in_meters()};
}

void Rectangle::set_position_in_meters(const QB::XYZ<double>& position) {
  a02.write(position.x);
  a12.write(position.y);
  Extension& extension = extension_.get_referent();
  _s_write_in_meters(extension.position_z, position.z, extension.position_x_unit,
                     extension.position_y_unit);
  // A rotation written earlier is kept, as set_rotation_angle_in_radians() keeps an existing
  // translation; the two setters can therefore be called in either order.
  if (_s_none_of(a00, a10, a01, a11)) {
    a00.write(1.0);
    a10.write(0.0);
    a01.write(0.0);
    a11.write(1.0);
  }
  if (_s_none_of(x, y, width, height))
    for (auto* corner : {&x, &y, &width, &height}) corner->write(0.0);
}

void Rectangle::set_shape_in_meters(const QB::XYZ<double>& shape) {
  // The corner is relative to the transform's origin: a shape.x of 4 gives X = -2 and Width = 4,
  // spanning -2 to 2, so that (A02, A12) stays the centre whatever the size.
  x.write(-shape.x * 0.5);
  y.write(-shape.y * 0.5);
  width.write(shape.x);
  height.write(shape.y);
  Extension& extension = extension_.get_referent();
  _s_write_in_meters(extension.size_z, shape.z, extension.size_x_unit, extension.size_y_unit);
}

void Rectangle::resolve_references() { extension_.resolve_references(); }

// `extension_` is here the member inherited from Extension_Annotation, not Rectangle::extension_.
// Each z quantity takes two attribute names, the number's and its unit's.
Rectangle::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      position_x_unit(extension_, "position_x_unit"),
      position_y_unit(extension_, "position_y_unit"),
      position_z(extension_, "position_z", "position_z_unit"),
      size_x_unit(extension_, "size_x_unit"),
      size_y_unit(extension_, "size_y_unit"),
      size_z(extension_, "size_z", "size_z_unit") {}

Rectangle::Extension::~Extension() = default;

ROI::ROI(List_Document& list, Position where)
    : Element_with_ID<ROI>(list, where),
      name_(*this, "Name"),
      description_(content, "Description"),
      union_(content, "Union"),
      lines_(union_.content, "Line"),
      rectangles_(union_.content, "Rectangle") {}

ROI::ROI(List_Document& list, Position where, const ROI& other) : ROI(list, where) {
  *this = other;
  // Must follow the assignment, so that the shapes it brought in get fresh IDs as well as the ROI.
  reset_ID();
}

ROI::~ROI() = default;

const Rectangle* ROI::single_rectangle() const {
  return lines_.empty() && rectangles_.size() == 1 ? &rectangles_.front() : nullptr;
}

Rectangle* ROI::single_rectangle() {
  // Tested before anything is added, so an ROI made of lines is refused without gaining a
  // rectangle.
  if (!lines_.empty()) return nullptr;
  if (rectangles_.empty()) rectangles_.emplace_back();
  return rectangles_.size() == 1 ? &rectangles_.front() : nullptr;
}

namespace {

// R is deduced as Rectangle or const Rectangle, so one helper serves getters and setters and keeps
// constness.
template <class R>
R& _s_single(R* rectangle) {
  if (!rectangle) throw ROI::ROI_is_not_Single_Rectangle();
  return *rectangle;
}

}  // namespace

// Being const, the getters pick the const single_rectangle() and throw on an ROI without shapes;
// the setters pick the other overload, which creates the rectangle first.
double ROI::rotation_angle_in_radians() const {
  return _s_single(single_rectangle()).rotation_angle_in_radians();
}

void ROI::set_rotation_angle_in_radians(double angle) {
  _s_single(single_rectangle()).set_rotation_angle_in_radians(angle);
}

QB::XYZ<double> ROI::position_in_meters() const {
  return _s_single(single_rectangle()).position_in_meters();
}

void ROI::set_position_in_meters(const QB::XYZ<double>& position) {
  _s_single(single_rectangle()).set_position_in_meters(position);
}

QB::XYZ<double> ROI::shape_in_meters() const {
  return _s_single(single_rectangle()).shape_in_meters();
}

void ROI::set_shape_in_meters(const QB::XYZ<double>& shape) {
  _s_single(single_rectangle()).set_shape_in_meters(shape);
}

void ROI::reset_ID() {
  id.reset();
  for (auto& line : lines_) line.reset_ID();
  for (auto& rectangle : rectangles_) rectangle.reset_ID();
}

// Lines have no extension to link, so only the rectangles are visited.
void ROI::resolve_references() { rectangles_.resolve_references(); }

}  // namespace OME

// The image extension annotation and the members of the image that read and write it, and
// the image's own ROI references.
#include <optional>
#include <variant>

#include "VelkIo/ome/image.hpp"
#include "VelkIo/ome/root.hpp"

using OME::Image_Scan_Curve;
using OME::Image_Scan_Direction;
using OME::Image_Type;

// Pairs each value with its text in the JSON data. The table is a function static, built on the
// first call, and later calls return a reference to the same table. A new enumerator needs a row
// here to have a text.
const JSON::String_Table<Image_Type>& JSON::String_Cast<Image_Type, 0>::map() {
  static const Table table{{Image_Type::original, "original"}, {Image_Type::derived, "derived"}};
  return table;
}

const JSON::String_Table<Image_Scan_Direction>& JSON::String_Cast<Image_Scan_Direction, 0>::map() {
  using D = Image_Scan_Direction;
  static const Table table{{D::unidirectional, "unidirectional"}, {D::bidirectional, "bidirectional"}};
  return table;
}

const JSON::String_Table<Image_Scan_Curve>& JSON::String_Cast<Image_Scan_Curve, 0>::map() {
  using C = Image_Scan_Curve;
  static const Table table{{C::linear, "linear"}, {C::sinusoidal, "sinusoidal"}};
  return table;
}

namespace OME {

namespace {

using Image_Ext = Image::Extension;
using Image_List = Array_of<Reference<const Image>>;

// A step: none while absent; std::bad_variant_access for a stored value that is no
// integer of the int range.
std::optional<int> _s_step(const Document<long long>& step) {
  const JSON::Value* stored = step.value();
  if (!stored) return std::nullopt;
  return stored->get<int>();
}

// The list when it exists; null otherwise.
const Image_List* _s_list(const Image_List& list) { return list.has_value() ? &list : nullptr; }

// Takes the list as a member pointer so that source and parameter images share one body and the
// null test comes before the member is touched. A null extension means that there is nothing to
// clear. Entries go one at a time from the back, and an empty list ends the loop at once.
void _s_clear(Image_Ext* extension, Image_List Image_Ext::*member) {
  if (!extension) return;
  Image_List& list = extension->*member;
  while (!list.empty()) list.erase(std::prev(list.end()));
}

// Removes the first entry of `list` naming the element; nothing when none does.
template <class List, class E>
void _s_remove(List& list, const E& element) {
  // The match is by id, not by address, so a different object with the same id removes the entry
  // too. An element without an id matches nothing, and the list stays as it is.
  if (const JSON::Value* id = element.id.value()) list.remove(*id);
}

}  // namespace

// Binds each field to its key in extension_. The angle takes two keys, one for the number and one
// for its unit. The key texts are part of the stored format: with a changed key, the field would
// no longer be found in existing data.
Image_Ext::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      type(extension_, "type"),
      acquisition_end_date(extension_.content, "acquisition_end_date"),
      angle(extension_, "angle", "angle_unit"),
      frame_step(extension_, "frame_step"),
      line_step(extension_, "line_step"),
      pixel_step(extension_, "pixel_step"),
      scan_curve(extension_, "scan_curve"),
      scan_direction(extension_, "scan_direction"),
      derivation_description(extension_.content, "derivation_description"),
      source_images(extension_.content, "source_image"),
      parameter_images(extension_.content, "parameter_images") {}

Image_Ext::~Extension() = default;

// Without a stored angle the image counts as not rotated, so the rotation methods of Image need no
// separate case for a missing angle.
Quantity<Angle> Image_Ext::rotation_angle() const {
  return angle.read_quantity().value_or(Quantity<Angle>{0, Angle::rad});
}

void Image_Ext::set_rotation_angle(Quantity<Angle> value) { angle.write(value); }

// Both lists hold references to images and are resolved together. Another list of references added
// to the extension needs its own call here.
void Image_Ext::resolve_references() {
  source_images.resolve_references();
  parameter_images.resolve_references();
}

// The lambda names its result as an optional, which gives the read a way to say that there is no
// type.
std::optional<Image::Type> Image::type() const {
  return extension_.read([](const Image_Ext& x) { return std::optional<Type>(x.type.read()); });
}

void Image::set_type(Type type) { extension_->type.write(type); }

// The method is noexcept, so an exception that left it would end the program. The catch takes in
// whatever the read throws, and a result of none can therefore mean a missing date as well as one
// that cannot be represented.
std::optional<Image::Time_Point> Image::acquisition_end_date() const noexcept {
  try {
    return extension_.read([](const Image_Ext& x) { return x.acquisition_end_date.read_time(); });
  } catch (...) {  // a date beyond what the clock holds
    return std::nullopt;
  }
}

// A date is written; none removes the stored one. The removal goes through referent(), so without
// an extension there is nothing to do.
void Image::set_acquisition_end_date(std::optional<Time_Point> date) {
  if (date)
    extension_->acquisition_end_date.write_time(*date);
  else if (Image_Ext* extension = extension_.referent())
    extension->acquisition_end_date.reset();
}

std::optional<Image::Scan_Direction> Image::scan_direction() const {
  return extension_.read(&Image_Ext::scan_direction);
}

void Image::set_scan_direction(Scan_Direction direction) {
  extension_->scan_direction.write(direction);
}

std::optional<Image::Scan_Curve> Image::scan_curve() const {
  return extension_.read(&Image_Ext::scan_curve);
}

void Image::set_scan_curve(Scan_Curve curve) { extension_->scan_curve.write(curve); }

// The three step getters let the std::bad_variant_access of _s_step pass to the caller, unlike
// acquisition_end_date(), which turns failures into none. A stored 2.5 thus throws, while a
// missing step gives none.
std::optional<int> Image::frame_step() const {
  return extension_.read([](const Image_Ext& x) { return _s_step(x.frame_step); });
}
std::optional<int> Image::line_step() const {
  return extension_.read([](const Image_Ext& x) { return _s_step(x.line_step); });
}
std::optional<int> Image::pixel_step() const {
  return extension_.read([](const Image_Ext& x) { return _s_step(x.pixel_step); });
}

void Image::set_frame_step(int step) { extension_->frame_step.write(step); }
void Image::set_line_step(int step) { extension_->line_step.write(step); }
void Image::set_pixel_step(int step) { extension_->pixel_step.write(step); }

// A pointer rather than a string, so that a missing description can be told from an empty one.
const std::string* Image::derivation_description() const {
  return extension_.read(&Image_Ext::derivation_description);
}

void Image::set_derivation_description(std::string_view text) {
  extension_->derivation_description.write(text);
}

void Image::reset_derivation_description() { extension_->derivation_description.reset(); }

// Goes through _s_list so that a list that does not exist comes back as null and not as a pointer
// to an empty list. Callers must test the pointer before they iterate.
const Image_List* Image::source_images() const {
  return extension_.read([](const Image_Ext& x) { return _s_list(x.source_images); });
}

const Image_List* Image::parameter_images() const {
  return extension_.read([](const Image_Ext& x) { return _s_list(x.parameter_images); });
}

// There is no test here for an image that is already listed. As _s_remove takes out one entry per
// call, an image listed twice is still listed once after one removal.
void Image::add_source_image(const Image& image) {
  extension_->source_images.emplace_back(image);
}

void Image::add_parameter_image(const Image& image) {
  extension_->parameter_images.emplace_back(image);
}

void Image::clear_source_images() { _s_clear(extension_.referent(), &Image_Ext::source_images); }

void Image::clear_parameter_images() {
  _s_clear(extension_.referent(), &Image_Ext::parameter_images);
}

// An image that is not listed is not looked for in an extension that is not there.
void Image::remove_source_image(const Image& image) {
  if (Image_Ext* extension = extension_.referent()) _s_remove(extension->source_images, image);
}

void Image::remove_parameter_image(const Image& image) {
  if (Image_Ext* extension = extension_.referent()) _s_remove(extension->parameter_images, image);
}

// Changes only the references that the image holds; nothing is written to the ROI itself.
void Image::add(ROI& roi) { roi_references_.emplace_back(roi); }

void Image::remove(const ROI& roi) { _s_remove(roi_references_, roi); }

}  // namespace OME

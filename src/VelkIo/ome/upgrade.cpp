// The upgrade steps of images and channels: older documents kept the rotation of an image
// and the line accumulation, time gate and deactivation light of a channel in annotations
// of their own, and named a channel's dye but no band.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/ome/image.hpp"
#include "VelkIo/ome/legacy_annotations.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

// Numbers are read as the files were written, in the C locale, whatever locale the program
// has set: the rules and the error texts of std::stod and std::stoi, without their locale.
locale_t _s_c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Keeps the caller's errno, as the standard conversions do.
class Saved_Errno {
 public:
  Saved_Errno() : saved_(errno) { errno = 0; }
  ~Saved_Errno() {
    if (errno == 0) errno = saved_;
  }

 private:
  int saved_;
};

// Leading white space skipped, the longest number taken; std::invalid_argument when there
// is none, std::out_of_range beyond the double range.
double _s_stod(const std::string& text) {
  Saved_Errno keep;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = ::strtod_l(begin, &end, _s_c_locale());
  if (end == begin) throw std::invalid_argument("stod");
  if (errno == ERANGE) throw std::out_of_range("stod");
  return value;
}

// The same in base 10 for the int range.
int _s_stoi(const std::string& text) {
  Saved_Errno keep;
  const char* begin = text.c_str();
  char* end = nullptr;
  const long value = ::strtol_l(begin, &end, 10, _s_c_locale());
  if (end == begin) throw std::invalid_argument("stoi");
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) throw std::out_of_range("stoi");
  return static_cast<int>(value);
}

using legacy_annotations::first_item;
using legacy_annotations::member;
using legacy_annotations::named_annotation;
using legacy_annotations::remove_converted;

// Whether `entry` is the entry of one of the element's owning references, whose
// annotations have namespaces of their own.
template <class... R>
bool _s_owned(const Abstract_Reference& entry, const R&... owning) {
  return ((entry.position() == owning.position()) || ...);
}

// A copy of the older element `name` in the annotation's "Value"; JSON::Bad_Access "JSON
// path '{}' not found." with the steps after the missing one.
JSON::Value _s_legacy_element(const Annotation& annotation, const char* name) {
  return annotation.value()->get<JSON::Value>("", "Value", 0, "", name, 0);
}

// The text of attribute `key` of `element` when it is a map holding a string there.
const std::string* _s_text(const JSON::Value& element, std::string_view key) {
  return legacy_annotations::text(member(&element, key));
}

}  // namespace

bool Image::update_1() {
  auto& annotations = root().ome().annotations();
  for (auto entry = annotation_references_.begin(); entry != annotation_references_.end();
       ++entry) {
    if (_s_owned(*entry, modulo_, extension_)) continue;
    const auto legacy = named_annotation(*entry, annotations);
    if (legacy == annotations.end() || *legacy->name_space() != legacy_rotation_name_space_value)
      continue;
    const JSON::Value rotation = _s_legacy_element(*legacy, "rotation");
    if (const std::string* angle = _s_text(rotation, "angle")) {
      const Angle unit = rotation.get<Angle>("angle_unit");
      Extension& extension = extension_.get_referent();
      extension.set_rotation_angle({_s_stod(*angle), unit});
    }
    remove_converted(annotation_references_, entry, annotations, legacy);
    for (auto& channel : channels_)
      if (!channel.update_1()) break;
    return true;
  }
  return false;
}

void Image::update_2() {
  for (auto& channel : channels_) channel.update_2();
}

bool Channel::update_1() {
  if (annotation_references_.empty()) return false;
  auto& annotations = root().ome().annotations();
  bool lines = false, gating = false, deactivation = false;
  for (auto entry = annotation_references_.begin(); entry != annotation_references_.end();) {
    const auto next = std::next(entry);
    const auto legacy =
        _s_owned(*entry, extension_) ? annotations.end() : named_annotation(*entry, annotations);
    if (legacy != annotations.end()) {
      const std::string& name_space = *legacy->name_space();
      bool converted = true;
      if (!lines && name_space == legacy_lines_name_space_text.view()) {
        const JSON::Value element = _s_legacy_element(*legacy, "lines");
        if (const std::string* accumulation = _s_text(element, "accumulation"))
          set_line_accumulation(_s_stoi(*accumulation));
        lines = true;
      } else if (!gating && name_space == legacy_gating_name_space_text.view()) {
        const JSON::Value element = _s_legacy_element(*legacy, "gating");
        const std::string* delay = _s_text(element, "delay");
        const std::string* width = _s_text(element, "width");
        if (delay && width) {
          set_gating_delay({_s_stod(*delay), element.get<Time>("delay_unit")});
          set_gating_width({_s_stod(*width), element.get<Time>("width_unit")});
        }
        gating = true;
      } else if (!deactivation && name_space == legacy_deactivation_name_space_text.view()) {
        convert_deactivation(_s_legacy_element(*legacy, "deactivation"));
        deactivation = true;
      } else {
        converted = false;  // another annotation, or a second one of a kind converted
      }
      if (converted) {
        remove_converted(annotation_references_, entry, annotations, legacy);
        if (lines && gating && deactivation) return true;
      }
    }
    entry = next;
  }
  return lines || gating || deactivation;
}

void Channel::convert_deactivation(const JSON::Value& element) {
  if (const std::string* wavelength = _s_text(element, "wavelength")) {
    const Length unit = element.get<Length>("wavelength_unit");
    set_deactivation_wavelength({_s_stod(*wavelength), unit});
  }
  if (const std::string* z = _s_text(element, "z_component"))
    set_deactivation_z_component(_s_stod(*z));
  // The first "LightSourceSettings" child, when there is one.
  const JSON::Value* entry =
      first_item(member(member(&element, ""), "LightSourceSettings"));
  if (!entry) return;
  set_deactivation_light_source(entry->get<JSON::Value>("ID"));
  Light_Source_Settings& settings = *deactivation_light_source();
  if (const std::string* attenuation = _s_text(*entry, "Attenuation"))
    settings.attenuation.write(_s_stod(*attenuation));
  if (const std::string* wavelength = _s_text(*entry, "Wavelength")) {
    const Length unit = entry->get<Length>("WavelengthUnit");
    settings.wavelength.write({_s_stod(*wavelength), unit});
  }
}

void Channel::update_2() {
  // The dye: the extension's one dye reference, else the first named dye whose name
  // contains "Fluor".
  JSON::Value dye_id;
  if (const Extension* extension = extension_.referent()) {
    const auto* references = std::get_if<JSON::Array>(extension->dye_reference.value());
    if (references && references->size() == 1)
      if (const std::string* id = _s_text(references->front(), "ID")) dye_id = JSON::Value(*id);
  }
  if (std::holds_alternative<std::monostate>(dye_id)) {
    const std::string* fluor = fluor_.read();
    if (!fluor) return;
    for (const Dye& dye : root().ome().provide_dyes()) {
      const std::string* name = dye.name();
      if (!name || name->find(*fluor) == std::string::npos) continue;
      if (const auto* id = std::get_if<std::string>(dye.id.value())) dye_id = JSON::Value(*id);
      break;
    }
    if (std::holds_alternative<std::monostate>(dye_id)) return;
  }
  // The first band that names that dye.
  const Array_of<Band>* bands = root().ome().bands();
  if (!bands) return;
  for (const Band& band : *bands)
    for (const auto& reference : band.dye_references())
      if (const JSON::Value* id = reference.id.value(); id && *id == dye_id) {
        if (const JSON::Value* band_id = band.id.value()) set_band(*band_id);
        return;
      }
}

}  // namespace OME

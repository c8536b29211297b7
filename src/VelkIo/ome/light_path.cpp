/*
 * Answers for a light path's emission edges from two places: the settings in the extension
 * annotation come first, and the first emission filter named fills in what they lack. Both edges
 * share one lookup that is told by member pointer which edge to read. Reads end in an empty
 * optional when nothing is found, while setters go through extension_->, which makes the
 * annotation. Filters are looked up in the root before a reference is appended.
 */
#include "VelkIo/ome/light_path.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

Light_Path::Light_Path(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      excitation_filter_references_(content, "ExcitationFilterRef"),
      emission_filter_references_(content, "EmissionFilterRef"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Light_Path::~Light_Path() = default;

std::optional<double> Light_Path::emission_edge(
    std::optional<double> (Transmittance_Range::*edge)() const) const {
  // Having settings is not enough to stop here: when they lack this edge, control falls through to
  // the filter. Only the first settings are asked, even if later ones hold a value.
  if (const Extension* extension = extension_.referent()) {
    const auto& settings = extension->emission_filter_settings;
    if (!settings.empty())
      if (auto own = (settings.front().transmittance_range.*edge)()) return own;
  }
  if (emission_filter_references_.empty()) return std::nullopt;
  // A null filter counts as no value, so a reference that leads nowhere is not an error here.
  const Filter* filter = named_referent(emission_filter_references_.front());
  return filter ? (filter->transmittance_range().*edge)() : std::nullopt;
}

std::optional<double> Light_Path::emission_cut_in_in_meters() const {
  return emission_edge(&Transmittance_Range::cut_in_in_meters);
}

std::optional<double> Light_Path::emission_cut_out_in_meters() const {
  return emission_edge(&Transmittance_Range::cut_out_in_meters);
}

// The two edges may come from different places: settings holding only a cut-in of 500 nm, with a
// filter of 490 to 550 nm, give 5.0e-7 and 5.5e-7.
std::optional<std::pair<double, double>> Light_Path::emission_band_in_meters() const {
  const auto cut_in = emission_cut_in_in_meters();
  const auto cut_out = emission_cut_out_in_meters();
  if (!cut_in || !cut_out) return std::nullopt;
  return std::pair{*cut_in, *cut_out};
}

// The reference points into a view owned by the settings list, so it lasts only until that view is
// erased or rebuilt.
Transmittance_Range& Light_Path::first_emission_settings() {
  auto& settings = extension_->emission_filter_settings;
  if (settings.empty()) settings.emplace_back();
  return settings.front().transmittance_range;
}

// The quantities are checked before the extension and its settings are made, so that a
// refused one leaves the document as it was.

void Light_Path::set_emission_cut_in(Quantity<Length> wavelength) {
  detail::check_quantity(wavelength);
  first_emission_settings().set_cut_in(wavelength);
}

void Light_Path::set_emission_cut_out(Quantity<Length> wavelength) {
  detail::check_quantity(wavelength);
  first_emission_settings().set_cut_out(wavelength);
}

void Light_Path::set_emission_band(Quantity<Length> cut_in, Quantity<Length> cut_out) {
  detail::check_quantity(cut_in);
  // Checked before the first write, since a cut-out refused later would leave a new cut-in beside
  // the old cut-out.
  detail::check_quantity(cut_out);
  set_emission_cut_in(cut_in);
  set_emission_cut_out(cut_out);
}

std::optional<double> Light_Path::primary_spherical_aberration() const {
  return extension_.read(
      [](const Extension& x) { return x.aberrations.primary_spherical.read(); });
}

std::optional<double> Light_Path::primary_spherical_aberration_slope_z() const {
  return extension_.read(
      [](const Extension& x) { return x.aberrations.primary_spherical_slope_z.read(); });
}

void Light_Path::set_primary_spherical_aberration(double value) {
  extension_->aberrations.primary_spherical.write(value);
}

void Light_Path::set_primary_spherical_aberration_slope_z(double value) {
  extension_->aberrations.primary_spherical_slope_z.write(value);
}

// The new reference and its settings share an index only if both lists were equally long before
// the call.
void Light_Path::add_excitation_filter(const JSON::Value& filter_id) {
  excitation_filter_references_.emplace_back(root().find_filter(filter_id));
  extension_->excitation_filter_settings.emplace_back();
}

// No settings are added, so the filter's own range stays visible to emission_edge() until a setter
// writes an edge.
void Light_Path::add_emission_filter(const JSON::Value& filter_id) {
  emission_filter_references_.emplace_back(root().find_filter(filter_id));
}

void Light_Path::resolve_references() {
  excitation_filter_references_.resolve_references();
  emission_filter_references_.resolve_references();
  extension_.resolve_references();
}

Light_Path::Extension::Filter_Settings::Filter_Settings(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      transmittance_range(content, "TransmittanceRange") {}

Light_Path::Extension::Filter_Settings::~Filter_Settings() = default;

// The numbers bind to the element itself, whereas the range in Filter_Settings is a child list and
// binds to the content map.
Light_Path::Extension::Aberrations::Aberrations(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      primary_spherical(*this, "primary_spherical"),
      primary_spherical_slope_z(*this, "primary_spherical_slope_z") {}

Light_Path::Extension::Aberrations::~Aberrations() = default;

Light_Path::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      excitation_filter_settings(extension_.content, "excitation_filter_settings"),
      emission_filter_settings(extension_.content, "emission_filter_settings"),
      aberrations(extension_.content, "aberrations") {}

Light_Path::Extension::~Extension() = default;

}  // namespace OME

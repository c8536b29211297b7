/*
 * Presents one channel as typed getters and setters over three places: its own attributes, its
 * settings children and an extension annotation for the rest. Wavelength and repetition rate
 * getters go from the nearest value outward, ending at the light source that the settings name.
 * Setters reach the extension through the arrow operator, while const getters and resets use
 * read() or referent() and cope with its absence. Setters taking an ID look the target up in the
 * root and store a reference, some also copying a wavelength or Fluor text. resolve_references()
 * links stored references, on which dye() and band() depend.
 */
#include "VelkIo/ome/channel.hpp"

#include <bit>

#include "VelkIo/ome/root.hpp"

using OME::Channel_Acquisition_Mode;
using OME::Channel_Contrast_Method;
using OME::Channel_Illumination_Type;

const JSON::String_Table<Channel_Acquisition_Mode>&
JSON::String_Cast<Channel_Acquisition_Mode, 0>::map() {
  using M = Channel_Acquisition_Mode;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The texts are what documents contain: changing one makes values stored under the
  // old text unknown.
  static const Table table{
      {M::WideField, "WideField"},
      {M::LaserScanningConfocalMicroscopy, "LaserScanningConfocalMicroscopy"},
      {M::SpinningDiskConfocal, "SpinningDiskConfocal"},
      {M::SlitScanConfocal, "SlitScanConfocal"},
      {M::MultiPhotonMicroscopy, "MultiPhotonMicroscopy"},
      {M::StructuredIllumination, "StructuredIllumination"},
      {M::SingleMoleculeImaging, "SingleMoleculeImaging"},
      {M::TotalInternalReflection, "TotalInternalReflection"},
      {M::FluorescenceLifetime, "FluorescenceLifetime"},
      {M::SpectralImaging, "SpectralImaging"},
      {M::FluorescenceCorrelationSpectroscopy, "FluorescenceCorrelationSpectroscopy"},
      {M::NearFieldScanningOpticalMicroscopy, "NearFieldScanningOpticalMicroscopy"},
      {M::SecondHarmonicGenerationImaging, "SecondHarmonicGenerationImaging"},
      {M::PALM, "PALM"},
      {M::STORM, "STORM"},
      {M::STED, "STED"},
      {M::TIRF, "TIRF"},
      {M::FSM, "FSM"},
      {M::LCM, "LCM"},
      {M::Other, "Other"},
      {M::Confocal_RESCUE, "Confocal_RESCUE"},
      {M::STED_RESCUE, "STED_RESCUE"},
      {M::Confocal_Probing, "Confocal_Probing"},
      {M::STED_Probing, "STED_Probing"},
      {M::STED_with_Confocal_Probing, "STED_with_Confocal_Probing"},
      {M::STED_with_STED_Probing, "STED_with_STED_Probing"},
      {M::STED_RESCUE_with_Confocal_Probing, "STED_RESCUE_with_Confocal_Probing"},
      {M::STED_RESCUE_with_STED_Probing, "STED_RESCUE_with_STED_Probing"},
      {M::STED_Probing_with_Confocal_Probing, "STED_Probing_with_Confocal_Probing"},
      {M::STED_Probing_with_STED_Probing, "STED_Probing_with_STED_Probing"},
  };
  return table;
}

const JSON::String_Table<Channel_Contrast_Method>&
JSON::String_Cast<Channel_Contrast_Method, 0>::map() {
  using C = Channel_Contrast_Method;
  static const Table table{
      {C::Brightfield, "Brightfield"},
      {C::Phase, "Phase"},
      {C::DIC, "DIC"},
      {C::HoffmanModulation, "HoffmanModulation"},
      {C::ObliqueIllumination, "ObliqueIllumination"},
      {C::PolarizedLight, "PolarizedLight"},
      {C::Darkfield, "Darkfield"},
      {C::Fluorescence, "Fluorescence"},
      {C::Other, "Other"},
  };
  return table;
}

const JSON::String_Table<Channel_Illumination_Type>&
JSON::String_Cast<Channel_Illumination_Type, 0>::map() {
  using I = Channel_Illumination_Type;
  static const Table table{
      {I::Transmitted, "Transmitted"},
      {I::Epifluorescence, "Epifluorescence"},
      {I::Oblique, "Oblique"},
      {I::NonLinear, "NonLinear"},
      {I::Other, "Other"},
  };
  return table;
}

namespace OME {

Light_Source_Settings::Light_Source_Settings(List_Document& list, Position where)
    : Reference<const Light_Source>(list, where),
      attenuation(*this, "Attenuation"),
      wavelength(*this, "Wavelength", "WavelengthUnit") {}

Light_Source_Settings::~Light_Source_Settings() = default;

const Light_Source* Light_Source_Settings::named_light_source() const {
  return named_referent<const Light_Source>(*this);
}

std::optional<double> Light_Source_Settings::wavelength_in_meters() const {
  // A wavelength stored in the settings wins over the one of the light source they name. With
  // neither, or when no source is found, the result is none.
  if (auto own = wavelength.read()) return own;
  const Light_Source* source = named_light_source();
  return source ? source->wavelength_in_meters() : std::nullopt;
}

// Voltage and ReadOutRate are bound as a number and a separate unit, unlike the wavelength of the
// light source settings, which is one quantity. Whoever writes one of these numbers has to take
// care of its unit as well.
Detector_Settings::Detector_Settings(List_Document& list, Position where)
    : Reference<const Detector>(list, where),
      offset(*this, "Offset"),
      gain(*this, "Gain"),
      voltage(*this, "Voltage"),
      voltage_unit(*this, "VoltageUnit"),
      zoom(*this, "Zoom"),
      read_out_rate(*this, "ReadOutRate"),
      read_out_rate_unit(*this, "ReadOutRateUnit"),
      binning(*this, "Binning"),
      integration(*this, "Integration") {}

Detector_Settings::~Detector_Settings() = default;

// The extension is bound to the list of annotation references, so that list has to be declared
// before it in the class: members are initialised in declaration order, whatever the order written
// here.
Channel::Channel(List_Document& list, Position where)
    : Element_with_ID<Channel>(list, where),
      name_(*this, "Name"),
      samples_per_pixel_(*this, "SamplesPerPixel"),
      illumination_type_(*this, "IlluminationType"),
      pinhole_size_(*this, "PinholeSize", "PinholeSizeUnit"),
      acquisition_mode_(*this, "AcquisitionMode"),
      contrast_method_(*this, "ContrastMethod"),
      excitation_wavelength_(*this, "ExcitationWavelength", "ExcitationWavelengthUnit"),
      emission_wavelength_(*this, "EmissionWavelength", "EmissionWavelengthUnit"),
      fluor_(*this, "Fluor"),
      nd_filter_(*this, "NDFilter"),
      pockel_cell_setting_(*this, "PockelCellSetting"),
      color_(*this, "Color"),
      light_source_settings_(content, "LightSourceSettings"),
      detector_settings_(content, "DetectorSettings"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_),
      light_path_(content, "LightPath") {
  // Binding a channel can therefore change the document: one without SamplesPerPixel gets the
  // value 1. A value already stored is kept, whatever it is.
  if (!samples_per_pixel_.has_value()) samples_per_pixel_.set(JSON::Value(1LL), false);
}

Channel::~Channel() = default;

namespace {

// Removes the extension's reference child `child` (a dye or band reference), then "Fluor";
// nothing when the extension is not linked or has no such child.
template <class T>
void _s_clear(Channel::Extension* extension, One_of<Reference<T>> Channel::Extension::*child,
              Document<std::string>& fluor) {
  if (!extension) return;
  auto& reference = extension->*child;
  // The qualified call asks the base class whether the child element is stored, bypassing any
  // function of that name in the reference class. Leaving here also keeps a Fluor text on a
  // channel that has no such reference.
  if (!reference.child().JSON::Proxy::has_value()) return;
  reference.reset();
  if (fluor.has_value()) fluor.reset();
}

// A 32-bit integer attribute: none while absent; std::bad_variant_access for a stored value
// that is no integer of the int range.
std::optional<int> _s_int(const Document<long long>& attribute) {
  const JSON::Value* stored = attribute.value();
  if (!stored) return std::nullopt;
  // The conversion is checked, not cut off: a stored 3000000000 fits the attribute's long long but
  // not an int, so it throws instead of turning negative.
  return stored->get<int>();
}

// The settings child of a One_of when it is there; null otherwise.
template <class S>
const S* _s_present(const One_of<S>& child) {
  // child() hands out a view object whether or not the element is stored, so its address alone
  // says nothing about presence. Callers rely on null to mean that there are no settings.
  return child.child().JSON::Proxy::has_value() ? &child.child() : nullptr;
}

}  // namespace

void Channel::clear_dye() {
  // Going through referent() means that clearing a dye on a channel without extension does not
  // create one.
  _s_clear(extension_.referent(), &Extension::dye_reference, fluor_);
}

void Channel::clear_band() {
  _s_clear(extension_.referent(), &Extension::band_reference, fluor_);
}

// ---- OME attributes ---------------------------------------------------------------------

std::uint32_t Channel::color_in_RGBA() const {
  // The colour is stored as a signed 32-bit number and the cast keeps its bits: -16776961 becomes
  // 0xFF0000FF, which is opaque red in RGBA order.
  return static_cast<std::uint32_t>(color_.value()->get<int>());
}

// Rotating right by one byte moves alpha from the lowest to the highest place: 0x11223344 in RGBA
// order becomes 0x44112233 in ARGB order.
std::uint32_t Channel::color_in_ARGB() const { return std::rotr(color_in_RGBA(), 8); }

void Channel::set_color_in_RGBA(std::uint32_t rgba) {
  // Values from 0x80000000 up are stored as negative numbers, since the cast wraps modulo 2^32.
  // color_in_RGBA() undoes this, so all 32 bits survive the round trip.
  color_.write(static_cast<std::int32_t>(rgba));
}

// The inverse of the rotation in color_in_ARGB(): 0x44112233 becomes 0x11223344 before it is
// stored.
void Channel::set_color_in_ARGB(std::uint32_t argb) { set_color_in_RGBA(std::rotl(argb, 8)); }

std::optional<double> Channel::excitation_wavelength_in_meters() const {
  // Three places are tried in order: the channel's ExcitationWavelength, the Wavelength of its
  // light source settings, and the light source itself. The last two steps are both taken inside
  // the settings' wavelength_in_meters().
  if (auto own = excitation_wavelength_.read()) return own;
  const Light_Source_Settings* settings = light_source();
  return settings ? settings->wavelength_in_meters() : std::nullopt;
}

std::optional<Channel::Acquisition_Mode> Channel::acquisition_mode() const {
  // Reader and writer name the same attribute, the same marker mode Other and the same extension
  // member, so that a mode is looked for where it was put. A change to one of the two calls needs
  // the same change in the other.
  return read_routed(acquisition_mode_, Acquisition_Mode::Other, extension_,
                     &Extension::other_acquisition_mode);
}

void Channel::set_acquisition_mode(Acquisition_Mode mode) {
  write_routed(mode, acquisition_mode_, Acquisition_Mode::Other, extension_,
               &Extension::other_acquisition_mode);
}

const Light_Source_Settings* Channel::light_source() const {
  return _s_present(light_source_settings_);
}

const Detector_Settings* Channel::detector() const { return _s_present(detector_settings_); }

void Channel::set_light_source(const JSON::Value& id) {
  // The lookup comes before the settings are touched, so an error from it leaves them as they
  // were.
  const Light_Source& source = root().find_light_source(id);
  Light_Source_Settings& settings = light_source_settings_.child();
  settings.assign(source);
  // The settings' own Wavelength is preferred to that of the new source, and the result replaces
  // ExcitationWavelength in metres. When neither gives one, the previous ExcitationWavelength
  // stays. Because the value is copied, a later change to the source does not reach
  // excitation_wavelength_in_meters().
  if (const auto wavelength = settings.wavelength_in_meters())
    set_excitation_wavelength({*wavelength, Length::meter});
}

void Channel::set_detector(const JSON::Value& id) {
  const Detector& detector = root().find_detector(id);
  // Only the reference is set; unlike set_light_source(), nothing of the detector is copied into
  // the channel's attributes.
  detector_settings_.child().assign(detector);
}

// ---- extension ----------------------------------------------------------------------------

Dye* Channel::dye() const {
  // The reference may name a dye and still give null here, as long as it has not been linked.
  return extension_.read([](const Extension& x) { return x.dye_reference.child().referent(); });
}

Band* Channel::band() const {
  return extension_.read([](const Extension& x) { return x.band_reference.child().referent(); });
}

void Channel::set_dye(const JSON::Value& id) {
  // Finding the dye first keeps a failed lookup from creating an extension or changing the
  // reference.
  Dye& dye = root().find_dye(id);
  extension_->dye_reference.child().assign(dye);
  // A dye without a name leaves the previous Fluor text in place. A band reference is not removed
  // either, so a channel can hold both.
  if (const std::string* name = dye.name()) fluor_.write(*name);
}

void Channel::set_band(const JSON::Value& id) {
  Band& band = root().find_band(id);
  extension_->band_reference.child().assign(band);
  // Fluor can name one dye only, so it is written just for a band with exactly one entry. Entries
  // are counted, not distinct dyes: a band that names the same dye twice has size 2 and leaves
  // Fluor alone.
  if (band.dye_references().size() != 1) return;
  if (const Dye* dye = band.first_dye())
    if (const std::string* name = dye->name()) fluor_.write(*name);
}

JSON::Value Channel::color_map() const {
  // Only the channel's own map is read. The map of its dye or band does not stand in here, so a
  // caller who wants that fallback has to ask dye() or band().
  return extension_.read([](const Extension& x) { return x.color_map.read_json(); });
}

void Channel::set_color_map(const JSON::Value& map) { extension_->color_map.write_json(map); }

void Channel::reset_color_map() {
  // Resetting must not create an extension just to remove a map from it, hence the null test
  // instead of the arrow operator used by the setter.
  if (Extension* extension = extension_.referent()) extension->color_map.reset();
}

JSON::Value Channel::overlay_color_map() const {
  return extension_.read([](const Extension& x) { return x.overlay_color_map.read_json(); });
}

void Channel::set_overlay_color_map(const JSON::Value& map) {
  extension_->overlay_color_map.write_json(map);
}

void Channel::reset_overlay_color_map() {
  if (Extension* extension = extension_.referent()) extension->overlay_color_map.reset();
}

namespace {

// A repetition rate: the extension's own, else that of the light source the settings name.
std::optional<double> _s_repetition_rate(std::optional<double> own,
                                         const Light_Source_Settings* settings) {
  // The test is for presence, not for a non-zero number: a stored rate of 0 still takes precedence
  // over the light source's.
  if (own) return own;
  const Light_Source* source = settings ? settings->named_light_source() : nullptr;
  return source ? source->repetition_rate_in_hertz() : std::nullopt;
}

}  // namespace

std::optional<double> Channel::excitation_repetition_rate_in_hertz() const {
  // The own rate lies in the extension, but the fallback goes through the channel's regular
  // LightSourceSettings. The fallback therefore works for a channel that has no extension at all.
  return _s_repetition_rate(extension_.read([](const Extension& x) {
                              return x.excitation.other_light_source_settings
                                  .repetition_rate_in_hertz();
                            }),
                            light_source());
}

void Channel::set_excitation_repetition_rate(Quantity<Frequency> rate) {
  extension_->excitation.other_light_source_settings.set_repetition_rate(rate);
}

std::optional<double> Channel::excitation_delay_in_seconds() const {
  // Unlike the repetition rate, the delay has no fallback to the light source; it is known only
  // when the extension states it.
  return extension_.read([](const Extension& x) {
    return x.excitation.other_light_source_settings.delay_in_seconds();
  });
}

void Channel::set_excitation_delay(Quantity<Time> delay) {
  extension_->excitation.other_light_source_settings.set_delay(delay);
}

std::optional<double> Channel::deactivation_repetition_rate_in_hertz() const {
  const Extension* extension = extension_.referent();
  // For deactivation both the own rate and the light source settings lie in the extension, so
  // without it there is nothing to fall back on.
  if (!extension) return std::nullopt;
  const auto& deactivation = extension->deactivation;
  return _s_repetition_rate(deactivation.other_light_source_settings.repetition_rate_in_hertz(),
                            _s_present(deactivation.light_source_settings));
}

void Channel::set_deactivation_repetition_rate(Quantity<Frequency> rate) {
  extension_->deactivation.other_light_source_settings.set_repetition_rate(rate);
}

std::optional<double> Channel::deactivation_delay_in_seconds() const {
  return extension_.read([](const Extension& x) {
    return x.deactivation.other_light_source_settings.delay_in_seconds();
  });
}

void Channel::set_deactivation_delay(Quantity<Time> delay) {
  extension_->deactivation.other_light_source_settings.set_delay(delay);
}

std::optional<double> Channel::deactivation_wavelength_in_meters() const {
  const Extension* extension = extension_.referent();
  if (!extension) return std::nullopt;
  // The order is the deactivation's own wavelength, then that of its light source settings, then
  // that of the source they name. The channel's excitation wavelength is never used in its place.
  if (auto own = extension->deactivation.wavelength_in_meters()) return own;
  const Light_Source_Settings* settings = _s_present(extension->deactivation.light_source_settings);
  return settings ? settings->wavelength_in_meters() : std::nullopt;
}

void Channel::set_deactivation_wavelength(Quantity<Length> wavelength) {
  extension_->deactivation.set_wavelength(wavelength);
}

std::optional<double> Channel::deactivation_z_component() const {
  return extension_.read([](const Extension& x) { return x.deactivation.z_component.read(); });
}

void Channel::set_deactivation_z_component(double z) {
  extension_->deactivation.z_component.write(z);
}

const Light_Source_Settings* Channel::deactivation_light_source() const {
  const Extension* extension = extension_.referent();
  // Gives null when either the extension or the settings in it are missing, and creates neither.
  return extension ? _s_present(extension->deactivation.light_source_settings) : nullptr;
}

Light_Source_Settings* Channel::deactivation_light_source() {
  // This overload never returns null and goes through the arrow operator, which provides the
  // extension on demand. It is also the one chosen for any non-const channel, so code that only
  // wants to look should call it through a const reference.
  return &extension_->deactivation.light_source_settings.child();
}

void Channel::set_deactivation_light_source(const JSON::Value& id) {
  Light_Source_Settings& settings = *deactivation_light_source();
  settings.assign(root().find_light_source(id));
  // The copied wavelength becomes the deactivation's own value, which
  // deactivation_wavelength_in_meters() tries first. From then on the source is no longer
  // consulted, and a source without wavelength leaves the former value standing.
  if (const auto wavelength = settings.wavelength_in_meters())
    set_deactivation_wavelength({*wavelength, Length::meter});
}

std::optional<double> Channel::gating_width_in_seconds() const {
  return extension_.read([](const Extension& x) { return x.gating.width_in_seconds(); });
}

// Width and delay are written independently, so a gate may have one without the other and each
// getter has to be checked separately.
void Channel::set_gating_width(Quantity<Time> width) { extension_->gating.set_width(width); }

std::optional<double> Channel::gating_delay_in_seconds() const {
  return extension_.read([](const Extension& x) { return x.gating.delay_in_seconds(); });
}

void Channel::set_gating_delay(Quantity<Time> delay) { extension_->gating.set_delay(delay); }

std::optional<int> Channel::line_accumulation() const {
  // The attribute holds a long long, so the range check of _s_int() applies: a stored count
  // outside the int range throws and is not reported as absent.
  return extension_.read([](const Extension& x) { return _s_int(x.line.accumulation); });
}

void Channel::set_line_accumulation(int accumulation) {
  extension_->line.accumulation.write(accumulation);
}

std::optional<double> Channel::RESCUE_significance_level() const {
  return extension_.read([](const Extension& x) { return x.rescue.significance_level.read(); });
}

void Channel::set_RESCUE_significance_level(double level) {
  extension_->rescue.significance_level.write(level);
}

std::optional<int> Channel::signal_level_threshold() const {
  // An absent threshold gives none, which callers must keep apart from a stored threshold of 0.
  return extension_.read([](const Extension& x) { return _s_int(x.rescue.signal_level_threshold); });
}

void Channel::set_signal_level_threshold(int threshold) {
  extension_->rescue.signal_level_threshold.write(threshold);
}

std::optional<int> Channel::interpolation_threshold() const {
  return extension_.read(
      [](const Extension& x) { return _s_int(x.rescue.interpolation_threshold); });
}

void Channel::set_interpolation_threshold(int threshold) {
  extension_->rescue.interpolation_threshold.write(threshold);
}

std::optional<std::vector<std::pair<double, double>>> Channel::detector_element_offsets_in_meters()
    const {
  return extension_.read([](const Extension& x) {
    // The list is none both for a channel that states no detector elements and for one with an
    // incomplete offset; the two cases cannot be told apart here.
    return x.other_detector_settings.detector_element_offsets_in_meters();
  });
}

void Channel::add_detector_element(Quantity<Length> x, Quantity<Length> y) {
  extension_->other_detector_settings.add_detector_element(x, y);
}

// Needed once the elements that the references name can be found, since extension_.referent(),
// dye() and band() give null for what is not linked. A new member that holds references has to be
// added here or in the extension's function of the same name.
void Channel::resolve_references() {
  light_source_settings_.child().resolve_references();
  detector_settings_.child().resolve_references();
  extension_.resolve_references();
  light_path_.child().resolve_references();
}

// ---- channel extension --------------------------------------------------------------------

using Channel_Ext = Channel::Extension;

Channel_Ext::Other_Light_Source_Settings::Other_Light_Source_Settings(List_Document& list,
                                                                      Position where)
    : Element<Object_of_Documents>(list, where),
      repetition_rate(*this, "repetition_rate", "repetition_rate_unit"),
      delay(*this, "delay", "delay_unit") {}
Channel_Ext::Other_Light_Source_Settings::~Other_Light_Source_Settings() = default;

Channel_Ext::Excitation::Excitation(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      other_light_source_settings(content, "other_light_source_settings") {}
Channel_Ext::Excitation::~Excitation() = default;

// Attributes are bound to the element itself and child elements to its content, matching the two
// parts of an element map. Binding a child to the element would look for it among the attributes.
Channel_Ext::Deactivation::Deactivation(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      wavelength(*this, "wavelength", "wavelength_unit"),
      z_component(*this, "z_component"),
      light_source_settings(content, "LightSourceSettings"),
      other_light_source_settings(content, "other_light_source_settings") {}
Channel_Ext::Deactivation::~Deactivation() = default;

Channel_Ext::Gating::Gating(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      delay(*this, "delay", "delay_unit"),
      width(*this, "width", "width_unit") {}
Channel_Ext::Gating::~Gating() = default;

Channel_Ext::Line::Line(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where), accumulation(*this, "accumulation") {}
Channel_Ext::Line::~Line() = default;

Channel_Ext::RESCUE::RESCUE(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      significance_level(*this, "significance_level"),
      signal_level_threshold(*this, "signal_level_threshold"),
      interpolation_threshold(*this, "interpolation_threshold") {}
Channel_Ext::RESCUE::~RESCUE() = default;

Channel_Ext::Detector_Element::Detector_Element(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      offset_x(*this, "offset_x", "offset_x_unit"),
      offset_y(*this, "offset_y", "offset_y_unit") {}
Channel_Ext::Detector_Element::~Detector_Element() = default;

std::optional<std::pair<double, double>> Channel_Ext::Detector_Element::offset_in_meters() const {
  const auto x = offset_x_in_meters();
  const auto y = offset_y_in_meters();
  // An offset counts only as a pair: with x stored and y missing the result is none, not a pair
  // with 0 filled in.
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

void Channel_Ext::Detector_Element::set_offset(Quantity<Length> x, Quantity<Length> y) {
  set_offset_x(x);
  set_offset_y(y);
}

Channel_Ext::Other_Detector_Settings::Other_Detector_Settings(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      detector_elements(content, "detector_elements") {}
Channel_Ext::Other_Detector_Settings::~Other_Detector_Settings() = default;

std::optional<std::vector<std::pair<double, double>>>
Channel_Ext::Other_Detector_Settings::detector_element_offsets_in_meters() const {
  // No elements gives none rather than an empty vector, so a result that is present has at least
  // one pair.
  if (detector_elements.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> offsets;
  offsets.reserve(detector_elements.size());
  for (const auto& element : detector_elements) {
    const auto offset = element.offset_in_meters();
    // One incomplete element voids the whole list. Skipping it would shift the later ones: with
    // three elements of which the second lacks y, the third offset would land at index 1 and be
    // taken for the second element's.
    if (!offset) return std::nullopt;
    offsets.push_back(*offset);
  }
  return offsets;
}

void Channel_Ext::Other_Detector_Settings::add_detector_element(Quantity<Length> x,
                                                               Quantity<Length> y) {
  // Both quantities are checked before anything is appended, so that an error for y cannot leave
  // behind a new element that is empty or has only its x.
  detail::check_quantity(x);
  detail::check_quantity(y);
  detector_elements.emplace_back()->set_offset(x, y);
}

// The base class is built first and binds the "extension" element, on which the members here
// depend. The mode is an attribute of that element, everything else a child in its content. The
// quoted names are part of the stored format, so renaming a member must not change them.
Channel_Ext::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      other_acquisition_mode(extension_, "other_acquisition_mode"),
      dye_reference(extension_.content, "dye_reference"),
      band_reference(extension_.content, "band_reference"),
      color_map(extension_.content, "color_map"),
      overlay_color_map(extension_.content, "overlay_color_map"),
      excitation(extension_.content, "excitation"),
      deactivation(extension_.content, "deactivation"),
      gating(extension_.content, "gating"),
      line(extension_.content, "line"),
      rescue(extension_.content, "RESCUE"),
      other_detector_settings(extension_.content, "other_detector_settings") {}

Channel_Ext::~Extension() = default;

// Covers the three places in the extension that hold references. Excitation has none, because its
// light source is named by the channel's own LightSourceSettings, which
// Channel::resolve_references() links.
void Channel_Ext::resolve_references() {
  dye_reference.child().resolve_references();
  band_reference.child().resolve_references();
  deactivation.light_source_settings.child().resolve_references();
}

}  // namespace OME

#include "VelkIo/ome/channel.hpp"

#include "VelkIo/ome/root.hpp"

using OME::Channel_Acquisition_Mode;
using OME::Channel_Contrast_Method;
using OME::Channel_Illumination_Type;

const JSON::String_Table<Channel_Acquisition_Mode>&
JSON::String_Cast<Channel_Acquisition_Mode, 0>::map() {
  using M = Channel_Acquisition_Mode;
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
  if (!reference.child().JSON::Proxy::has_value()) return;
  reference.reset();
  if (fluor.has_value()) fluor.reset();
}

}  // namespace

void Channel::clear_dye() {
  _s_clear(extension_.referent(), &Extension::dye_reference, fluor_);
}

void Channel::clear_band() {
  _s_clear(extension_.referent(), &Extension::band_reference, fluor_);
}

void Channel::resolve_references() {
  light_source_settings_.child().resolve_references();
  detector_settings_.child().resolve_references();
  extension_.resolve_references();
  light_path_.child().resolve_references();
}

Channel::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      dye_reference(extension_.content, "dye_reference"),
      band_reference(extension_.content, "band_reference") {}

Channel::Extension::~Extension() = default;

void Channel::Extension::resolve_references() {
  dye_reference.child().resolve_references();
  band_reference.child().resolve_references();
}

}  // namespace OME

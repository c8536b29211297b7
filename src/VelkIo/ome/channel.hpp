// OME::Channel: the view of one "Channel" element of an image's "Pixels": one detected
// signal with its acquisition settings, the light source and detector settings it used,
// its light path and the makers' channel extension annotation (OME::Channel::Extension).
//
//   OME::Light_Source_Settings, OME::Detector_Settings: references to a light source or a
//   detector of the document's first instrument, with settings of their own.
#pragma once

#include <cstdint>
#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/band.hpp"
#include "VelkIo/ome/detector.hpp"
#include "VelkIo/ome/dye.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/light_path.hpp"
#include "VelkIo/ome/light_source.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

// 0 to 19 are the schema's modes ("AcquisitionMode"); 20 to 29 are the makers' own, kept
// in the channel extension while "AcquisitionMode" says "Other".
enum class Channel_Acquisition_Mode : std::uint8_t {
  WideField,
  LaserScanningConfocalMicroscopy,
  SpinningDiskConfocal,
  SlitScanConfocal,
  MultiPhotonMicroscopy,
  StructuredIllumination,
  SingleMoleculeImaging,
  TotalInternalReflection,
  FluorescenceLifetime,
  SpectralImaging,
  FluorescenceCorrelationSpectroscopy,
  NearFieldScanningOpticalMicroscopy,
  SecondHarmonicGenerationImaging,
  PALM,
  STORM,
  STED,
  TIRF,
  FSM,
  LCM,
  Other,
  Confocal_RESCUE,
  STED_RESCUE,
  Confocal_Probing,
  STED_Probing,
  STED_with_Confocal_Probing,
  STED_with_STED_Probing,
  STED_RESCUE_with_Confocal_Probing,
  STED_RESCUE_with_STED_Probing,
  STED_Probing_with_Confocal_Probing,
  STED_Probing_with_STED_Probing,
};

enum class Channel_Contrast_Method : std::uint8_t {
  Brightfield,
  Phase,
  DIC,
  HoffmanModulation,
  ObliqueIllumination,
  PolarizedLight,
  Darkfield,
  Fluorescence,
  Other,
};

enum class Channel_Illumination_Type : std::uint8_t {
  Transmitted,
  Epifluorescence,
  Oblique,
  NonLinear,
  Other,
};

}  // namespace OME

template <>
struct JSON::String_Cast<OME::Channel_Acquisition_Mode, 0>
    : JSON::Enum_Strings<OME::Channel_Acquisition_Mode> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Channel_Contrast_Method, 0>
    : JSON::Enum_Strings<OME::Channel_Contrast_Method> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Channel_Illumination_Type, 0>
    : JSON::Enum_Strings<OME::Channel_Illumination_Type> {
  static const Table& map();
};

namespace OME {

class Light_Source_Settings : public Reference<const Light_Source> {
 public:
  Light_Source_Settings(List_Document& list, Position where);
  ~Light_Source_Settings() override;

  Document<JSON::Number> attenuation;
  Quantity_Attributes<Length, JSON::Number, Length::nanometer> wavelength;
};

class Detector_Settings : public Reference<const Detector> {
 public:
  Detector_Settings(List_Document& list, Position where);
  ~Detector_Settings() override;

  Document<JSON::Number> offset;
  Document<JSON::Number> gain;
  Document<JSON::Number> voltage;
  Document<std::string> voltage_unit;
  Document<JSON::Number> zoom;
  Document<JSON::Number> read_out_rate;
  Document<std::string> read_out_rate_unit;
  Document<std::string> binning;
  Document<long long> integration;
};

class Channel : public Element_with_ID<Channel> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Channel;
  using Acquisition_Mode = Channel_Acquisition_Mode;
  using Contrast_Method = Channel_Contrast_Method;
  using Illumination_Type = Channel_Illumination_Type;
  class Extension;

  // Binds the channel at `where` of `list` (a new item when empty: its fresh "ID" appends
  // it). Numeric attribute text becomes numbers; "SamplesPerPixel" is written as 1 when
  // absent.
  Channel(List_Document& list, Position where);
  ~Channel() override;

  // The "Name" and "Fluor" texts; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* fluor() const { return fluor_.read(); }

  // Removes the extension's dye (band) reference and then "Fluor"; nothing without a linked
  // extension or without such a reference.
  void clear_dye();
  void clear_band();

  // Links the light source and detector settings, the extension and the light path.
  void resolve_references() override;

  One_of<Light_Source_Settings>& light_source_settings() noexcept {
    return light_source_settings_;
  }
  const One_of<Light_Source_Settings>& light_source_settings() const noexcept {
    return light_source_settings_;
  }
  One_of<Detector_Settings>& detector_settings() noexcept { return detector_settings_; }
  const One_of<Detector_Settings>& detector_settings() const noexcept {
    return detector_settings_;
  }
  One_of<Light_Path>& light_path() noexcept { return light_path_; }
  const One_of<Light_Path>& light_path() const noexcept { return light_path_; }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 protected:
  Document<std::string> name_;
  Document<long long> samples_per_pixel_;
  Document<std::string, JSON::Enum<Illumination_Type>> illumination_type_;
  Quantity_Attributes<Length, JSON::Number, Length::micrometer> pinhole_size_;
  Document<std::string,
           JSON::Enum_Range<Acquisition_Mode, Acquisition_Mode::WideField, Acquisition_Mode::Other>>
      acquisition_mode_;
  Document<std::string, JSON::Enum<Contrast_Method>> contrast_method_;
  Quantity_Attributes<Length, JSON::Number, Length::nanometer> excitation_wavelength_;
  Quantity_Attributes<Length, JSON::Number, Length::nanometer> emission_wavelength_;
  Document<std::string> fluor_;
  Document<JSON::Number> nd_filter_;
  Document<long long> pockel_cell_setting_;
  Document<long long, JSON::Default<-1>> color_;
  One_of<Light_Source_Settings> light_source_settings_;
  One_of<Detector_Settings> detector_settings_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
  One_of<Light_Path> light_path_;
};

// The channel extension annotation. Its dye and band references name the dyes and bands of
// the first project's extension.
class Channel::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/channel/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Links the dye reference, then the band reference.
  void resolve_references() override;

  One_of<Reference<Dye>> dye_reference;
  One_of<Reference<Band>> band_reference;
};

}  // namespace OME

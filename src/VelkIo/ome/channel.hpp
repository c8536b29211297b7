// OME::Channel: the view of one "Channel" element of an image's "Pixels": one detected
// signal with its acquisition settings, the light source and detector settings it used,
// its light path and the makers' channel extension annotation (OME::Channel::Extension).
//
//   OME::Light_Source_Settings, OME::Detector_Settings: references to a light source or a
//   detector of the document's first instrument, with settings of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // The settings' own "Wavelength" in metres ("nm" while its unit is absent), else the
  // wavelength of the light source they name (linked, or found by its ID); none without.
  std::optional<double> wavelength_in_meters() const;
  // The light source the settings name: the linked one, else the one of the first
  // instrument with their "ID" (a copy is linked only when it is resolved); null when
  // there is none.
  const Light_Source* named_light_source() const;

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

  // Copies the other channel member by member, its "ID" included: the attributes, the
  // light source and detector settings (which then name the same elements), the light
  // path's filter references; the extension annotations of channel and light path become
  // new annotations. Whatever the other lacks is removed here.
  Channel& operator=(const Channel& other) = default;

  // ---- OME attributes ------------------------------------------------------------------
  // Getters create nothing. Quantities read in metres, with the schema's default unit
  // ("µm" for the pinhole, "nm" for wavelengths) while the unit is absent; none without
  // value, or for a unit outside the table or without factor. Setters write the number
  // and the unit text; NaN and the infinities raise std::bad_variant_access.
  //
  // The colour: "Color" holds RGBA (red in the top byte, alpha in the lowest) as a signed
  // 32-bit number; absent, it is opaque white. A stored value that is no 32-bit integer
  // raises std::bad_variant_access.
  std::uint32_t color_in_RGBA() const;
  std::uint32_t color_in_ARGB() const;
  void set_color_in_RGBA(std::uint32_t rgba);
  void set_color_in_ARGB(std::uint32_t argb);
  std::optional<double> pinhole_size_in_meters() const { return pinhole_size_.read(); }
  void set_pinhole_size(Quantity<Length> size) { pinhole_size_.write(size); }
  // "ExcitationWavelength", else the light source settings' wavelength.
  std::optional<double> excitation_wavelength_in_meters() const;
  void set_excitation_wavelength(Quantity<Length> wavelength) {
    excitation_wavelength_.write(wavelength);
  }
  std::optional<double> emission_wavelength_in_meters() const {
    return emission_wavelength_.read();
  }
  void set_emission_wavelength(Quantity<Length> wavelength) {
    emission_wavelength_.write(wavelength);
  }
  // None when absent; std::bad_variant_access for a text outside the table.
  std::optional<Contrast_Method> contrast_method() const { return contrast_method_.read(); }
  void set_contrast_method(Contrast_Method method) { contrast_method_.write(method); }
  std::optional<Illumination_Type> illumination_type() const { return illumination_type_.read(); }
  void set_illumination_type(Illumination_Type type) { illumination_type_.write(type); }
  // "AcquisitionMode"; for "Other", the extension's "other_acquisition_mode" when it has
  // one. A mode beyond the schema's writes "Other" there and goes to the extension, which
  // is made when missing; a mode without text raises std::out_of_range before anything is
  // written.
  std::optional<Acquisition_Mode> acquisition_mode() const;
  void set_acquisition_mode(Acquisition_Mode mode);
  // The settings children; null when the channel has none.
  const Light_Source_Settings* light_source() const;
  const Detector_Settings* detector() const;
  // Link the settings to the light source (detector) of the first instrument with ID `id`
  // (none raises OME::Invalid_Argument "Unknown light source '{}'." before anything
  // changes); the light source's wavelength, when known, becomes the excitation
  // wavelength in metres.
  void set_light_source(const JSON::Value& id);
  void set_detector(const JSON::Value& id);

  // ---- extension ---------------------------------------------------------------------
  // Getters give none (null) without extension and create nothing; setters make the
  // extension when it is missing. Quantities of the extension need both value and unit.
  //
  // The dye and band the channel names; null while not linked. The setters find the dye
  // (band) of the first project's extension with ID `id` (none raises
  // OME::Invalid_Argument "Unknown dye '{}'." before anything changes), link it, and
  // write its name (for a band: the name of its one dye) as "Fluor".
  Dye* dye() const;
  void set_dye(const JSON::Value& id);
  Band* band() const;
  void set_band(const JSON::Value& id);
  // Removes the extension's dye (band) reference and then "Fluor"; nothing without a linked
  // extension or without such a reference.
  void clear_dye();
  void clear_band();
  // Colour maps kept as compact JSON text: null while absent; text that is no JSON raises
  // the JSON reader's error. Reset removes the element; nothing without extension.
  JSON::Value color_map() const;
  void set_color_map(const JSON::Value& map);
  void reset_color_map();
  JSON::Value overlay_color_map() const;
  void set_overlay_color_map(const JSON::Value& map);
  void reset_overlay_color_map();
  // The excitation light: its repetition rate (else the linked light source's, also
  // without extension) and delay.
  std::optional<double> excitation_repetition_rate_in_hertz() const;
  void set_excitation_repetition_rate(Quantity<Frequency> rate);
  std::optional<double> excitation_delay_in_seconds() const;
  void set_excitation_delay(Quantity<Time> delay);
  // The deactivation light: repetition rate (else its light source's), delay, wavelength
  // (else its light source settings'), z component and light source settings.
  std::optional<double> deactivation_repetition_rate_in_hertz() const;
  void set_deactivation_repetition_rate(Quantity<Frequency> rate);
  std::optional<double> deactivation_delay_in_seconds() const;
  void set_deactivation_delay(Quantity<Time> delay);
  std::optional<double> deactivation_wavelength_in_meters() const;
  void set_deactivation_wavelength(Quantity<Length> wavelength);
  // A stored value that is no number raises std::bad_variant_access.
  std::optional<double> deactivation_z_component() const;
  void set_deactivation_z_component(double z);
  // Null without extension or settings; the non-const form makes the extension, and the
  // settings element appears with its first write.
  const Light_Source_Settings* deactivation_light_source() const;
  Light_Source_Settings* deactivation_light_source();
  // Makes the extension, links the settings to the light source with ID `id` (none raises
  // OME::Invalid_Argument "Unknown light source '{}'.") and writes their wavelength, when
  // known, as the deactivation wavelength in metres.
  void set_deactivation_light_source(const JSON::Value& id);
  // The time gate.
  std::optional<double> gating_width_in_seconds() const;
  void set_gating_width(Quantity<Time> width);
  std::optional<double> gating_delay_in_seconds() const;
  void set_gating_delay(Quantity<Time> delay);
  // Integers: a stored value that is no 32-bit integer raises std::bad_variant_access.
  std::optional<int> line_accumulation() const;
  void set_line_accumulation(int accumulation);
  std::optional<double> RESCUE_significance_level() const;
  void set_RESCUE_significance_level(double level);
  std::optional<int> signal_level_threshold() const;
  void set_signal_level_threshold(int threshold);
  std::optional<int> interpolation_threshold() const;
  void set_interpolation_threshold(int threshold);
  // The offsets of the detector array's elements in metres, (x, y) in list order; none
  // without elements or when one lacks an offset.
  std::optional<std::vector<std::pair<double, double>>> detector_element_offsets_in_meters() const;
  // Appends one element with both offsets (refused before anything is appended as the
  // quantity setters refuse).
  void add_detector_element(Quantity<Length> x, Quantity<Length> y);

  // Links the light source and detector settings, the extension and the light path.
  void resolve_references() override;

  // The document upgrade steps (see Image::update_1 and update_2): the first converts the
  // channel's older line, gating and deactivation annotations into its extension, at most
  // one of each kind, and is true when it converted one; the second links the band that
  // was made for the channel's dye.
  bool update_1();
  void update_2();
  // The namespaces of the older annotations that update_1() converts.
  static constexpr auto legacy_lines_name_space_text = extension_name_space("/ome/channel/lines");
  static constexpr auto legacy_gating_name_space_text =
      extension_name_space("/ome/channel/gating");
  static constexpr auto legacy_deactivation_name_space_text =
      extension_name_space("/ome/channel/deactivation");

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

 private:
  // The older deactivation element `element` into the extension.
  void convert_deactivation(const JSON::Value& element);
};

// The channel extension annotation. Its dye and band references name the dyes and bands of
// the first project's extension; its sub-elements hold the settings of the excitation and
// deactivation light, the time gate, line accumulation, the RESCUE parameters and the
// geometry of a detector array. Each quantity is a number with a unit attribute beside it.
class Channel::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/channel/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  // "other_light_source_settings" of the excitation and of the deactivation.
  class Other_Light_Source_Settings : public Element<Object_of_Documents> {
   public:
    Other_Light_Source_Settings(List_Document& list, Position where);
    ~Other_Light_Source_Settings() override;

    std::optional<double> repetition_rate_in_hertz() const { return repetition_rate.read(); }
    void set_repetition_rate(Quantity<Frequency> rate) { repetition_rate.write(rate); }
    std::optional<double> delay_in_seconds() const { return delay.read(); }
    void set_delay(Quantity<Time> value) { delay.write(value); }

    Quantity_Attributes<Frequency> repetition_rate;
    Quantity_Attributes<Time> delay;
  };

  class Excitation : public Element<Object_of_Documents> {
   public:
    Excitation(List_Document& list, Position where);
    ~Excitation() override;

    One_of<Other_Light_Source_Settings> other_light_source_settings;
  };

  class Deactivation : public Element<Object_of_Documents> {
   public:
    Deactivation(List_Document& list, Position where);
    ~Deactivation() override;

    std::optional<double> wavelength_in_meters() const { return wavelength.read(); }
    void set_wavelength(Quantity<Length> value) { wavelength.write(value); }

    Quantity_Attributes<Length> wavelength;
    Document<JSON::Number> z_component;
    One_of<Light_Source_Settings> light_source_settings;
    One_of<Other_Light_Source_Settings> other_light_source_settings;
  };

  class Gating : public Element<Object_of_Documents> {
   public:
    Gating(List_Document& list, Position where);
    ~Gating() override;

    std::optional<double> delay_in_seconds() const { return delay.read(); }
    void set_delay(Quantity<Time> value) { delay.write(value); }
    std::optional<double> width_in_seconds() const { return width.read(); }
    void set_width(Quantity<Time> value) { width.write(value); }

    Quantity_Attributes<Time> delay;
    Quantity_Attributes<Time> width;
  };

  class Line : public Element<Object_of_Documents> {
   public:
    Line(List_Document& list, Position where);
    ~Line() override;

    Document<long long> accumulation;
  };

  class RESCUE : public Element<Object_of_Documents> {
   public:
    RESCUE(List_Document& list, Position where);
    ~RESCUE() override;

    Document<JSON::Number> significance_level;
    Document<long long> signal_level_threshold;
    Document<long long> interpolation_threshold;
  };

  // One element of a detector array, at its offset from the array's centre.
  class Detector_Element : public Element<Object_of_Documents> {
   public:
    Detector_Element(List_Document& list, Position where);
    ~Detector_Element() override;

    std::optional<double> offset_x_in_meters() const { return offset_x.read(); }
    std::optional<double> offset_y_in_meters() const { return offset_y.read(); }
    // (x, y); none unless both are known.
    std::optional<std::pair<double, double>> offset_in_meters() const;
    void set_offset_x(Quantity<Length> x) { offset_x.write(x); }
    void set_offset_y(Quantity<Length> y) { offset_y.write(y); }
    void set_offset(Quantity<Length> x, Quantity<Length> y);

    Quantity_Attributes<Length> offset_x;
    Quantity_Attributes<Length> offset_y;
  };

  class Other_Detector_Settings : public Element<Object_of_Documents> {
   public:
    Other_Detector_Settings(List_Document& list, Position where);
    ~Other_Detector_Settings() override;

    // The offsets of all elements in list order; none without elements or when one
    // lacks an offset.
    std::optional<std::vector<std::pair<double, double>>> detector_element_offsets_in_meters()
        const;
    // Appends an element with both offsets; a value the quantity setters refuse is
    // refused before anything is appended.
    void add_detector_element(Quantity<Length> x, Quantity<Length> y);

    Array_of<Detector_Element> detector_elements;
  };

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Links the dye reference, the band reference, then the deactivation's light source.
  void resolve_references() override;

  // Attribute and children of "extension". Its implicit copy is the extension's copy: the
  // references then name the same dye, band and light source, and what the source lacks
  // is removed.
  Document<std::string, JSON::Enum_Range<Acquisition_Mode, Acquisition_Mode::Confocal_RESCUE,
                                         Acquisition_Mode::STED_Probing_with_STED_Probing>>
      other_acquisition_mode;
  One_of<Reference<Dye>> dye_reference;
  One_of<Reference<Band>> band_reference;
  Text_Child color_map;
  Text_Child overlay_color_map;
  One_of<Excitation> excitation;
  One_of<Deactivation> deactivation;
  One_of<Gating> gating;
  One_of<Line> line;
  One_of<RESCUE> rescue;
  One_of<Other_Detector_Settings> other_detector_settings;
};

}  // namespace OME

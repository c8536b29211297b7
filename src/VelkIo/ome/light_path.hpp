// OME::Light_Path: the view of a channel's "LightPath" element: its references to the
// instrument's excitation and emission filters and its light-path extension annotation
// (OME::Light_Path::Extension), whose filter settings stand in for the ranges of the
// filters named and which holds the spherical aberration of the path.
#pragma once

#include <optional>
#include <utility>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/filter.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/transmittance_range.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Light_Path : public Element<Object_of_Documents> {
 public:
  class Extension;

  Light_Path(List_Document& list, Position where);
  ~Light_Path() override;

  // The emission edges in metres: the first emission filter settings of the extension
  // where they give the value, else the range of the first emission filter named (linked,
  // or found by its ID); none without either. Each edge is looked up on its own; the band
  // needs both. They create nothing.
  std::optional<double> emission_cut_in_in_meters() const;
  std::optional<double> emission_cut_out_in_meters() const;
  std::optional<std::pair<double, double>> emission_band_in_meters() const;
  // Write the edge into the first emission filter settings of the extension (made when
  // missing, as are the settings); the filters named are never changed.
  void set_emission_cut_in(Quantity<Length> wavelength);
  void set_emission_cut_out(Quantity<Length> wavelength);
  void set_emission_band(Quantity<Length> cut_in, Quantity<Length> cut_out);

  // The extension's aberrations; none without. A stored value that is no number raises
  // std::bad_variant_access.
  std::optional<double> primary_spherical_aberration() const;
  std::optional<double> primary_spherical_aberration_slope_z() const;
  // Make the extension when missing; NaN and the infinities raise std::bad_variant_access.
  void set_primary_spherical_aberration(double value);
  void set_primary_spherical_aberration_slope_z(double value);

  // Append a reference to the filter of the first instrument with ID `filter_id` (none
  // raises OME::Invalid_Argument "Unknown filter '{}'." before anything changes); an
  // excitation filter also gets empty filter settings in the extension.
  void add_excitation_filter(const JSON::Value& filter_id);
  void add_emission_filter(const JSON::Value& filter_id);

  // Links the excitation filter references, then the emission ones, then the extension.
  void resolve_references() override;

  Array_of<Reference<const Filter>>& excitation_filter_references() noexcept {
    return excitation_filter_references_;
  }
  const Array_of<Reference<const Filter>>& excitation_filter_references() const noexcept {
    return excitation_filter_references_;
  }
  Array_of<Reference<const Filter>>& emission_filter_references() noexcept {
    return emission_filter_references_;
  }
  const Array_of<Reference<const Filter>>& emission_filter_references() const noexcept {
    return emission_filter_references_;
  }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  // The edge `edge` of the first emission filter settings, else of the first emission
  // filter named.
  std::optional<double> emission_edge(
      std::optional<double> (Transmittance_Range::*edge)() const) const;
  // The range of the first emission filter settings, made when missing.
  Transmittance_Range& first_emission_settings();

  Array_of<Reference<const Filter>> excitation_filter_references_;
  Array_of<Reference<const Filter>> emission_filter_references_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

// The light-path extension annotation.
class Light_Path::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/light_path/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  // One filter setting: the transmittance range it stands for. Copies of settings lists
  // are element-wise (the range removed where the source has none).
  class Filter_Settings : public Element<Object_of_Documents> {
   public:
    Filter_Settings(List_Document& list, Position where);
    ~Filter_Settings() override;

    One_of<Transmittance_Range> transmittance_range;
  };

  class Aberrations : public Element<Object_of_Documents> {
   public:
    Aberrations(List_Document& list, Position where);
    ~Aberrations() override;

    Document<JSON::Number> primary_spherical;
    Document<JSON::Number> primary_spherical_slope_z;
  };

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Children of "extension".
  Array_of<Filter_Settings> excitation_filter_settings;
  Array_of<Filter_Settings> emission_filter_settings;
  One_of<Aberrations> aberrations;
};

}  // namespace OME

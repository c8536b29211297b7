// OME::Instrument: the view of one "Instrument" element: its microscope, light sources
// ("Laser"), detectors, objectives and filters, and its extension annotation
// (OME::Instrument::Extension), which holds the reference wavelength of the pinhole.
// OME::Microscope is the view of the instrument's "Microscope" child.
//
// Light sources of kinds other than the laser stay in the tree as read; copies neither
// read nor make them.
#pragma once

#include <optional>
#include <string>

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/detector.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/filter.hpp"
#include "VelkIo/ome/light_source.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/objective.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Microscope : public Manufacturer_Specification_with_ID<void> {
 public:
  Microscope(List_Document& list, Position where)
      : Manufacturer_Specification_with_ID<void>(list, where), type(*this, "Type") {}

  // Free text.
  Document<std::string> type;
};

class Instrument : public Element_with_ID<Instrument> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Instrument;
  class Extension;

  Instrument(List_Document& list, Position where);
  ~Instrument() override;

  // The copy (the implicit assignment) takes the microscope (removed when the source has
  // none), the lasers, detectors, objectives and filters element by element with their
  // IDs, and the extension as a new annotation; the target's other annotation references
  // go.

  // The pinhole's reference wavelength in metres; none without linked extension, pinhole,
  // value or unit. Creates nothing.
  std::optional<double> pinhole_reference_wavelength_in_meters() const;
  // Makes the extension when missing, then writes the wavelength.
  void set_pinhole_reference_wavelength(Quantity<Length> wavelength);

  // Links the detectors' extensions, then the objectives', then its own.
  void resolve_references() override;

  // The microscope: bound to the "Microscope" child when there is one; its first write
  // makes one.
  Microscope& microscope() noexcept { return microscope_; }
  const Microscope& microscope() const noexcept { return microscope_; }
  Array_of<Light_Source>& light_sources() noexcept { return light_sources_; }
  const Array_of<Light_Source>& light_sources() const noexcept { return light_sources_; }
  Array_of<Detector>& detectors() noexcept { return detectors_; }
  const Array_of<Detector>& detectors() const noexcept { return detectors_; }
  Array_of<Objective>& objectives() noexcept { return objectives_; }
  const Array_of<Objective>& objectives() const noexcept { return objectives_; }
  Array_of<Filter>& filters() noexcept { return filters_; }
  const Array_of<Filter>& filters() const noexcept { return filters_; }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  One_of<Microscope> microscope_;
  Array_of<Light_Source> light_sources_;
  Array_of<Detector> detectors_;
  Array_of<Objective> objectives_;
  Array_of<Filter> filters_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

class Instrument::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/instrument/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  // The "pinhole" child of "extension".
  class Pinhole : public Element<Object_of_Documents> {
   public:
    Pinhole(List_Document& list, Position where)
        : Element<Object_of_Documents>(list, where),
          reference_wavelength_(*this, "reference_wavelength", "reference_wavelength_unit") {}

    // In metres; none without value or unit (there is no default unit).
    std::optional<double> reference_wavelength_in_meters() const {
      return reference_wavelength_.read();
    }
    void set_reference_wavelength(Quantity<Length> wavelength) {
      reference_wavelength_.write(wavelength);
    }

   private:
    Quantity_Attributes<Length> reference_wavelength_;
  };

  Extension(List_Document& list, Position where);
  ~Extension() override;

  One_of<Pinhole> pinhole;
};

}  // namespace OME

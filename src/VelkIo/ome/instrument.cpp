/*
 * Binds the child lists of an instrument element to typed views and passes the pinhole wavelength
 * through to the extension annotation.
 */
#include "VelkIo/ome/instrument.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

// The extension reference is constructed from annotation_references_, so that member has to stay
// declared before it in the class.
Instrument::Instrument(List_Document& list, Position where)
    : Element_with_ID<Instrument>(list, where),
      microscope_(content, "Microscope"),
      light_sources_(content, "Laser"),
      detectors_(content, "Detector"),
      objectives_(content, "Objective"),
      filters_(content, "Filter"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Instrument::~Instrument() = default;

std::optional<double> Instrument::pinhole_reference_wavelength_in_meters() const {
  return extension_.read(
      [](const Extension& x) { return x.pinhole.reference_wavelength_in_meters(); });
}

void Instrument::set_pinhole_reference_wavelength(Quantity<Length> wavelength) {
  extension_->pinhole.set_reference_wavelength(wavelength);
}

void Instrument::resolve_references() {
  detectors_.resolve_references();
  objectives_.resolve_references();
  extension_.resolve_references();
}

// The base comes first because the pinhole binds to the content of extension_, which the base
// constructor sets up under this annotation's name space.
Instrument::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value), pinhole(extension_.content, "pinhole") {}

Instrument::Extension::~Extension() = default;

}  // namespace OME

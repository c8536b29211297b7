/*
 * Maps a "Detector" element to typed values. The detector type and dead time involve the extension
 * annotation, reached through the annotation references; the string table turns detector types
 * into document text and back.
 */
#include "VelkIo/ome/detector.hpp"

#include "VelkIo/ome/root.hpp"

const JSON::String_Table<OME::Detector_Type>& JSON::String_Cast<OME::Detector_Type, 0>::map() {
  using T = OME::Detector_Type;
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const Table table{
      {T::CCD, "CCD"},
      {T::IntensifiedCCD, "IntensifiedCCD"},
      {T::AnalogVideo, "AnalogVideo"},
      {T::PMT, "PMT"},
      {T::Photodiode, "Photodiode"},
      {T::Spectroscopy, "Spectroscopy"},
      {T::LifetimeImaging, "LifetimeImaging"},
      {T::CorrelationSpectroscopy, "CorrelationSpectroscopy"},
      {T::FTIR, "FTIR"},
      {T::EMCCD, "EMCCD"},
      {T::APD, "APD"},
      {T::CMOS, "CMOS"},
      {T::EBCCD, "EBCCD"},
      {T::Other, "Other"},
      {T::SPAD, "SPAD"},
      {T::Hybrid_PMT, "Hybrid_PMT"},
      {T::SPAD_Array, "SPAD_Array"},
  };
  return table;
}

namespace OME {

// The extension is found through the annotation references, so that member must be declared, and
// thus constructed, before it.
Detector::Detector(List_Document& list, Position where)
    : Manufacturer_Specification_with_ID<Detector>(list, where),
      gain_(*this, "Gain"),
      voltage(*this, "Voltage"),
      voltage_unit(*this, "VoltageUnit"),
      offset(*this, "Offset"),
      zoom(*this, "Zoom"),
      amplification_gain(*this, "AmplificationGain"),
      type_(*this, "Type"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Detector::~Detector() = default;

std::optional<Detector::Type> Detector::type() const {
  // "Other" in "Type" sends the read on to the extension: "Other" with other_type "SPAD" reads as
  // SPAD.
  return read_routed(type_, Type::Other, extension_, &Extension::other_type);
}

void Detector::set_type(Type type) {
  write_routed(type, type_, Type::Other, extension_, &Extension::other_type);
}

std::optional<double> Detector::dead_time_in_seconds() const {
  // An absent extension gives none here.
  return extension_.read(&Extension::dead_time);
}

void Detector::set_dead_time(Quantity<Time> dead_time) { extension_->dead_time.write(dead_time); }

void Detector::resolve_references() { extension_.resolve_references(); }

Detector::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      other_type(extension_, "other_type"),
      dead_time(extension_, "dead_time", "dead_time_unit") {}

Detector::Extension::~Extension() = default;

}  // namespace OME

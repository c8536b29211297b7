// OME::Detector: the view of one "Detector" element of an instrument, with its extension
// annotation (OME::Detector::Extension). OME-XML knows fourteen detector types; the three
// further ones ("SPAD", "Hybrid_PMT", "SPAD_Array") are kept in the extension while the
// OME "Type" says "Other", and so is the dead time, which OME has no attribute for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

enum class Detector_Type : std::uint8_t {
  CCD,
  IntensifiedCCD,
  AnalogVideo,
  PMT,
  Photodiode,
  Spectroscopy,
  LifetimeImaging,
  CorrelationSpectroscopy,
  FTIR,
  EMCCD,
  APD,
  CMOS,
  EBCCD,
  Other,  // the last type that OME-XML holds
  SPAD,
  Hybrid_PMT,
  SPAD_Array,
};

}  // namespace OME

// The enumerators' names as texts.
template <>
struct JSON::String_Cast<OME::Detector_Type, 0> : JSON::Enum_Strings<OME::Detector_Type> {
  static const Table& map();
};

namespace OME {

class Detector : public Manufacturer_Specification_with_ID<Detector> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Detector;
  using Type = Detector_Type;
  class Extension;

  Detector(List_Document& list, Position where);
  ~Detector() override;

  // "Gain" (not "AmplificationGain"); none when absent, std::bad_variant_access when it
  // holds no number.
  std::optional<double> gain() const { return gain_.read(); }

  // The type: "Type", or, when that is "Other" and the linked extension has one, the
  // extension's "other_type". None without "Type"; std::bad_variant_access for a text
  // outside the table.
  std::optional<Type> type() const;
  // An OME type goes to "Type" (the extension's "other_type" stays as it is); a further
  // type writes "Other" there and goes to the extension, which is made when missing.
  void set_type(Type type);

  // The dead time in seconds; none without linked extension, value or unit. Creates
  // nothing.
  std::optional<double> dead_time_in_seconds() const;
  // Makes the extension when missing, then writes the dead time.
  void set_dead_time(Quantity<Time> dead_time);

  // Links the extension.
  void resolve_references() override;

  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  Document<JSON::Number> gain_;

 public:
  // The attributes without accessors of their own, in element order: "Voltage" and its
  // unit (free text), "Offset", "Zoom", "AmplificationGain".
  Document<JSON::Number> voltage;
  Document<std::string> voltage_unit;
  Document<JSON::Number> offset;
  Document<JSON::Number> zoom;
  Document<JSON::Number> amplification_gain;

 private:
  Document<std::string, JSON::Enum_Range<Type, Type::CCD, Type::Other>> type_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

class Detector::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/detector/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Attributes of "extension": the further types only, and the dead time.
  Document<std::string, JSON::Enum_Range<Type, Type::SPAD, Type::SPAD_Array>> other_type;
  Quantity_Attributes<Time> dead_time;
};

}  // namespace OME

// OME::Objective: the view of one "Objective" element of an instrument, with its extension
// annotation (OME::Objective::Extension). OME-XML knows seven immersion media; the further
// one, Silicone, is kept in the extension while the OME "Immersion" says "Other".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

enum class Objective_Immersion : std::uint8_t {
  Oil,
  Water,
  WaterDipping,
  Air,
  Multi,
  Glycerol,
  Other,  // the last medium that OME-XML holds
  Silicone,
};

}  // namespace OME

// The enumerators' names as texts.
template <>
struct JSON::String_Cast<OME::Objective_Immersion, 0>
    : JSON::Enum_Strings<OME::Objective_Immersion> {
  static const Table& map();
};

namespace OME {

class Objective : public Manufacturer_Specification_with_ID<Objective> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Objective;
  using Immersion = Objective_Immersion;
  class Extension;

  Objective(List_Document& list, Position where);
  ~Objective() override;

  // The refractive index of a medium: Oil and Glycerol 1.518, Water 1.333, Air 1.0003,
  // Silicone 1.405; none for the others.
  static std::optional<double> refractive_index(Immersion medium) noexcept;

  // "LensNA"; none when absent, std::bad_variant_access when it holds no number.
  std::optional<double> lens_NA() const { return lens_NA_.read(); }
  // "CalibratedMagnification" when present (whatever it holds), else
  // "NominalMagnification"; none without either.
  std::optional<double> magnification() const;
  // The setters refuse NaN and the infinities (std::bad_variant_access), writing nothing.
  void set_lens_NA(double value) { lens_NA_.write(value); }
  void set_nominal_magnification(double value) { nominal_magnification_.write(value); }
  void set_calibrated_magnification(double value) { calibrated_magnification_.write(value); }

  // The medium: "Immersion", or, when that is "Other" and the linked extension has one,
  // the extension's "other_immersion". None without "Immersion"; std::bad_variant_access
  // for a text outside the table.
  std::optional<Immersion> immersion() const;
  // An OME medium goes to "Immersion" (the extension's "other_immersion" stays as it is);
  // Silicone writes "Other" there and goes to the extension, which is made when missing.
  void set_immersion(Immersion medium);

  // Links the extension.
  void resolve_references() override;

  // The attributes without accessors of their own: "Correction" (free text), then after
  // the magnifications "WorkingDistance" with its unit (free text) and "Iris".
  Document<std::string> correction;

  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  Document<std::string, JSON::Enum_Range<Immersion, Immersion::Oil, Immersion::Other>> immersion_;
  Document<JSON::Number> lens_NA_;
  Document<JSON::Number> nominal_magnification_;
  Document<JSON::Number> calibrated_magnification_;

 public:
  Document<JSON::Number> working_distance;
  Document<std::string> working_distance_unit;
  Document<JSON::Boolean> iris;

 private:
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

class Objective::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/objective/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Attribute of "extension": the further medium only.
  Document<std::string, JSON::Enum_Values<Immersion, Immersion::Silicone>> other_immersion;
};

}  // namespace OME

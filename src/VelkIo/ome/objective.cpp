/*
 * Binds one objective's attributes and its extension annotation, and spreads the immersion medium
 * over both: Other in the element is the sign to look in the extension. In a loaded document,
 * resolve_references() has to link the extension before a medium kept there can be read.
 */
#include "VelkIo/ome/objective.hpp"

#include "VelkIo/ome/root.hpp"

// One table serves both medium attributes; their declarations limit which entries each may hold,
// so Silicone belongs here too.
const JSON::String_Table<OME::Objective_Immersion>&
JSON::String_Cast<OME::Objective_Immersion, 0>::map() {
  using I = OME::Objective_Immersion;
  static const Table table{
      {I::Oil, "Oil"},     {I::Water, "Water"},       {I::WaterDipping, "WaterDipping"},
      {I::Air, "Air"},     {I::Multi, "Multi"},       {I::Glycerol, "Glycerol"},
      {I::Other, "Other"}, {I::Silicone, "Silicone"},
  };
  return table;
}

namespace OME {

// extension_ is built from annotation_references_, so that member must stay declared before it.
Objective::Objective(List_Document& list, Position where)
    : Manufacturer_Specification_with_ID<Objective>(list, where),
      correction(*this, "Correction"),
      immersion_(*this, "Immersion"),
      lens_NA_(*this, "LensNA"),
      nominal_magnification_(*this, "NominalMagnification"),
      calibrated_magnification_(*this, "CalibratedMagnification"),
      working_distance(*this, "WorkingDistance"),
      working_distance_unit(*this, "WorkingDistanceUnit"),
      iris(*this, "Iris"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Objective::~Objective() = default;

std::optional<double> Objective::refractive_index(Immersion medium) noexcept {
  switch (medium) {
    case Immersion::Oil:
    case Immersion::Glycerol: return 1.518;
    case Immersion::Water: return 1.333;
    case Immersion::Air: return 1.0003;
    case Immersion::Silicone: return 1.405;
    default: return std::nullopt;
  }
}

// Presence alone decides: a calibrated value that is no number raises and does not fall back to
// the nominal one. With 39.2 calibrated and 40 nominal the result is 39.2.
std::optional<double> Objective::magnification() const {
  if (calibrated_magnification_.has_value()) return calibrated_magnification_.read();
  return nominal_magnification_.read();
}

// "Oil" comes straight back; "Other" gives Silicone when the linked extension says so, and stays
// Other without an extension.
std::optional<Objective::Immersion> Objective::immersion() const {
  return read_routed(immersion_, Immersion::Other, extension_, &Extension::other_immersion);
}

void Objective::set_immersion(Immersion medium) {
  write_routed(medium, immersion_, Immersion::Other, extension_, &Extension::other_immersion);
}

void Objective::resolve_references() { extension_.resolve_references(); }

Objective::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      other_immersion(extension_, "other_immersion") {}

Objective::Extension::~Extension() = default;

}  // namespace OME

/*
 * Binds a laser's members to their keys; each of the two quantities takes a value key and a unit
 * key.
 */
#include "VelkIo/ome/light_source.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

// Members are constructed in declaration order, so this list follows the class through its
// alternating public and private sections.
Light_Source::Light_Source(List_Document& list, Position where)
    : Manufacturer_Specification_with_ID<Light_Source>(list, where),
      power(*this, "Power"),
      power_unit(*this, "PowerUnit"),
      type(*this, "Type"),
      laser_medium(*this, "LaserMedium"),
      wavelength_(*this, "Wavelength", "WavelengthUnit"),
      frequency_multiplication(*this, "FrequencyMultiplication"),
      tuneable(*this, "Tuneable"),
      pulse(*this, "Pulse"),
      pockel_cell(*this, "PockelCell"),
      repetition_rate_(*this, "RepetitionRate", "RepetitionRateUnit") {}

Light_Source::~Light_Source() = default;

}  // namespace OME

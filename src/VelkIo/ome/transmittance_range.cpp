/*
 * Builds the five attribute views under the element view itself, pairing each wavelength with the
 * attribute that holds its unit.
 */
#include "VelkIo/ome/transmittance_range.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

// The initializers follow declaration order, which is the order the views link in.
Transmittance_Range::Transmittance_Range(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      cut_in_(*this, "CutIn", "CutInUnit"),
      cut_out_(*this, "CutOut", "CutOutUnit"),
      cut_in_tolerance(*this, "CutInTolerance", "CutInToleranceUnit"),
      cut_out_tolerance(*this, "CutOutTolerance", "CutOutToleranceUnit"),
      transmittance(*this, "Transmittance") {}

Transmittance_Range::~Transmittance_Range() = default;

}  // namespace OME

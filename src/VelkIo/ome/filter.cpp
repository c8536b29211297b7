/*
 * Binds the filter view's members to their JSON keys and supplies the table that pairs each filter
 * type with its text.
 */
#include "VelkIo/ome/filter.hpp"

#include "VelkIo/ome/root.hpp"

const JSON::String_Table<OME::Filter_Type>& JSON::String_Cast<OME::Filter_Type, 0>::map() {
  using T = OME::Filter_Type;
  static const Table table{
      {T::Dichroic, "Dichroic"},   {T::LongPass, "LongPass"},
      {T::ShortPass, "ShortPass"}, {T::BandPass, "BandPass"},
      {T::MultiPass, "MultiPass"}, {T::NeutralDensity, "NeutralDensity"},
      {T::Tuneable, "Tuneable"},   {T::Other, "Other"},
  };
  return table;
}

namespace OME {

// The type and the wheel hang on the element itself, the transmittance range on its content.
Filter::Filter(List_Document& list, Position where)
    : Manufacturer_Specification_with_ID<Filter>(list, where),
      type_(*this, "Type"),
      filter_wheel(*this, "FilterWheel"),
      transmittance_range_(content, "TransmittanceRange") {}

Filter::~Filter() = default;

}  // namespace OME

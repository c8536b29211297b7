// OME::Filter: the view of one "Filter" element of an instrument, with its type, filter
// wheel and optional transmittance range, whose edges it offers directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/transmittance_range.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

enum class Filter_Type : std::uint8_t {
  Dichroic,
  LongPass,
  ShortPass,
  BandPass,
  MultiPass,
  NeutralDensity,
  Tuneable,
  Other,
};

}  // namespace OME

// The enumerators' names as texts.
template <>
struct JSON::String_Cast<OME::Filter_Type, 0> : JSON::Enum_Strings<OME::Filter_Type> {
  static const Table& map();
};

namespace OME {

class Filter : public Manufacturer_Specification_with_ID<Filter> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Filter;
  using Type = Filter_Type;

  Filter(List_Document& list, Position where);
  ~Filter() override;

  // The "Type"; none when absent, std::bad_variant_access for a text outside the table.
  std::optional<Type> type() const { return type_.read(); }
  // Writes the type's text; one outside the table raises std::out_of_range and writes
  // nothing.
  void set_type(Type type) { type_.write(type); }

  // The edges of the transmittance range (see OME::Transmittance_Range); the setters
  // create the range when the filter has none.
  std::optional<double> cut_in_in_meters() const { return transmittance_range_.cut_in_in_meters(); }
  std::optional<double> cut_out_in_meters() const {
    return transmittance_range_.cut_out_in_meters();
  }
  void set_cut_in(Quantity<Length> wavelength) { transmittance_range_.set_cut_in(wavelength); }
  void set_cut_out(Quantity<Length> wavelength) { transmittance_range_.set_cut_out(wavelength); }

  One_of<Transmittance_Range>& transmittance_range() noexcept { return transmittance_range_; }
  const One_of<Transmittance_Range>& transmittance_range() const noexcept {
    return transmittance_range_;
  }

 private:
  Document<std::string, JSON::Enum<Type>> type_;

 public:
  // "FilterWheel" (free text).
  Document<std::string> filter_wheel;

 private:
  One_of<Transmittance_Range> transmittance_range_;
};

}  // namespace OME

// OME::Transmittance_Range: the view of one "TransmittanceRange" element, the child of a
// filter and of the filter settings of a light path: the cut-in and cut-out wavelengths
// and their tolerances, each with its own length unit ("nm" while absent), and the
// transmittance.
#pragma once

#include <optional>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Transmittance_Range : public Element<Object_of_Documents> {
 public:
  using Wavelength = Quantity_Attributes<Length, JSON::Number, Length::nanometer>;

  Transmittance_Range(List_Document& list, Position where);
  ~Transmittance_Range() override;

  // The edges in metres; none without value, or for a unit outside the table or without
  // factor. Read through an unbound view, none; nothing is created.
  std::optional<double> cut_in_in_meters() const { return cut_in_.read(); }
  std::optional<double> cut_out_in_meters() const { return cut_out_.read(); }
  // The first write creates the element (and its list) when missing.
  void set_cut_in(Quantity<Length> wavelength) { cut_in_.write(wavelength); }
  void set_cut_out(Quantity<Length> wavelength) { cut_out_.write(wavelength); }

 private:
  Wavelength cut_in_;
  Wavelength cut_out_;

 public:
  // Without accessors of their own: "CutInTolerance", "CutOutTolerance" (with their
  // units) and "Transmittance".
  Wavelength cut_in_tolerance;
  Wavelength cut_out_tolerance;
  Document<JSON::Number> transmittance;
};

}  // namespace OME

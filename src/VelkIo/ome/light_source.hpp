// OME::Light_Source: the view of one light source of an instrument. The model views one
// kind, the laser (the instrument's "Laser" elements, IDs "LightSource:<n>"); the other
// kinds stay in the tree as read.
#pragma once

#include <optional>
#include <string>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Light_Source : public Manufacturer_Specification_with_ID<Light_Source> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Light_Source;

  Light_Source(List_Document& list, Position where);
  ~Light_Source() override;

  // The wavelength in metres ("nm" when its unit is absent) and the repetition rate in
  // hertz ("Hz" when its unit is absent); none without value.
  std::optional<double> wavelength_in_meters() const { return wavelength_.read(); }
  std::optional<double> repetition_rate_in_hertz() const { return repetition_rate_.read(); }
  void set_wavelength(Quantity<Length> wavelength) { wavelength_.write(wavelength); }
  void set_repetition_rate(Quantity<Frequency> rate) { repetition_rate_.write(rate); }

  // The attributes without converting accessors, in element order: "Power" and its unit
  // (free text), "Type", "LaserMedium", "FrequencyMultiplication", "Tuneable", "Pulse",
  // "PockelCell".
  Document<JSON::Number> power;
  Document<std::string> power_unit;
  Document<std::string> type;
  Document<std::string> laser_medium;

 private:
  Quantity_Attributes<Length, JSON::Number, Length::nanometer> wavelength_;

 public:
  Document<long long> frequency_multiplication;
  Document<JSON::Boolean> tuneable;
  Document<std::string> pulse;
  Document<JSON::Boolean> pockel_cell;

 private:
  Quantity_Attributes<Frequency, JSON::Number, Frequency::hertz> repetition_rate_;
};

}  // namespace OME

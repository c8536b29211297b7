// Angles of the OME model: the unit enumeration OME::Angle with its texts "rad", "deg" and
// "gon". Unlike the units of units.hpp, its enumerator values are no factor codes: the
// factors to radians are 1, pi/180 and pi/200 (Unit_Factor<Angle>), so that
// Quantity<Angle>::value_in_coherent_SI() gives radians and get_factor_to() converts.
#pragma once

#include <cstdint>
#include <numbers>
#include <optional>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

enum class Angle : std::int64_t { rad = 1, deg = -57, gon = -64 };

template <>
struct Unit_Factor<Angle> {
  static std::optional<double> of(Angle unit) noexcept {
    switch (unit) {
      case Angle::rad: return 1.0;
      case Angle::deg: return std::numbers::pi / 180;
      case Angle::gon: return std::numbers::pi / 200;
    }
    return std::nullopt;
  }
};

}  // namespace OME

template <>
struct JSON::String_Cast<OME::Angle, 0> : JSON::Enum_Strings<OME::Angle> {
  static const Table& map();
};

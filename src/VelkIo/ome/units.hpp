// Units and quantities of the OME model.
//
// OME-XML stores a physical quantity as two attributes, the number and beside it the unit
// symbol ("Wavelength" 488 and "WavelengthUnit" "nm"). The unit enumerations hold those
// symbols; each enumerator's value is its factor code:
//
//   c == 1    the coherent unit itself (metre, second, hertz)
//   c >= 2    a unit worth c coherent units ("km" 1000, "h" 3600)
//   c <= -2   a unit worth 1/-c coherent units ("nm" -1000000000)
//   c == 0, c == -1   a unit without a factor ("pixel", "reference frame")
//
// Factors are computed in double precision from the codes (1e-9 as -1.0 / -1e9), so
// results that are exact powers of ten on paper carry the rounding of those divisions.
// Every unit enumeration has its two-way text table (JSON::String_Cast), built once.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "VelkIo/json/value.hpp"

namespace OME {

enum class Length : std::int64_t {
  meter = 1,
  exameter = 1'000'000'000'000'000'000,
  petameter = 1'000'000'000'000'000,
  terameter = 1'000'000'000'000,
  gigameter = 1'000'000'000,
  megameter = 1'000'000,
  kilometer = 1'000,
  hectometer = 100,
  decameter = 10,
  decimeter = -10,
  centimeter = -100,
  millimeter = -1'000,
  micrometer = -1'000'000,
  nanometer = -1'000'000'000,
  picometer = -1'000'000'000'000,
  femtometer = -1'000'000'000'000'000,
  attometer = -1'000'000'000'000'000'000,
  pixel = 0,
  reference_frame = -1,
};

enum class Time : std::int64_t {
  second = 1,
  exasecond = 1'000'000'000'000'000'000,
  petasecond = 1'000'000'000'000'000,
  terasecond = 1'000'000'000'000,
  gigasecond = 1'000'000'000,
  megasecond = 1'000'000,
  kilosecond = 1'000,
  hectosecond = 100,
  decasecond = 10,
  decisecond = -10,
  centisecond = -100,
  millisecond = -1'000,
  microsecond = -1'000'000,
  nanosecond = -1'000'000'000,
  picosecond = -1'000'000'000'000,
  femtosecond = -1'000'000'000'000'000,
  attosecond = -1'000'000'000'000'000'000,
  minute = 60,
  hour = 3'600,
  day = 86'400,
};

enum class Frequency : std::int64_t {
  hertz = 1,
  exahertz = 1'000'000'000'000'000'000,
  petahertz = 1'000'000'000'000'000,
  terahertz = 1'000'000'000'000,
  gigahertz = 1'000'000'000,
  megahertz = 1'000'000,
  kilohertz = 1'000,
  hectohertz = 100,
  decahertz = 10,
  decihertz = -10,
  centihertz = -100,
  millihertz = -1'000,
  microhertz = -1'000'000,
  nanohertz = -1'000'000'000,
  picohertz = -1'000'000'000'000,
  femtohertz = -1'000'000'000'000'000,
  attohertz = -1'000'000'000'000'000'000,
};

// The factor of a unit to the coherent unit of its enumeration, none for a unit without
// one. The rule of the factor codes above; a unit enumeration whose enumerator values are
// not factor codes specialises this.
template <class U>
struct Unit_Factor {
  static std::optional<double> of(U unit) noexcept {
    const auto code = static_cast<std::int64_t>(unit);
    if (code >= 1) return static_cast<double>(code);
    if (code <= -2) return -1.0 / static_cast<double>(code);
    return std::nullopt;
  }
};

// The coherent unit of every unit enumeration is its enumerator 1.
template <class U>
inline constexpr U coherent_unit = static_cast<U>(1);

// The factor by which a number in `from` is multiplied to express it in `to`; none when
// either unit has no factor.
template <class U>
std::optional<double> get_factor_to(U to, U from) noexcept {
  const auto f = Unit_Factor<U>::of(from);
  const auto t = Unit_Factor<U>::of(to);
  if (!f || !t) return std::nullopt;
  return *f / *t;
}

// A value in a unit; the value may be NaN or infinite.
template <class U>
struct Quantity {
  double value;
  U unit;

  // The value in the coherent unit: 0 stays 0 and a value in the coherent unit stays as it
  // is, whatever the factor; otherwise none for a unit without factor.
  std::optional<double> value_in_coherent_SI() const noexcept {
    if (value == 0) return 0.0;
    if (unit == coherent_unit<U>) return value;
    auto factor = get_factor_to(coherent_unit<U>, unit);
    if (!factor) return std::nullopt;
    return value * *factor;
  }
};

}  // namespace OME

// The unit symbols of OME-XML: "m", "Em" ... "am", "pixel", "reference frame"; "s", "Es" ...
// "as", "min", "h", "d"; "Hz", "EHz" ... "aHz". The micro prefix is U+00B5 MICRO SIGN.
template <>
struct JSON::String_Cast<OME::Length, 0> : JSON::Enum_Strings<OME::Length> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Time, 0> : JSON::Enum_Strings<OME::Time> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Frequency, 0> : JSON::Enum_Strings<OME::Frequency> {
  static const Table& map();
};

// OME::Plane: the view of one "Plane" element of an image's "Pixels": the indices of one
// two-dimensional plane, its time since the acquisition start, its exposure time and the
// stage position at which it was taken.
//
// Getters give times in seconds and positions in metres whatever unit is stored; setters
// store seconds ("s") and metres ("m"). An absent position unit reads as "reference frame",
// which has no factor: such a position reads as NaN (0 stays 0).
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/geometry.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Plane : public Element<Object_of_Documents> {
 public:
  using Duration = std::chrono::duration<double>;

  // Binds the plane at `where` of `list` (unbound for an empty position); writes nothing
  // but the conversion of attribute text into numbers.
  Plane(List_Document& list, Position where);
  // The same, then writes "TheZ", "TheT" and "TheC" (note the order Z, T, C) as unsigned
  // integers; an index of 2^63 or more raises std::bad_variant_access.
  Plane(List_Document& list, Position where, unsigned long the_z, unsigned long the_t,
        unsigned long the_c);
  ~Plane() override;

  // The indices as stored; none when absent.
  std::optional<long long> the_z() const { return the_z_.read(); }
  std::optional<long long> the_t() const { return the_t_.read(); }
  std::optional<long long> the_c() const { return the_c_.read(); }

  // In seconds; none when absent, not a number, or in a unit without factor.
  std::optional<Duration> exposure_time() const;
  std::optional<Duration> delta_t() const;
  // In metres; NaN when absent, not a number, or in a unit without factor.
  double position_x_in_meters() const;
  double position_y_in_meters() const;
  double position_z_in_meters() const;
  QB::XYZ<double> position_in_meters() const;

  // Store seconds, or remove value and unit; a non-finite time raises
  // std::bad_variant_access before anything is written.
  void set_exposure_time(std::optional<Duration> time);
  void set_delta_t(std::optional<Duration> time);
  // Hints for walks over many planes, whose views and JSON lie scattered over the heap:
  // ask the processor to fetch the exposure time's members, and, once they are in the
  // cache, the stored values they point to. Neither reads or changes anything.
  void prefetch_exposure_time_members() const noexcept;
  void prefetch_exposure_time_values() const noexcept;
  // Store metres; a NaN or infinite position removes value and unit.
  void set_position_x_in_meters(double x);
  void set_position_y_in_meters(double y);
  void set_position_z_in_meters(double z);
  void set_position_in_meters(const QB::XYZ<double>& position);

 private:
  using Time_Attributes = Quantity_Attributes<Time, JSON::Number, Time::second>;
  using Position_Attributes = Quantity_Attributes<Length, JSON::Number, Length::reference_frame>;

  Document<long long> the_z_;
  Document<long long> the_t_;
  Document<long long> the_c_;
  Time_Attributes delta_t_;
  Time_Attributes exposure_time_;
  Position_Attributes position_x_;
  Position_Attributes position_y_;
  Position_Attributes position_z_;
};

namespace detail {

// A quantity in its coherent unit as a double: NaN when there is none.
template <class Q>
double coherent_or_nan(const Q& quantity) {
  return quantity.read().value_or(std::numeric_limits<double>::quiet_NaN());
}

// Writes `value` in the coherent unit, or removes value and unit when it is NaN or
// infinite.
template <class Q>
void write_coherent_or_remove(Q& quantity, double value) {
  using U = typename std::remove_cvref_t<decltype(quantity.read_quantity()->unit)>;
  if (!std::isfinite(value)) {
    quantity.number.reset();
    quantity.unit.reset();
    return;
  }
  quantity.write(Quantity<U>{value, coherent_unit<U>});
}

}  // namespace detail

}  // namespace OME

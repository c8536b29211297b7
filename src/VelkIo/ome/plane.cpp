/*
 * Gives typed access to one image plane's indices, times and stage position, each quantity being
 * stored as a number and a unit attribute. Times pass through the two helpers below and positions
 * through the templates in the header, which convert to seconds or metres on reading and write
 * those units back. The two differ on non-finite input: a time raises, a position is removed.
 */
#include "VelkIo/ome/plane.hpp"

#include <limits>

#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

// A missing unit reads as seconds, so a stored 0.1 without unit gives 0.1 s.
std::optional<Plane::Duration> _s_seconds(const Quantity_Attributes<Time, JSON::Number, Time::second>& q) {
  auto seconds = q.read();
  if (!seconds) return std::nullopt;
  return Plane::Duration(*seconds);
}

// Writes a time in seconds, or removes value and unit. The number attribute refuses NaN
// and the infinities before anything is written.
void _s_write_seconds(Quantity_Attributes<Time, JSON::Number, Time::second>& q,
                      std::optional<Plane::Duration> time) {
  if (!time) {
    q.number.reset();
    q.unit.reset();
    return;
  }
  // A Duration already counts seconds, so no conversion is needed: 250 ms arrives as 0.25 and is
  // stored as 0.25 with "s".
  q.write(Quantity<Time>{time->count(), Time::second});
}

}  // namespace

Plane::Plane(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      the_z_(*this, "TheZ"),
      the_t_(*this, "TheT"),
      the_c_(*this, "TheC"),
      delta_t_(*this, "DeltaT", "DeltaTUnit"),
      exposure_time_(*this, "ExposureTime", "ExposureTimeUnit"),
      position_x_(*this, "PositionX", "PositionXUnit"),
      position_y_(*this, "PositionY", "PositionYUnit"),
      position_z_(*this, "PositionZ", "PositionZUnit") {}

// Delegating first binds every member, so the indices are written to attributes already attached
// to the element. They are written one by one: if the_t is refused, "TheZ" is already stored.
Plane::Plane(List_Document& list, Position where, unsigned long the_z, unsigned long the_t,
             unsigned long the_c)
    : Plane(list, where) {
  the_z_.set(JSON::Value(the_z), false);
  the_t_.set(JSON::Value(the_t), false);
  the_c_.set(JSON::Value(the_c), false);
}

Plane::~Plane() = default;

std::optional<Plane::Duration> Plane::exposure_time() const { return _s_seconds(exposure_time_); }
std::optional<Plane::Duration> Plane::delta_t() const { return _s_seconds(delta_t_); }

double Plane::position_x_in_meters() const { return detail::coherent_or_nan(position_x_); }
double Plane::position_y_in_meters() const { return detail::coherent_or_nan(position_y_); }
double Plane::position_z_in_meters() const { return detail::coherent_or_nan(position_z_); }

// Each coordinate is read on its own, so one may be NaN while the others are valid.
QB::XYZ<double> Plane::position_in_meters() const {
  return {position_x_in_meters(), position_y_in_meters(), position_z_in_meters()};
}

void Plane::set_exposure_time(std::optional<Duration> time) {
  _s_write_seconds(exposure_time_, time);
}

// Takes only the members' addresses and follows no pointer, so it does not wait for them to arrive
// in the cache.
void Plane::prefetch_exposure_time_members() const noexcept {
  __builtin_prefetch(&exposure_time_.number);
  __builtin_prefetch(&exposure_time_.unit);
}

// value() has to load the members to find the stored values, so calling this before they are
// cached waits for that load. An absent attribute gives null and is skipped.
void Plane::prefetch_exposure_time_values() const noexcept {
  if (const JSON::Value* number = exposure_time_.number.value()) __builtin_prefetch(number);
  if (const JSON::Value* unit = exposure_time_.unit.value()) __builtin_prefetch(unit);
}

void Plane::set_delta_t(std::optional<Duration> time) { _s_write_seconds(delta_t_, time); }

void Plane::set_position_x_in_meters(double x) { detail::write_coherent_or_remove(position_x_, x); }
void Plane::set_position_y_in_meters(double y) { detail::write_coherent_or_remove(position_y_, y); }
void Plane::set_position_z_in_meters(double z) { detail::write_coherent_or_remove(position_z_, z); }

// Coordinates are stored or removed separately: {0.001, NaN, 0.002} writes X and Z in metres and
// removes Y with its unit.
void Plane::set_position_in_meters(const QB::XYZ<double>& position) {
  set_position_x_in_meters(position.x);
  set_position_y_in_meters(position.y);
  set_position_z_in_meters(position.z);
}

}  // namespace OME

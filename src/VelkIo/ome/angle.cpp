/*
 * Supplies the fixed texts by which angle units are stored and read.
 */
#include "VelkIo/ome/angle.hpp"

const JSON::String_Table<OME::Angle>& JSON::String_Cast<OME::Angle, 0>::map() {
  using OME::Angle;
  static const Table table{{Angle::rad, "rad"}, {Angle::deg, "deg"}, {Angle::gon, "gon"}};
  return table;
}

// OME::Light_Source: the view of one "Laser" element of an instrument.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Light_Source : public Plain_Element<Light_Source> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Light_Source;
  using Plain_Element<Light_Source>::Plain_Element;
};

}  // namespace OME

// OME::Objective: the view of one "Objective" element of an instrument.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Objective : public Plain_Element<Objective> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Objective;
  using Plain_Element<Objective>::Plain_Element;
};

}  // namespace OME

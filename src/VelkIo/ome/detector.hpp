// OME::Detector: the view of one "Detector" element of an instrument.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Detector : public Plain_Element<Detector> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Detector;
  using Plain_Element<Detector>::Plain_Element;
};

}  // namespace OME

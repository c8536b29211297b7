// OME::ROI: the view of one "ROI" element.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class ROI : public Plain_Element<ROI> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::ROI;
  using Plain_Element<ROI>::Plain_Element;
};

}  // namespace OME

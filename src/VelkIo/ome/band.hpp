// OME::Band: the view of one "band" element of the first project's extension.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Band : public Plain_Element<Band> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Band;
  using Plain_Element<Band>::Plain_Element;
};

}  // namespace OME

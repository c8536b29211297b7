// OME::Dye: the view of one "dye" element of the first project's extension.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Dye : public Plain_Element<Dye> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Dye;
  using Plain_Element<Dye>::Plain_Element;
};

}  // namespace OME

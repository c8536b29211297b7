// OME::Folder: the view of one "Folder" element.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Folder : public Plain_Element<Folder> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Folder;
  using Plain_Element<Folder>::Plain_Element;
};

}  // namespace OME

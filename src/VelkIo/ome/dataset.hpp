// OME::Dataset: the view of one "Dataset" element.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Dataset : public Plain_Element<Dataset> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Dataset;
  using Plain_Element<Dataset>::Plain_Element;
};

}  // namespace OME

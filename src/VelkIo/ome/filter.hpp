// OME::Filter: the view of one "Filter" element of an instrument.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Filter : public Plain_Element<Filter> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Filter;
  using Plain_Element<Filter>::Plain_Element;
};

}  // namespace OME

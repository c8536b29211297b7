// OME::Image: the view of one "Image" element.
//
// For now the image is viewed as a whole (OME::Plain_Element); its upgrade steps find
// nothing to do.
#pragma once

#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Image : public Plain_Element<Image> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Image;
  using Plain_Element<Image>::Plain_Element;

  // The document upgrade steps: update_1() is true when it changed the document.
  bool update_1() { return false; }
  void update_2() {}
};

}  // namespace OME

// OME::Plain_Element<X>: an element of ID kind X that the model does not view member by
// member yet. Its "ID" is bound and registered; everything else stays in the tree as read
// and is written back unchanged; a copy takes the whole element map (the ID text included).
//
// The element classes of the organisation, instrument and image sides start out as this
// and replace it with their own members and copy rules.
#pragma once

#include "VelkIo/ome/element.hpp"

namespace OME {

template <class X>
class Plain_Element : public Element_with_ID<X> {
 public:
  using Element_with_ID<X>::Element_with_ID;

  Plain_Element& operator=(const Plain_Element& other) {
    this->assign_map(other);
    return *this;
  }
};

}  // namespace OME

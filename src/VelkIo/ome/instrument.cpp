#include "VelkIo/ome/instrument.hpp"

namespace OME {

Instrument::Instrument(List_Document& list, Position where)
    : Plain_Element<Instrument>(list, where),
      light_sources_(content, "Laser"),
      detectors_(content, "Detector"),
      objectives_(content, "Objective"),
      filters_(content, "Filter") {}

}  // namespace OME

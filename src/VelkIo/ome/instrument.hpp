// OME::Instrument: the view of one "Instrument" element with its light sources ("Laser"),
// detectors, objectives and filters.
//
// For now the instrument binds its "ID" and these four lists; everything else stays in the
// tree as read, and a copy takes the whole element map.
#pragma once

#include "VelkIo/ome/detector.hpp"
#include "VelkIo/ome/filter.hpp"
#include "VelkIo/ome/light_source.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/objective.hpp"
#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Instrument : public Plain_Element<Instrument> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Instrument;

  Instrument(List_Document& list, Position where);
  // The whole element map, lists included.
  Instrument& operator=(const Instrument& other) {
    Plain_Element<Instrument>::operator=(other);
    return *this;
  }

  Array_of<Light_Source>& light_sources() noexcept { return light_sources_; }
  const Array_of<Light_Source>& light_sources() const noexcept { return light_sources_; }
  Array_of<Detector>& detectors() noexcept { return detectors_; }
  const Array_of<Detector>& detectors() const noexcept { return detectors_; }
  Array_of<Objective>& objectives() noexcept { return objectives_; }
  const Array_of<Objective>& objectives() const noexcept { return objectives_; }
  Array_of<Filter>& filters() noexcept { return filters_; }
  const Array_of<Filter>& filters() const noexcept { return filters_; }

 private:
  Array_of<Light_Source> light_sources_;
  Array_of<Detector> detectors_;
  Array_of<Objective> objectives_;
  Array_of<Filter> filters_;
};

}  // namespace OME

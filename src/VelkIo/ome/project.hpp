// OME::Project: the view of one "Project" element. The first project of a document holds,
// in its extension annotation, the document's dyes and bands.
//
// For now the project is viewed as a whole (OME::Plain_Element): it has no linked
// extension, so dyes() and bands() are null, provide_dyes() and provide_bands() refuse,
// and its upgrade steps find nothing to do.
#pragma once

#include <stdexcept>

#include "VelkIo/ome/band.hpp"
#include "VelkIo/ome/dye.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/stand_in.hpp"

namespace OME {

class Project : public Plain_Element<Project> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Project;
  using Plain_Element<Project>::Plain_Element;

  // The dye and band lists of the project's extension; null when it has none.
  Array_of<Dye>* dyes() noexcept { return nullptr; }
  const Array_of<Dye>* dyes() const noexcept { return nullptr; }
  Array_of<Band>* bands() noexcept { return nullptr; }
  const Array_of<Band>* bands() const noexcept { return nullptr; }
  // The lists, with the extension made on demand: not before the project has its
  // extension (std::logic_error).
  Array_of<Dye>& provide_dyes() { throw std::logic_error("The project has no extension yet."); }
  Array_of<Band>& provide_bands() { throw std::logic_error("The project has no extension yet."); }

  // The document upgrade steps: true when the step changed the document (update_1) or
  // when the images must run their second step (update_2).
  bool update_1() { return false; }
  bool update_2() { return false; }
};

}  // namespace OME

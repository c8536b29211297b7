// OME::Light_Path: the view of a channel's "LightPath" element: its references to the
// instrument's excitation and emission filters and its light-path extension annotation
// (OME::Light_Path::Extension).
#pragma once

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/filter.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

class Light_Path : public Element<Object_of_Documents> {
 public:
  class Extension;

  Light_Path(List_Document& list, Position where);
  ~Light_Path() override;

  // Links the excitation filter references, then the emission ones, then the extension.
  void resolve_references() override;

  Array_of<Reference<const Filter>>& excitation_filter_references() noexcept {
    return excitation_filter_references_;
  }
  const Array_of<Reference<const Filter>>& excitation_filter_references() const noexcept {
    return excitation_filter_references_;
  }
  Array_of<Reference<const Filter>>& emission_filter_references() noexcept {
    return emission_filter_references_;
  }
  const Array_of<Reference<const Filter>>& emission_filter_references() const noexcept {
    return emission_filter_references_;
  }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  Array_of<Reference<const Filter>> excitation_filter_references_;
  Array_of<Reference<const Filter>> emission_filter_references_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

// The light-path extension annotation; its filter settings and aberrations are members of
// "extension".
class Light_Path::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/light_path/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;
};

}  // namespace OME

#include "VelkIo/ome/light_path.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

Light_Path::Light_Path(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      excitation_filter_references_(content, "ExcitationFilterRef"),
      emission_filter_references_(content, "EmissionFilterRef"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Light_Path::~Light_Path() = default;

void Light_Path::resolve_references() {
  excitation_filter_references_.resolve_references();
  emission_filter_references_.resolve_references();
  extension_.resolve_references();
}

Light_Path::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value) {}

Light_Path::Extension::~Extension() = default;

}  // namespace OME

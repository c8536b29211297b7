#include "VelkIo/ome/project.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "VelkIo/ome/legacy_annotations.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

using legacy_annotations::first_item;
using legacy_annotations::member;
using legacy_annotations::text;

// The list `member` of a linked extension when it is bound; null otherwise.
template <class List>
List* _s_extension_list(Project::Extension* extension, List Project::Extension::*member) {
  if (!extension) return nullptr;
  List& list = extension->*member;
  return list.has_value() ? &list : nullptr;
}

// One "dye" element of the older annotation as a dye of `project`'s extension: its name,
// its description and, from its display colour (a decimal ARGB word), its colour maps.
// An element without a name text is passed over.
void _s_convert_legacy_dye(const JSON::Value& item, Project& project) {
  const std::string* name = text(member(&item, "name"));
  if (!name) return;
  Dye& dye = *project.provide_dyes().emplace_back();
  dye.set_name(*name);
  const JSON::Value* description = first_item(member(member(&item, ""), "description"));
  if (const std::string* said = text(member(description, ""))) dye.set_description(*said);
  if (const std::string* display = text(member(&item, "display_color"))) {
    // As the files were written: leading blanks and a sign are taken, trailing characters
    // ignored, and only the low 32 bits are the colour.
    const auto colour = static_cast<unsigned int>(std::stoul(*display, nullptr, 10) & 0xFFFFFFFFul);
    dye.set_color_map(Dye::color_map(colour, false));
    dye.set_overlay_color_map(Dye::color_map(colour, true));
  }
}

}  // namespace

Project::Project(List_Document& list, Position where)
    : Element_with_ID<Project>(list, where),
      name_(*this, "Name"),
      description_(content, "Description"),
      dataset_references_(content, "DatasetRef"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Project::~Project() = default;

void Project::add(Dataset& dataset) { dataset_references_.emplace_back(dataset); }

void Project::remove(const Dataset& dataset) {
  if (const JSON::Value* id = dataset.id.value()) dataset_references_.remove(*id);
}

Array_of<Dye>* Project::dyes() {
  return _s_extension_list(extension_.referent(), &Extension::dyes);
}
const Array_of<Dye>* Project::dyes() const {
  return _s_extension_list(extension_.referent(), &Extension::dyes);
}
Array_of<Band>* Project::bands() {
  return _s_extension_list(extension_.referent(), &Extension::bands);
}
const Array_of<Band>* Project::bands() const {
  return _s_extension_list(extension_.referent(), &Extension::bands);
}

Project::Extension& Project::provide_extension() {
  if (!extension_.referent()) extension_.resolve_references();
  return extension_.get_referent();
}

Array_of<Dye>& Project::provide_dyes() { return provide_extension().dyes; }
Array_of<Band>& Project::provide_bands() { return provide_extension().bands; }

void Project::resolve_references() {
  dataset_references_.resolve_references();
  extension_.resolve_references();
}

bool Project::update_1() {
  if (annotation_references_.size() != 1) return false;
  const auto entry = annotation_references_.begin();
  auto& annotations = root().ome().annotations();
  const auto legacy = legacy_annotations::named_annotation(
      *entry, annotations, legacy_annotations::Value_Kind::any);
  if (legacy == annotations.end() || *legacy->name_space() != legacy_name_space_value)
    return false;

  // A copy: the conversion adds to the annotation list, and the annotation goes afterwards.
  JSON::Array items;
  const JSON::Value* value = first_item(member(member(legacy->value(), ""), "Value"));
  if (const JSON::Value* list = member(member(value, ""), "dye"))
    if (const auto* dyes = std::get_if<JSON::Array>(list)) items = *dyes;
  for (const JSON::Value& item : items) _s_convert_legacy_dye(item, *this);

  legacy_annotations::remove_converted(annotation_references_, entry, annotations, legacy);
  return true;
}

bool Project::update_2() {
  Array_of<Dye>* dye_list = dyes();
  if (!dye_list || bands()) return false;
  Array_of<Band>& band_list = provide_bands();
  // In one pass, whose index finds each dye at once.
  Resolution::run(root(), [&] {
    for (const Dye& dye : *dye_list) {
      Band& band = *band_list.emplace_back();
      band.set_type(Band::Type::Plain);
      band.add_dye(*dye.id.value());
    }
  });
  return true;
}

Project::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      dyes(extension_.content, "dye"),
      bands(extension_.content, "band") {}

Project::Extension::~Extension() = default;

void Project::Extension::resolve_references() { bands.resolve_references(); }

}  // namespace OME

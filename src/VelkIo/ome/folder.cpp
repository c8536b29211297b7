/*
 * Gives a folder its reference lists and routes its extra values through one extension annotation.
 * Getters go through extension_.read and only look, while writing a value goes through
 * extension_->, which creates the extension when there is none. resolve_references must have
 * linked the references before a getter can find an extension that came with the document.
 */
#include "VelkIo/ome/folder.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

// extension_ is built on annotation_references_, so that list has to be declared, and thereby
// constructed, before it.
Folder::Folder(List_Document& list, Position where)
    : Element_with_ID<Folder>(list, where),
      name_(*this, "Name"),
      description_(content, "Description"),
      folder_references_(content, "FolderRef"),
      image_references_(content, "ImageRef"),
      roi_references_(content, "ROIRef"),
      annotation_references_(content, "AnnotationRef"),
      extension_(annotation_references_) {}

Folder::~Folder() = default;

void Folder::add(Folder& folder) { folder_references_.emplace_back(folder); }
void Folder::add(Image& image) { image_references_.emplace_back(image); }
void Folder::add(ROI& roi) { roi_references_.emplace_back(roi); }

// An element without ID (one that was reset) is listed nowhere.
void Folder::remove(const Folder& folder) {
  // Only the ID is handed on, so the argument need not be the very object an entry is linked to.
  if (const JSON::Value* id = folder.id.value()) folder_references_.remove(*id);
}
void Folder::remove(const Image& image) {
  if (const JSON::Value* id = image.id.value()) image_references_.remove(*id);
}
void Folder::remove(const ROI& roi) {
  if (const JSON::Value* id = roi.id.value()) roi_references_.remove(*id);
}

std::optional<JSON::Time_Point> Folder::creation_date() const {
  return extension_.read([](const Extension& x) { return x.creation_date.read_time(); });
}

bool Folder::has_bookmark() const { return extension_.read(&Extension::has_bookmark); }

std::optional<bool> Folder::is_overview() const {
  return extension_.read(&Extension::is_overview);
}

const std::string* Folder::processing_grid() const {
  return extension_.read([](const Extension& x) { return x.processing.grid.read(); });
}

// Clearing asks referent() instead of using ->, so a folder without an extension does not gain one
// just to have its date removed.
void Folder::set_creation_date(std::optional<JSON::Time_Point> instant) {
  if (instant)
    extension_->creation_date.write_time(*instant);
  else if (Extension* extension = extension_.referent())
    extension->creation_date.reset();
}

void Folder::set_has_bookmark(bool value) { extension_->has_bookmark.write(value); }

void Folder::set_is_overview(bool value) { extension_->is_overview.write(value); }

void Folder::set_processing_grid(std::string_view grid) {
  extension_->processing.grid.write(grid);
}

void Folder::reset_processing_grid() { extension_->processing.grid.reset(); }

void Folder::resolve_references() {
  folder_references_.resolve_references();
  image_references_.resolve_references();
  roi_references_.resolve_references();
  extension_.resolve_references();
}

// extension_ here is the member inherited from Extension_Annotation, not the folder's reference of
// the same name.
Folder::Extension::Extension(List_Document& list, Position where)
    : Extension_Annotation(list, where, name_space_value),
      creation_date(content, "creation_date"),
      has_bookmark(extension_, "has_bookmark"),
      is_overview(extension_, "is_overview"),
      processing(extension_.content, "Processing") {}

Folder::Extension::~Extension() = default;

}  // namespace OME

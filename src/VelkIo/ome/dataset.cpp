/*
 * Binds a "Dataset" element's texts and image list to the document; changes to membership go
 * through the reference list.
 */
#include "VelkIo/ome/dataset.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

Dataset::Dataset(List_Document& list, Position where)
    : Element_with_ID<Dataset>(list, where),
      name_(*this, "Name"),
      description_(content, "Description"),
      image_references_(content, "ImageRef") {}

Dataset::~Dataset() = default;

void Dataset::add(Image& image) { image_references_.emplace_back(image); }

void Dataset::remove(const Image& image) {
  // An image without an ID value matches no entry, so the list stays unchanged.
  if (const JSON::Value* id = image.id.value()) image_references_.remove(*id);
}

void Dataset::resolve_references() { image_references_.resolve_references(); }

}  // namespace OME

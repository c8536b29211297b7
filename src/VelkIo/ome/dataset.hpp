// OME::Dataset: the view of one "Dataset" element, a named group of images that it lists
// by reference ("ImageRef").
#pragma once

#include <string>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

class Dataset : public Element_with_ID<Dataset> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Dataset;

  Dataset(List_Document& list, Position where);
  ~Dataset() override;

  // The "Name" text and the "Description" text; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }

  // Appends an "ImageRef" entry naming and linked to `image` (also when it is listed).
  void add(Image& image);
  // Removes the first "ImageRef" entry naming `image`; the list key stays.
  void remove(const Image& image);

  // Links the image references, which go on into the images' own references.
  void resolve_references() override;

  Array_of<Reference<Image>>& image_references() noexcept { return image_references_; }
  const Array_of<Reference<Image>>& image_references() const noexcept {
    return image_references_;
  }

 private:
  Document<std::string> name_;
  Text_Child description_;
  Array_of<Reference<Image>> image_references_;
};

}  // namespace OME

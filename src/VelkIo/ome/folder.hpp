// OME::Folder: the view of one "Folder" element, a named node that lists sub-folders,
// images and regions of interest by reference, with its extension annotation
// (OME::Folder::Extension): a creation date, a bookmark flag, an overview flag and a
// processing grid text.
//
// A folder may list itself or an ancestor; resolution ends all the same (resolution.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

class Folder : public Element_with_ID<Folder> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Folder;
  class Extension;
  class Processing;

  Folder(List_Document& list, Position where);
  ~Folder() override;

  // The "Name" text and the "Description" text; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }

  // Appends an entry naming and linked to the argument ("FolderRef", "ImageRef",
  // "ROIRef"); an element may be listed twice, a folder may list itself.
  void add(Folder& folder);
  void add(Image& image);
  void add(ROI& roi);
  // Removes the first entry naming the argument; the list key stays.
  void remove(const Folder& folder);
  void remove(const Image& image);
  void remove(const ROI& roi);

  // The extension's values; without a linked extension: none, false, none, null. They
  // create nothing.
  std::optional<JSON::Time_Point> creation_date() const;
  bool has_bookmark() const;
  std::optional<bool> is_overview() const;
  const std::string* processing_grid() const;

  // The setters create the extension when the folder has none, except that clearing the
  // creation date of a folder without extension does nothing.
  void set_creation_date(std::optional<JSON::Time_Point> instant);
  void set_has_bookmark(bool value);
  void set_is_overview(bool value);
  void set_processing_grid(std::string_view grid);
  // Removes the grid text, its element and its list; the "Processing" element stays.
  void reset_processing_grid();

  // Links the folder, image and ROI references (in this order), then the extension.
  void resolve_references() override;

  Array_of<Reference<Folder>>& folder_references() noexcept { return folder_references_; }
  const Array_of<Reference<Folder>>& folder_references() const noexcept {
    return folder_references_;
  }
  Array_of<Reference<Image>>& image_references() noexcept { return image_references_; }
  const Array_of<Reference<Image>>& image_references() const noexcept {
    return image_references_;
  }
  Array_of<Reference<ROI>>& roi_references() noexcept { return roi_references_; }
  const Array_of<Reference<ROI>>& roi_references() const noexcept { return roi_references_; }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  Document<std::string> name_;
  Text_Child description_;
  Array_of<Reference<Folder>> folder_references_;
  Array_of<Reference<Image>> image_references_;
  Array_of<Reference<ROI>> roi_references_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

// The "Processing" child of the folder extension: the processing grid text ("Grid").
class Folder::Processing : public Element<Object_of_Documents> {
 public:
  Processing(List_Document& list, Position where)
      : Element<Object_of_Documents>(list, where), grid(content, "Grid") {}

  Text_Child grid;
};

class Folder::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/folder/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Beside "Value" in the annotation: the creation time as local time text.
  Text_Child creation_date;
  // Attributes and children of "extension".
  Document<JSON::Boolean, JSON::Default<false>> has_bookmark;
  Document<JSON::Boolean> is_overview;
  One_of<Processing> processing;
};

}  // namespace OME

// OME::Project: the view of one "Project" element, a named group of datasets that it lists
// by reference ("DatasetRef"), with its extension annotation (OME::Project::Extension),
// which holds the document's dyes and bands. Only the first project of a document is
// searched for them.
//
// Older documents kept their dyes in another annotation of the first project; the upgrade
// steps that a document runs when it is loaded turn it into dyes (update_1) and make one
// band per dye for a project that has dyes but no bands (update_2).
#pragma once

#include <string>

#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/band.hpp"
#include "VelkIo/ome/dataset.hpp"
#include "VelkIo/ome/dye.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/reference.hpp"

namespace OME {

class Project : public Element_with_ID<Project> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Project;
  class Extension;

  // The namespace of the older annotation that update_1() converts.
  static constexpr auto legacy_name_space_text = extension_name_space("/ome/project/sample");
  static constexpr const char* legacy_name_space_value = legacy_name_space_text.c_str();

  Project(List_Document& list, Position where);
  ~Project() override;

  // The "Name" text and the "Description" text; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }

  // Appends a "DatasetRef" entry naming and linked to `dataset` (also when it is listed).
  void add(Dataset& dataset);
  // Removes the first "DatasetRef" entry naming `dataset`; the list key stays. Nothing
  // happens for a dataset that is not listed.
  void remove(const Dataset& dataset);

  // The dye and band lists of the linked extension; null while the extension is not
  // linked or has no such list. They create nothing.
  Array_of<Dye>* dyes();
  const Array_of<Dye>* dyes() const;
  Array_of<Band>* bands();
  const Array_of<Band>* bands() const;
  // The lists, with the extension linked or made first (the list itself appears with its
  // first element).
  Array_of<Dye>& provide_dyes();
  Array_of<Band>& provide_bands();

  // Links the dataset references (which go on into the datasets' images), then the
  // extension (which goes on into its bands).
  void resolve_references() override;

  // The first upgrade step: when the project's one "AnnotationRef" names an annotation of
  // the older dye namespace, its dyes become dyes of the extension (name, description, and
  // colour maps made from the display colour) and the annotation and its entry go. True
  // when it changed the document. A display colour that is no decimal number raises
  // std::invalid_argument or std::out_of_range ("stoul").
  bool update_1();
  // The second upgrade step: when the extension has a dye list and no band list, one
  // "Plain" band per dye, naming it. True when it did, so that the images point their
  // channels at the bands of their dyes.
  bool update_2();

  Array_of<Reference<Dataset>>& dataset_references() noexcept { return dataset_references_; }
  const Array_of<Reference<Dataset>>& dataset_references() const noexcept {
    return dataset_references_;
  }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 private:
  // The extension: the one the project names, or a new one.
  Extension& provide_extension();

  Document<std::string> name_;
  Text_Child description_;
  Array_of<Reference<Dataset>> dataset_references_;
  Abstract_References annotation_references_;
  Reference<Extension> extension_;
};

class Project::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/project/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // Links the dye references of the bands.
  void resolve_references() override;

  // Children of "extension".
  Array_of<Dye> dyes;
  Array_of<Band> bands;
};

}  // namespace OME

// OME::OME: the view of the one "OME" element of a metadata document, with its namespace
// attributes, UUID and creator and the top-level lists of projects, datasets, folders,
// instruments, images, structured annotations and ROIs.
//
// Inside namespace OME the name OME means this class; the namespace's other names are
// written unqualified there (or as ::OME::Name).
#pragma once

#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/dataset.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/folder.hpp"
#include "VelkIo/ome/image.hpp"
#include "VelkIo/ome/instrument.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/project.hpp"
#include "VelkIo/ome/roi.hpp"
#include "VelkIo/ome/structured_annotations.hpp"

// A document UUID travels as "urn:uuid:" followed by its 36-character lower-case text.
// Reading skips the first nine characters without comparing them and accepts the UUID
// forms of Boost.uuid's string generator (32 hexadecimal digits of either case, with or
// without the four dashes, optionally in braces) and nothing after them.
template <>
struct JSON::Value_Cast<boost::uuids::uuid, 0> {
  static std::string from(const boost::uuids::uuid& uuid);
  static std::optional<boost::uuids::uuid> to_if(const JSON::Value& value) noexcept;
};

namespace OME {

// The attribute values of a new document: the OME 2016-06 schema namespace, the XML
// Schema instance namespace and the schema location.
inline constexpr char schema_name_space[] = "http://www.openmicroscopy.org/Schemas/OME/2016-06";
inline constexpr char schema_instance_name_space[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char schema_location[] =
    "http://www.openmicroscopy.org/Schemas/OME/2016-06 "
    "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd";

class OME : public Element<Object_of_Documents> {
 public:
  // Binds the element and all its lists. An element without "xmlns" gets the three
  // namespace attributes written; a loaded document keeps the ones it declares.
  OME(List_Document& list, Position where);
  ~OME() override;

  // Deep copy: the namespace attributes, UUID and creator, then the ROIs, instruments,
  // images, folders, datasets and projects element by element, with the source's IDs.
  // Annotations arrive only as the extensions of copied elements; the structured
  // annotations are removed when the other document has none.
  OME& operator=(const OME& other);

  // Lookups: null when there is nothing; they create nothing.
  Project* first_project();
  const Project* first_project() const;
  Array_of<Dye>* dyes();
  const Array_of<Dye>* dyes() const;
  Array_of<Band>* bands();
  const Array_of<Band>* bands() const;
  Folder* first_folder();
  const Folder* first_folder() const;
  Instrument* first_instrument();
  const Instrument* first_instrument() const;
  // The lists of the first instrument (bound or not); null without instrument.
  Array_of<Light_Source>* light_sources();
  const Array_of<Light_Source>* light_sources() const;
  Array_of<Detector>* detectors();
  const Array_of<Detector>* detectors() const;
  Array_of<Objective>* objectives();
  const Array_of<Objective>* objectives() const;
  Array_of<Filter>* filters();
  const Array_of<Filter>* filters() const;

  // Creation on demand: the first project, folder or instrument, appended when there is
  // none, and the lists of the first instrument.
  Project& provide_first_project();
  // The dye and band lists of the first project's extension, with project, extension
  // and list made on demand.
  Array_of<Dye>& provide_dyes();
  Array_of<Band>& provide_bands();
  Folder& provide_first_folder();
  Instrument& provide_first_instrument();
  Array_of<Light_Source>& provide_light_sources();
  Array_of<Detector>& provide_detectors();
  Array_of<Objective>& provide_objectives();
  Array_of<Filter>& provide_filters();

  // The "XMLAnnotation" list of the structured annotations; writing through it creates
  // "StructuredAnnotations" on demand.
  Array_of<Annotation>& annotations();
  const Array_of<Annotation>& annotations() const;

  // The "Creator" text; null when absent or not text.
  const std::string* creator() const;
  // The document UUID; empty without "UUID". A "UUID" value that is no UUID text raises
  // std::bad_variant_access.
  std::optional<boost::uuids::uuid> UUID() const;
  // Writes a new random (version 4) UUID.
  void reset_UUID();

  // Empties the document: removes "UUID" and "Creator", every project, dataset, folder,
  // image, instrument and ROI (the list keys stay, empty) and the structured annotations.
  // The namespace attributes stay.
  void clear();

  // Resolves the references of every project, dataset, folder, image, instrument and ROI
  // (each element once per resolution pass, see resolution.hpp).
  void resolve_references() override;

  Array_of<Project>& projects() noexcept { return projects_; }
  const Array_of<Project>& projects() const noexcept { return projects_; }
  Array_of<Dataset>& datasets() noexcept { return datasets_; }
  const Array_of<Dataset>& datasets() const noexcept { return datasets_; }
  Array_of<Folder>& folders() noexcept { return folders_; }
  const Array_of<Folder>& folders() const noexcept { return folders_; }
  Array_of<Instrument>& instruments() noexcept { return instruments_; }
  const Array_of<Instrument>& instruments() const noexcept { return instruments_; }
  Array_of<Image>& images() noexcept { return images_; }
  const Array_of<Image>& images() const noexcept { return images_; }
  One_of<Structured_Annotations>& structured_annotations() noexcept {
    return structured_annotations_;
  }
  const One_of<Structured_Annotations>& structured_annotations() const noexcept {
    return structured_annotations_;
  }
  Array_of<ROI>& rois() noexcept { return rois_; }
  const Array_of<ROI>& rois() const noexcept { return rois_; }

 private:
  Document<std::string> xmlns_;
  Document<std::string> xmlns_xsi_;
  Document<std::string> schema_location_;
  Document<std::string> uuid_;
  Document<std::string> creator_;
  Array_of<Project> projects_;
  Array_of<Dataset> datasets_;
  Array_of<Folder> folders_;
  Array_of<Instrument> instruments_;
  Array_of<Image> images_;
  One_of<Structured_Annotations> structured_annotations_;
  Array_of<ROI> rois_;
};

}  // namespace OME

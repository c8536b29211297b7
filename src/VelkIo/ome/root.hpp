// OME::Root: one OME-XML metadata document in memory, and the way into the OME model.
//
// The root owns the document's JSON tree (the XML element map of the OME-XML text), the ID
// registries of its sixteen ID kinds and the view of its one OME element, through which
// every other element view is reached. Construction parses the text, builds every view
// (each registering its ID), resolves the references and runs the upgrade steps of older
// documents; XML() writes the document back as one line of OME-XML text.
//
// A root and all views into it are used by one thread at a time.
#pragma once

#include <array>
#include <iosfwd>
#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"
#include "VelkIo/ome/error.hpp"
#include "VelkIo/ome/id.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/ome.hpp"
#include "VelkIo/ome/resolution.hpp"

namespace OME {

class Root : public Object_of_Documents {
 public:
  // A new document: an OME element with the three namespace attributes and nothing else.
  Root();
  // The document of the OME-XML text `xml`; the empty text gives a new document.
  // Malformed text, text that ends before its root element is complete and a root element
  // other than "OME" raise JSON::XML_Reader::Unexpected; an attribute that does not
  // convert or an ID without its kind's prefix raise std::bad_variant_access; a reference
  // to a missing element raises OME::Invalid_Argument.
  explicit Root(const std::string& xml);
  ~Root() override;

  // Deep copy of the other document's OME element (its IDs and UUID included), then the
  // references are resolved again in this document. The upgrade steps do not run.
  Root& operator=(const Root& other);

  // The document's OME element.
  ::OME::OME& ome() noexcept { return ome_; }
  const ::OME::OME& ome() const noexcept { return ome_; }

  // Links every reference of the document to its target, in one pass over the OME
  // element (run again when a later link made a passed-over search list exist).
  void resolve_references() override;

  // The upgrade steps of older documents: update_1() then update_2().
  void update();
  // The first project's first step, then every image's first step.
  void update_1();
  // When the first project's second step asks for it, every image's second step.
  void update_2();

  // The document as OME-XML text: the XML declaration directly followed by the OME
  // element, without line breaks or indentation.
  void write_XML(std::ostream& out) const;
  std::string XML() const;

  // The element whose "ID" equals `id` (JSON equality) among the dyes or bands of the first
  // project's extension, or the light sources, detectors, objectives or filters of the
  // first instrument; none raises OME::Invalid_Argument "Unknown dye '{}'." (band, light
  // source, detector, objective, filter) with the JSON text of `id`.
  Dye& find_dye(const JSON::Value& id);
  const Dye& find_dye(const JSON::Value& id) const;
  Band& find_band(const JSON::Value& id);
  const Band& find_band(const JSON::Value& id) const;
  Light_Source& find_light_source(const JSON::Value& id);
  const Light_Source& find_light_source(const JSON::Value& id) const;
  Detector& find_detector(const JSON::Value& id);
  const Detector& find_detector(const JSON::Value& id) const;
  Objective& find_objective(const JSON::Value& id);
  const Objective& find_objective(const JSON::Value& id) const;
  Filter& find_filter(const JSON::Value& id);
  const Filter& find_filter(const JSON::Value& id) const;

  // The registry of one ID kind: the numbers that live ID views of that kind carry. Only
  // the ID views change it.
  ID_Registry& id_registry(ID_Kind kind) noexcept {
    return registries_[static_cast<std::size_t>(kind)];
  }
  const ID_Registry& id_registry(ID_Kind kind) const noexcept {
    return registries_[static_cast<std::size_t>(kind)];
  }

 private:
  friend class Resolution;

  // Built before the OME element and destroyed after it, so that every ID view finds its
  // registry for as long as it lives.
  std::array<ID_Registry, id_kind_count> registries_;
  // The resolution pass under way, if any.
  Resolution* resolution_ = nullptr;
  One_of<::OME::OME> ome_;
};

}  // namespace OME

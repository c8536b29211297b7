#include "VelkIo/ome/root.hpp"

#include <sstream>

#include "VelkIo/core/text_stream.hpp"
#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/json/xml_writer.hpp"

namespace OME {

namespace {

// The document of the text: null for the empty text, otherwise the element map of one
// complete "OME" element. Text after the end of the root element is not read.
JSON::Value _s_document(const std::string& xml) {
  JSON::Value document;
  if (xml.empty()) return document;
  JSON::XML_Reader reader(document);
  const char* p = xml.data();
  if (!reader.read(p, p + xml.size()))
    throw JSON::XML_Reader::Unexpected("end of text", "in OME-XML document");
  const auto& root = std::get<JSON::Object>(document);  // the reader's one-member map
  if (root.begin()->first != "OME")
    throw JSON::XML_Reader::Unexpected("root element " + root.begin()->first,
                                       "in OME-XML document");
  return document;
}

// The element with ID `id` in `list` (may be null); OME::Invalid_Argument "Unknown <what>
// '<id>'." when there is none.
template <class List>
auto& _s_find(List* list, const JSON::Value& id, const char* what) {
  if (list) {
    auto it = list->find(id);
    if (it != list->end()) return *it;
  }
  throw Invalid_Argument("Unknown {} '{}'.", what, id);
}

}  // namespace

Root::Root() : Root(std::string()) {}

Root::Root(const std::string& xml)
    : Object_of_Documents(_s_document(xml)), registries_{}, ome_(*this, "OME") {
  resolve_references();
  update();
}

// The OME element and every view beneath it go first, while the registries and the tree
// still exist; then the registries; the tree last.
Root::~Root() = default;

Root& Root::operator=(const Root& other) {
  if (this == &other) return *this;
  ome() = other.ome();
  if (!other.ome_.has_value()) ome_.List_Document::reset();
  resolve_references();
  return *this;
}

void Root::resolve_references() {
  Resolution::run(*this, [this] { ome().resolve_references(); });
}

void Root::update() {
  update_1();
  update_2();
}

void Root::update_1() {
  if (Project* project = ome().first_project()) project->update_1();
  for (auto& image : ome().images()) image.update_1();
}

void Root::update_2() {
  Project* project = ome().first_project();
  if (!project || !project->update_2()) return;
  for (auto& image : ome().images()) image.update_2();
}

void Root::write_XML(std::ostream& out) const {
  const JSON::Value* document = value();
  JSON::write_to_XML(document ? *document : JSON::Value(), out);
}

std::string Root::XML() const {
  std::ostringstream out;
  write_XML(out);
  return Velk::text_of(std::move(out));
}

Dye& Root::find_dye(const JSON::Value& id) { return _s_find(ome().dyes(), id, "dye"); }
const Dye& Root::find_dye(const JSON::Value& id) const {
  return _s_find(ome().dyes(), id, "dye");
}
Band& Root::find_band(const JSON::Value& id) { return _s_find(ome().bands(), id, "band"); }
const Band& Root::find_band(const JSON::Value& id) const {
  return _s_find(ome().bands(), id, "band");
}
Light_Source& Root::find_light_source(const JSON::Value& id) {
  return _s_find(ome().light_sources(), id, "light source");
}
const Light_Source& Root::find_light_source(const JSON::Value& id) const {
  return _s_find(ome().light_sources(), id, "light source");
}
Detector& Root::find_detector(const JSON::Value& id) {
  return _s_find(ome().detectors(), id, "detector");
}
const Detector& Root::find_detector(const JSON::Value& id) const {
  return _s_find(ome().detectors(), id, "detector");
}
Objective& Root::find_objective(const JSON::Value& id) {
  return _s_find(ome().objectives(), id, "objective");
}
const Objective& Root::find_objective(const JSON::Value& id) const {
  return _s_find(ome().objectives(), id, "objective");
}
Filter& Root::find_filter(const JSON::Value& id) {
  return _s_find(ome().filters(), id, "filter");
}
const Filter& Root::find_filter(const JSON::Value& id) const {
  return _s_find(ome().filters(), id, "filter");
}

}  // namespace OME

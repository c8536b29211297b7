/*
 * Holds the top of the metadata tree: it binds the root attributes and lists, copies and empties
 * whole documents, and converts the document UUID to and from text. Plain lookups return null
 * where something is missing, while their provide_ counterparts append the missing project, folder
 * or instrument first. Copying and emptying run through the lists in opposite orders, so that
 * elements exist before others name them and go after those that do. References are resolved in a
 * separate step, resolve_references(), which hands each top-level element to Resolution.
 */
#include "VelkIo/ome/ome.hpp"

#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "VelkIo/ome/resolution.hpp"

// The result has 45 characters, 9 of prefix and 36 of UUID; to_if() relies on that prefix length.
std::string JSON::Value_Cast<boost::uuids::uuid, 0>::from(const boost::uuids::uuid& uuid) {
  return "urn:uuid:" + boost::uuids::to_string(uuid);
}

// Non-text, short text and text the generator rejects all end as an empty result. The function is
// noexcept, so the generator's exception has to be caught here or the program would terminate.
std::optional<boost::uuids::uuid> JSON::Value_Cast<boost::uuids::uuid, 0>::to_if(
    const JSON::Value& value) noexcept {
  const auto* text = std::get_if<std::string>(&value);
  // 41 is the 9 skipped characters plus 32 digits, the shortest accepted form. The check also
  // keeps begin() + 9 inside the text; a bare 36-character UUID without prefix is refused by it.
  if (!text || text->size() < 41) return std::nullopt;
  try {
    return boost::uuids::string_generator()(text->begin() + 9, text->end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace OME {

namespace {

// The first element of a list, or null.
template <class List>
auto _s_first(List& list) -> decltype(&list.front()) {
  // The trailing return type follows the list's constness, so one helper serves both overloads of
  // each lookup; front() is evaluated only for a list that is not empty.
  return list.empty() ? nullptr : &list.front();
}

// The first element of a list, appended when there is none.
template <class T>
T& _s_provide_first(Array_of<T>& list) {
  return list.empty() ? *list.emplace_back() : list.front();
}

// What `get` gives of the element, or null when there is none.
template <class Element, class Get>
auto _s_through(Element* element, Get get) -> decltype(get(*element)) {
  // `get` must return a pointer, because null stands for a missing element.
  return element ? get(*element) : nullptr;
}
// dyes() and bands() of a project already give pointers, so the result can be null for want of a
// project or because the project itself returns null. The instrument lists are references, hence
// the address-of in the lambdas further down.
constexpr auto _s_dyes = [](auto& project) { return project.dyes(); };
constexpr auto _s_bands = [](auto& project) { return project.bands(); };

// Empties a list from its end: each element's view goes before its item.
template <class T>
void _s_empty(Array_of<T>& list) {
  while (!list.empty()) list.erase(std::prev(list.end()));
}

}  // namespace

// Attributes bind to the element itself and the lists to its content. Only then is "xmlns" tested,
// since the test needs the bound attribute.
OME::OME(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      xmlns_(*this, "xmlns"),
      xmlns_xsi_(*this, "xmlns:xsi"),
      schema_location_(*this, "xsi:schemaLocation"),
      uuid_(*this, "UUID"),
      creator_(*this, "Creator"),
      projects_(content, "Project"),
      datasets_(content, "Dataset"),
      folders_(content, "Folder"),
      instruments_(content, "Instrument"),
      images_(content, "Image"),
      structured_annotations_(content, "StructuredAnnotations"),
      rois_(content, "ROI") {
  // A loaded document stays in the schema version it declares.
  if (xmlns_.has_value()) return;
  // The three attributes are written together or not at all: a document that has "xmlns" but no
  // schema location does not get one here.
  xmlns_.set(JSON::Value(schema_name_space), false);
  xmlns_xsi_.set(JSON::Value(schema_instance_name_space), false);
  schema_location_.set(JSON::Value(schema_location), false);
}

OME::~OME() = default;

// Assigns in dependency order and has no rollback: an exception part-way leaves the lists copied
// so far in place. References between the copied elements rely on the source's IDs being kept.
OME& OME::operator=(const OME& other) {
  if (this == &other) return *this;
  xmlns_ = other.xmlns_;
  xmlns_xsi_ = other.xmlns_xsi_;
  schema_location_ = other.schema_location_;
  uuid_ = other.uuid_;
  creator_ = other.creator_;
  // The structured annotations are settled, including their removal, before any element is copied.
  // Copied elements bring their extensions as annotations, and a later reset would throw those
  // away.
  structured_annotations_.child() = other.structured_annotations_.child();
  if (!other.structured_annotations_.has_value()) structured_annotations_.reset();
  // Annotations, ROIs and instruments before the images that name them, images before the
  // folders, datasets and projects that name them.
  rois_ = other.rois_;
  instruments_ = other.instruments_;
  images_ = other.images_;
  folders_ = other.folders_;
  datasets_ = other.datasets_;
  projects_ = other.projects_;
  return *this;
}

Project* OME::first_project() { return _s_first(projects_); }
const Project* OME::first_project() const { return _s_first(projects_); }

// Creates nothing, unlike provide_dyes(), so it also works on a const document; callers have to
// check for null.
Array_of<Dye>* OME::dyes() { return _s_through(first_project(), _s_dyes); }
const Array_of<Dye>* OME::dyes() const { return _s_through(first_project(), _s_dyes); }
Array_of<Band>* OME::bands() { return _s_through(first_project(), _s_bands); }
const Array_of<Band>* OME::bands() const { return _s_through(first_project(), _s_bands); }

Folder* OME::first_folder() { return _s_first(folders_); }
const Folder* OME::first_folder() const { return _s_first(folders_); }
Instrument* OME::first_instrument() { return _s_first(instruments_); }
const Instrument* OME::first_instrument() const { return _s_first(instruments_); }

// Null means that there is no instrument; an instrument without light sources gives a pointer to
// an empty list.
Array_of<Light_Source>* OME::light_sources() {
  return _s_through(first_instrument(), [](auto& i) { return &i.light_sources(); });
}
const Array_of<Light_Source>* OME::light_sources() const {
  return _s_through(first_instrument(), [](auto& i) { return &i.light_sources(); });
}
Array_of<Detector>* OME::detectors() {
  return _s_through(first_instrument(), [](auto& i) { return &i.detectors(); });
}
const Array_of<Detector>* OME::detectors() const {
  return _s_through(first_instrument(), [](auto& i) { return &i.detectors(); });
}
Array_of<Objective>* OME::objectives() {
  return _s_through(first_instrument(), [](auto& i) { return &i.objectives(); });
}
const Array_of<Objective>* OME::objectives() const {
  return _s_through(first_instrument(), [](auto& i) { return &i.objectives(); });
}
Array_of<Filter>* OME::filters() {
  return _s_through(first_instrument(), [](auto& i) { return &i.filters(); });
}
const Array_of<Filter>* OME::filters() const {
  return _s_through(first_instrument(), [](auto& i) { return &i.filters(); });
}

// Repeated calls return the same project: the first call on an empty list appends one, and later
// calls find it at the front.
Project& OME::provide_first_project() { return _s_provide_first(projects_); }
Array_of<Dye>& OME::provide_dyes() { return provide_first_project().provide_dyes(); }
Array_of<Band>& OME::provide_bands() { return provide_first_project().provide_bands(); }
Folder& OME::provide_first_folder() { return _s_provide_first(folders_); }
Instrument& OME::provide_first_instrument() { return _s_provide_first(instruments_); }
// The instrument is the only thing made here; its list may still be empty.
Array_of<Light_Source>& OME::provide_light_sources() {
  return provide_first_instrument().light_sources();
}
Array_of<Detector>& OME::provide_detectors() { return provide_first_instrument().detectors(); }
Array_of<Objective>& OME::provide_objectives() {
  return provide_first_instrument().objectives();
}
Array_of<Filter>& OME::provide_filters() { return provide_first_instrument().filters(); }

Array_of<Annotation>& OME::annotations() { return structured_annotations_.annotations(); }
const Array_of<Annotation>& OME::annotations() const {
  return structured_annotations_.annotations();
}

// std::get_if returns null for a null pointer as well as for another type, so an absent attribute
// needs no check of its own.
const std::string* OME::creator() const { return std::get_if<std::string>(creator_.value()); }

// Absence is tested first to keep it apart from a malformed value: the one gives an empty result,
// the other raises from get().
std::optional<boost::uuids::uuid> OME::UUID() const {
  const JSON::Value* value = uuid_.value();
  if (!value) return std::nullopt;
  return value->get<boost::uuids::uuid>();
}

void OME::reset_UUID() {
  boost::uuids::random_generator generator;  // seeded from the system's random source
  uuid_.set(JSON::Value(generator()), false);
}

// Removes elements in the reverse of the order operator= copies them: projects, datasets and
// folders go before the images they name, and images before their instruments and ROIs. The
// structured annotations go last because the elements' extensions live there.
void OME::clear() {
  uuid_.reset();
  creator_.reset();
  _s_empty(projects_);
  _s_empty(datasets_);
  _s_empty(folders_);
  _s_empty(images_);
  _s_empty(instruments_);
  _s_empty(rois_);
  structured_annotations_.reset();
}

// Goes through Resolution::resolve() instead of calling the elements directly, so that an element
// reached by several paths is handled once per pass. The annotations have no loop of their own.
void OME::resolve_references() {
  for (auto& project : projects_) Resolution::resolve(project);
  for (auto& dataset : datasets_) Resolution::resolve(dataset);
  for (auto& folder : folders_) Resolution::resolve(folder);
  for (auto& image : images_) Resolution::resolve(image);
  for (auto& instrument : instruments_) Resolution::resolve(instrument);
  for (auto& roi : rois_) Resolution::resolve(roi);
}

}  // namespace OME

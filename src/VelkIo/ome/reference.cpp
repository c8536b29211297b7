/*
 * Answers for each kind of element where its referents are looked up and where a missing one is
 * appended, and carries out the removals behind the reference template. Resolution asks
 * `referent_list` first; when that list lacks the ID, `missing_referent_is_passed_over` decides
 * between an unlinked reference and the error of `throw_missing`. An AnnotationRef list has two
 * sorts of child views, its entries and the owning references bound to some of them. Removing an
 * entry therefore goes through the owning reference when one holds it, so that link, entry and
 * annotation go together.
 */
#include "VelkIo/ome/reference.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "VelkIo/ome/error.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

// ---- where referents live ------------------------------------------------------------

Array_of<Dye>* referent_list(Root& root, const Dye*) { return root.ome().dyes(); }
// The search overload only looks, so a lookup leaves the document as it was; this one may make the
// list, and `get_referent()` calls it just before appending.
Array_of<Dye>& provide_referent_list(Root& root, const Dye*) {
  return root.ome().provide_dyes();
}
Array_of<Band>* referent_list(Root& root, const Band*) { return root.ome().bands(); }
Array_of<Band>& provide_referent_list(Root& root, const Band*) {
  return root.ome().provide_bands();
}
// Not null, unlike the dye list: a dataset ID that is not found therefore goes on to
// `throw_missing`, whereas a null list leaves the reference unlinked and counts it as deferred.
Array_of<Dataset>* referent_list(Root& root, const Dataset*) { return &root.ome().datasets(); }
Array_of<Dataset>& provide_referent_list(Root& root, const Dataset*) {
  return root.ome().datasets();
}
Array_of<Folder>* referent_list(Root& root, const Folder*) { return &root.ome().folders(); }
Array_of<Folder>& provide_referent_list(Root& root, const Folder*) {
  return root.ome().folders();
}
Array_of<Image>* referent_list(Root& root, const Image*) { return &root.ome().images(); }
Array_of<Image>& provide_referent_list(Root& root, const Image*) { return root.ome().images(); }
Array_of<ROI>* referent_list(Root& root, const ROI*) { return &root.ome().rois(); }
Array_of<ROI>& provide_referent_list(Root& root, const ROI*) { return root.ome().rois(); }
Array_of<Instrument>* referent_list(Root& root, const Instrument*) {
  return &root.ome().instruments();
}
Array_of<Instrument>& provide_referent_list(Root& root, const Instrument*) {
  return root.ome().instruments();
}
Array_of<Light_Source>* referent_list(Root& root, const Light_Source*) {
  return root.ome().light_sources();
}
Array_of<Light_Source>& provide_referent_list(Root& root, const Light_Source*) {
  return root.ome().provide_light_sources();
}
Array_of<Detector>* referent_list(Root& root, const Detector*) {
  return root.ome().detectors();
}
Array_of<Detector>& provide_referent_list(Root& root, const Detector*) {
  return root.ome().provide_detectors();
}
Array_of<Objective>* referent_list(Root& root, const Objective*) {
  return root.ome().objectives();
}
Array_of<Objective>& provide_referent_list(Root& root, const Objective*) {
  return root.ome().provide_objectives();
}
Array_of<Filter>* referent_list(Root& root, const Filter*) { return root.ome().filters(); }
Array_of<Filter>& provide_referent_list(Root& root, const Filter*) {
  return root.ome().provide_filters();
}

// ---- references to what the model does not search -------------------------------------

namespace {

// The light-source elements an instrument may hold; the model views only lasers.
constexpr const char* _s_light_source_keys[] = {"Laser", "Arc", "Filament", "LightEmittingDiode",
                                                "GenericExcitationSource"};
// The address of each of these arrays also names its gathered set of IDs, so every kind needs an
// array of its own.
constexpr const char* _s_detector_keys[] = {"Detector"};
constexpr const char* _s_objective_keys[] = {"Objective"};
constexpr const char* _s_filter_keys[] = {"Filter"};

// Whether an element under one of `keys` in any instrument of the document carries `id`.
// The IDs are gathered once per resolution pass.
template <std::size_t N>
bool _s_in_an_instrument(Root& root, const char* const (&keys)[N], const JSON::Value& id) {
  // An ID that is not text can match nothing gathered below; false lets resolution fail the
  // document.
  const auto* text = std::get_if<std::string>(&id);
  if (!text) return false;
  auto gather = [&root, &keys](std::unordered_set<std::string>& ids) {
    for (const auto& instrument : root.ome().instruments()) {
      // Reads the JSON itself, as the views leave out elements such as "Arc". Whatever has another
      // shape than expected is skipped, not reported.
      const auto* content = std::get_if<JSON::Object>(instrument.content.JSON::Proxy::value());
      if (!content) continue;
      for (const char* key : keys) {
        auto list = content->find(std::string_view(key));
        if (list == content->end()) continue;
        const auto* items = std::get_if<JSON::Array>(&list->second);
        if (!items) continue;
        for (const JSON::Value& item : *items) {
          const auto* element = std::get_if<JSON::Object>(&item);
          if (!element) continue;
          auto found = element->find(std::string_view("ID"));
          if (found == element->end()) continue;
          if (const auto* name = std::get_if<std::string>(&found->second)) ids.insert(*name);
        }
      }
    }
  };
  // `&keys` tells the sets apart, so a detector's ID does not excuse a missing filter.
  return Resolution::among(Resolution::active(root), &keys, gather, *text);
}

}  // namespace

// Asked only after the laser list lacked the ID. A reference naming an "Arc" gets true and stays
// unlinked; one naming an ID that no light source carries gets false, and `throw_missing` follows.
bool missing_referent_is_passed_over(Root& root, const Light_Source*, const JSON::Value& id) {
  return _s_in_an_instrument(root, _s_light_source_keys, id);
}
bool missing_referent_is_passed_over(Root& root, const Detector*, const JSON::Value& id) {
  return _s_in_an_instrument(root, _s_detector_keys, id);
}
bool missing_referent_is_passed_over(Root& root, const Objective*, const JSON::Value& id) {
  return _s_in_an_instrument(root, _s_objective_keys, id);
}
bool missing_referent_is_passed_over(Root& root, const Filter*, const JSON::Value& id) {
  return _s_in_an_instrument(root, _s_filter_keys, id);
}

// ---- AnnotationRef entries -------------------------------------------------------------

Abstract_Reference::Abstract_Reference(List_Document& list, Position where)
    : Object_of_Documents(list, where), id(*this, "ID") {}

Abstract_Reference::~Abstract_Reference() = default;

// Gathers the references before any is reset: a reset can delete an entry's view, which is a child
// in the very chain walked here.
std::vector<Object_of_Documents*> Abstract_References::owning_references() const {
  std::vector<Object_of_Documents*> owning;
  for (View* child = first_child(); child; child = child->next_sibling())
    if (!dynamic_cast<Abstract_Reference*>(child))
      if (auto* reference = dynamic_cast<Object_of_Documents*>(child)) owning.push_back(reference);
  return owning;
}

// With entries A, B and C, and A held by an owning reference, the reset removes A, then the loop
// removes C and B. By then no owning reference is bound, so each `erase` goes straight to the base
// list.
Abstract_References& Abstract_References::operator=(const Abstract_References& other) {
  // Emptying a list into itself would drop the element's annotations for nothing.
  if (this == &other) return *this;
  // Each owning reference is bound to one of the entries: it lets go before they go.
  for (Object_of_Documents* reference : owning_references()) reference->reset();
  while (!empty()) erase(std::prev(end()));
  return *this;
}

Abstract_References::iterator Abstract_References::erase(iterator at) {
  // Kept by value, and tested below because two empty positions compare equal: an unbound owning
  // reference must not match.
  const Position item = at->position();
  for (Object_of_Documents* reference : owning_references()) {
    if (item && reference->position() == item) {
      // Taken before the reset, which deletes the entry that `at` points to.
      auto next = std::next(at);
      reference->reset();
      return next;
    }
  }
  // Qualified, since a plain `erase(at)` would call this function again.
  return Array_of<Abstract_Reference>::erase(at);
}

// ---- helpers of the reference template ------------------------------------------------

namespace detail {

Array_of<Annotation>& annotation_list(Object_of_Documents& view) {
  return view.root().ome().annotations();
}

// `let_go` calls this when the ID count is 2, the annotation and the reference itself; with a
// second holder it is 3 and the annotation stays. The reference has cleared its link and detached
// beforehand, so deleting the view does not call back into it.
void remove_annotation(Annotation& annotation) noexcept {
  auto& list = static_cast<Array_of<Annotation>&>(*annotation.parent());
  // From the end: annotations are mostly removed soon after they were made, and whole
  // documents are emptied from their last elements.
  for (auto it = list.end(); it != list.begin();) {
    --it;
    // Compares addresses, not IDs, so exactly this view goes.
    if (&*it == &annotation) {
      list.erase(it);
      return;
    }
  }
}

// `item` is the position that `reset()` saved before unbinding, as the reference no longer has it.
// Without a match nothing is removed.
void erase_entry(Abstract_References& entries, Position item) noexcept {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->position() == item) {
      entries.Array_of<Abstract_Reference>::erase(it);  // its reference has let go already
      return;
    }
  }
}

void throw_missing(const JSON::Value& id) {
  throw Invalid_Argument("Incomplete data: missing {}.", id);
}

// A logic error, unlike the one above: it reports a const access to an unlinked reference, not
// incomplete data in the document.
void throw_unlinked(ID_Kind kind) {
  throw std::logic_error(fmt::format("The reference to {} is not linked.", id_prefix(kind)));
}

}  // namespace detail

}  // namespace OME

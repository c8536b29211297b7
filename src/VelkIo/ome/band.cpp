/*
 * Answers questions about a detection band from its own stored values first and from its first dye
 * second. The fallback goes through the first reference entry, so it needs the references to be
 * linked, either by add_dye() or by resolve_references(); until then it yields the empty result.
 * Setters write to the band alone and leave its dyes untouched.
 */
#include "VelkIo/ome/band.hpp"

#include <type_traits>

#include "VelkIo/ome/root.hpp"

const JSON::String_Table<OME::Band_Type>& JSON::String_Cast<OME::Band_Type, 0>::map() {
  using OME::Band_Type;
  static const Table table{{Band_Type::Plain, "Plain"}, {Band_Type::TCSPC, "TCSPC"}};
  return table;
}

namespace OME {

Band::Band(List_Document& list, Position where)
    : Element_with_ID<Band>(list, where),
      dye_references_(content, "dye_reference"),
      name_(*this, "name"),
      description_(content, "description"),
      type_(*this, "type"),
      emission_wavelength_(*this, "emission_wavelength", "emission_wavelength_unit"),
      color_map_(content, "color_map"),
      overlay_color_map_(content, "overlay_color_map") {}

Band::~Band() = default;

Dye* Band::first_dye() const {
  return dye_references_.empty() ? nullptr : dye_references_.front().referent();
}

namespace {

// The band's own value when it has one, else what the first dye gives (the empty value
// of the result without first dye).
template <class Own, class Result = std::invoke_result_t<Own&>>
Result _s_own_or_dye(bool has_own, Own own, const Dye* dye, Result (Dye::*of_dye)() const) {
  // Presence is passed apart from the value, so a name stored as something other than text yields
  // null here and does not let the dye's name through.
  if (has_own) return own();
  return dye ? (dye->*of_dye)() : Result{};
}

}  // namespace

const std::string* Band::name() const {
  return _s_own_or_dye(name_.has_value(), [this] { return name_.read(); }, first_dye(),
                       &Dye::name);
}

const std::string* Band::description() const {
  return _s_own_or_dye(description_.content.has_value(), [this] { return description_.read(); },
                       first_dye(), &Dye::description);
}

std::optional<double> Band::emission_wavelength_in_meters() const {
  // The test is on the value as read, so a wavelength that reads as none lets the dye's stand in.
  return _s_own_or_dye(emission_wavelength_.read().has_value(),
                       [this] { return emission_wavelength_.read(); }, first_dye(),
                       &Dye::emission_wavelength_in_meters);
}

JSON::Value Band::color_map() const {
  // A map counts as the band's own only when its text can be read, whereas description() asks
  // merely whether content is stored.
  return _s_own_or_dye(color_map_.read() != nullptr, [this] { return color_map_.read_json(); },
                       first_dye(), &Dye::color_map);
}

JSON::Value Band::overlay_color_map() const {
  return _s_own_or_dye(overlay_color_map_.read() != nullptr,
                       [this] { return overlay_color_map_.read_json(); }, first_dye(),
                       &Dye::overlay_color_map);
}

void Band::add_dye(const JSON::Value& id) {
  // Within a pass the dyes are found through its index (bands made for many dyes at once);
  // an unknown ID raises the error of Root::find_dye.
  if (Array_of<Dye>* dyes = root().ome().dyes()) {
    auto found = Resolution::find(Resolution::active(*this), *dyes, id);
    if (found != dyes->end()) {
      dye_references_.emplace_back(*found);
      return;
    }
  }
  // Reached without a dye list or when the index has no match. The argument is evaluated before
  // the append, so an error from the lookup leaves the list unchanged.
  dye_references_.emplace_back(root().find_dye(id));
}

void Band::resolve_references() { dye_references_.resolve_references(); }

}  // namespace OME

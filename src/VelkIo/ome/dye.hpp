// OME::Dye: the view of one "dye" element of the first project's extension: a fluorescent
// dye with its emission wavelength, lifetime, the two colour maps its signal is shown
// with, and an opaque JSON record. OME-XML has no dye element; bands and channels name
// dyes by their "ID" ("Dye:<n>").
//
// A colour map is a JSON map with one entry: the colour's name and the list of its nodes
// in ascending position, each node [position, red, green, blue] (position 0 to 1, the
// components 0 to 255). It is kept as compact JSON text in a text child.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

class Dye : public Element_with_ID<Dye> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Dye;

  Dye(List_Document& list, Position where);
  ~Dye() override;

  // The "name" text and the "description" text; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }
  void set_name(std::string_view name) { name_.write(name); }
  void set_description(std::string_view text) { description_.write(text); }

  // The quantities in metres and seconds; none without value or unit (neither has a
  // default unit), or for a unit without factor.
  std::optional<double> emission_wavelength_in_meters() const {
    return emission_wavelength_.read();
  }
  std::optional<double> lifetime_in_seconds() const { return lifetime_.read(); }
  void set_emission_wavelength(Quantity<Length> wavelength) {
    emission_wavelength_.write(wavelength);
  }
  void set_lifetime(Quantity<Time> lifetime) { lifetime_.write(lifetime); }

  // The colour maps and the record as stored: the parsed text, the null value when there
  // is none. The setters store any value as compact JSON text (null as "null").
  JSON::Value color_map() const { return color_map_.read_json(); }
  JSON::Value overlay_color_map() const { return overlay_color_map_.read_json(); }
  JSON::Value record() const { return record_.read_json(); }
  void set_color_map(const JSON::Value& map) { color_map_.write_json(map); }
  void set_overlay_color_map(const JSON::Value& map) { overlay_color_map_.write_json(map); }
  void set_record(const JSON::Value& record) { record_.write_json(record); }
  // Remove the child with its list key; nothing when there is none.
  void reset_color_map() { color_map_.reset(); }
  void reset_overlay_color_map() { overlay_color_map_.reset(); }

  // The name of an ARGB colour: "red", "lime", "blue", "cyan", "magenta", "yellow",
  // "white", "orange" for those colours at full alpha, "unknown" for every other word.
  static std::string color_name(unsigned int colour);
  // The node [position, red, green, blue] of a colour; its alpha is not used. A
  // non-finite position is stored as its string.
  static JSON::Value RGB_node(double position, unsigned int colour);
  // The colour map of a colour, under its name: black, the colour at 0.5, white; for an
  // overlay (and for white) black to the colour at 1.
  static JSON::Value color_map(unsigned int colour, bool overlay);

 private:
  Document<std::string> name_;
  Text_Child description_;
  Quantity_Attributes<Length> emission_wavelength_;
  Quantity_Attributes<Time> lifetime_;
  Text_Child color_map_;
  Text_Child overlay_color_map_;
  Text_Child record_;
};

}  // namespace OME

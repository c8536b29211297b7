// OME::Band: the view of one "band" element of the first project's extension: a detection
// band made of one or more dyes, which it names by ID ("dye_reference"). A band may carry
// its own name, description, emission wavelength and colour maps; where it carries none,
// its first dye's stand in. OME-XML has no band element; channels name bands by their
// "ID" ("Band:<n>").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/dye.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

enum class Band_Type : std::uint8_t { Plain, TCSPC };

}  // namespace OME

// "Plain", "TCSPC".
template <>
struct JSON::String_Cast<OME::Band_Type, 0> : JSON::Enum_Strings<OME::Band_Type> {
  static const Table& map();
};

namespace OME {

class Band : public Element_with_ID<Band> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Band;
  using Type = Band_Type;

  Band(List_Document& list, Position where);
  ~Band() override;

  // The referent of the first "dye_reference" entry; null when there is none or it is not
  // linked.
  Dye* first_dye() const;

  // The band's own value when it has one, otherwise its first dye's (none, null or the
  // null value without first dye). A "name" or a "description" text the band holds counts
  // as its own even when it is no text (then null).
  const std::string* name() const;
  const std::string* description() const;
  std::optional<double> emission_wavelength_in_meters() const;
  JSON::Value color_map() const;
  JSON::Value overlay_color_map() const;

  // The "type"; none when absent, std::bad_variant_access for a text outside the table.
  std::optional<Type> type() const { return type_.read(); }
  // Writes the type's text; one outside the table raises std::out_of_range and writes
  // nothing.
  void set_type(Type type) { type_.write(type); }
  void set_emission_wavelength(Quantity<Length> wavelength) {
    emission_wavelength_.write(wavelength);
  }
  // The band's own maps; the first dye's are not touched. Reset, the dye's stand in again.
  void set_color_map(const JSON::Value& map) { color_map_.write_json(map); }
  void set_overlay_color_map(const JSON::Value& map) { overlay_color_map_.write_json(map); }
  void reset_color_map() { color_map_.reset(); }
  void reset_overlay_color_map() { overlay_color_map_.reset(); }

  // Appends a "dye_reference" entry naming and linked to the dye of the first project's
  // extension whose "ID" is `id` (also when it is named already); OME::Invalid_Argument
  // "Unknown dye '{}'." when there is none, and nothing changes.
  void add_dye(const JSON::Value& id);

  // Links the dye references (among the first project's dyes).
  void resolve_references() override;

  Array_of<Reference<Dye>>& dye_references() noexcept { return dye_references_; }
  const Array_of<Reference<Dye>>& dye_references() const noexcept { return dye_references_; }

 private:
  Array_of<Reference<Dye>> dye_references_;
  Document<std::string> name_;
  Text_Child description_;
  Document<std::string, JSON::Enum<Type>> type_;
  Quantity_Attributes<Length> emission_wavelength_;
  Text_Child color_map_;
  Text_Child overlay_color_map_;
};

}  // namespace OME

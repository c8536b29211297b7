/*
 * Binds a dye's attributes and text children to its JSON and builds the colour maps its signal can
 * be shown with. The static functions only compute values: color_map() takes its key from
 * color_name() and its coloured node from RGB_node(). Nothing they return reaches an element until
 * a caller hands it to a setter.
 */
#include "VelkIo/ome/dye.hpp"

#include "VelkIo/ome/root.hpp"

namespace OME {

Dye::Dye(List_Document& list, Position where)
    : Element_with_ID<Dye>(list, where),
      name_(*this, "name"),
      description_(content, "description"),
      emission_wavelength_(*this, "emission_wavelength", "emission_wavelength_unit"),
      lifetime_(*this, "lifetime", "lifetime_unit"),
      color_map_(content, "color_map"),
      overlay_color_map_(content, "overlay_color_map"),
      record_(content, "record") {}

Dye::~Dye() = default;

std::string Dye::color_name(unsigned int colour) {
  // The whole word counts: a colour at any other alpha has no name.
  switch (colour) {
    case 0xFFFF0000u: return "red";
    case 0xFF00FF00u: return "lime";
    case 0xFF0000FFu: return "blue";
    case 0xFF00FFFFu: return "cyan";
    case 0xFFFF00FFu: return "magenta";
    case 0xFFFFFF00u: return "yellow";
    case 0xFFFFFFFFu: return "white";
    case 0xFFFFA500u: return "orange";
    default: return "unknown";
  }
}

JSON::Value Dye::RGB_node(double position, unsigned int colour) {
  // For 0xFFFFA500 the shifts 16, 8 and 0 give 255, 165 and 0.
  auto component = [colour](int shift) { return static_cast<long long>((colour >> shift) & 0xFFu); };
  return JSON::Value(JSON::Array{JSON::Value(position), JSON::Value(component(16)),
                                 JSON::Value(component(8)), JSON::Value(component(0))});
}

JSON::Value Dye::color_map(unsigned int colour, bool overlay) {
  auto integers = [](long long a, long long b, long long c, long long d) {
    return JSON::Value(JSON::Array{JSON::Value(a), JSON::Value(b), JSON::Value(c), JSON::Value(d)});
  };
  JSON::Array nodes{integers(0, 0, 0, 0)};
  // White at 0.5 would leave the upper half flat, so white takes the two-node form too. 0xFFFF0000
  // gives "red" with [0,0,0,0], [0.5,255,0,0], [1,255,255,255]; as an overlay, [0,0,0,0],
  // [1.0,255,0,0].
  if (colour != 0xFFFFFFFFu && !overlay) {
    nodes.push_back(RGB_node(0.5, colour));
    nodes.push_back(integers(1, 255, 255, 255));
  } else {
    nodes.push_back(RGB_node(1.0, colour));
  }
  JSON::Object map;
  map.emplace(color_name(colour), JSON::Value(std::move(nodes)));
  return JSON::Value(std::move(map));
}

}  // namespace OME

// Member kinds of the element classes beyond single attributes (OME::Document) and child
// lists (OME::Array_of, OME::One_of):
//
//   OME::Text_Child              an optional child element that holds text ("Description");
//                                read() and write() give and take the text, read_json() and
//                                read_time() its text as a JSON value or an instant.
//   OME::Raw_Element             an element the model keeps as a whole map: no typed members,
//                                and a copy takes the whole map (One_of<Raw_Element>).
//   OME::Quantity_Attributes     a physical quantity as two attributes of one element, the
//                                number and the unit symbol ("Wavelength", "WavelengthUnit").
//
// Every member kind reads its native value with read() and stores one with write(), so
// that an element class's getters and setters are one call each, also through the
// extension reference (Reference::read, see reference.hpp).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

using Text_Child = One_of<Element<Document<std::string>>>;

class Raw_Element : public Element<Object_of_Documents> {
 public:
  using Element<Object_of_Documents>::Element;

  Raw_Element& operator=(const Raw_Element& other) {
    assign_map(other);
    return *this;
  }
};

namespace detail {

// Refuses what a quantity write refuses (NaN and the infinities: std::bad_variant_access; a
// unit without symbol: std::out_of_range), for callers that must refuse before they change
// anything.
template <class U>
void check_quantity(Quantity<U> quantity) {
  if (!std::isfinite(quantity.value)) throw std::bad_variant_access();
  (void)JSON::String_Cast<U, 0>::from(quantity.unit);
}

}  // namespace detail

// U: the unit enumeration; V: the number attribute's type (JSON::Number, or double where
// the non-finite strings may be stored); Default_Unit: the unit an absent unit attribute
// reads as, if any.
template <class U, class V = JSON::Number, auto... Default_Unit>
class Quantity_Attributes {
  static_assert(sizeof...(Default_Unit) <= 1);

 public:
  using Number_Document = Document<V>;
  using Unit_Document = Document<std::string, JSON::Enum<U>, JSON::Default<Default_Unit>...>;

  // The attributes `number_key` and `unit_key` of `element`.
  Quantity_Attributes(Object_of_Documents& element, const char* number_key, const char* unit_key)
      : number(element, number_key), unit(element, unit_key) {}

  // The quantity in the coherent unit (metres, seconds, hertz): none when the number or
  // the unit is absent, the number is no number (nor one of the non-finite strings), the
  // unit text is not in the table, or the unit has no factor; a value in the coherent
  // unit, and 0 in any unit, as stored.
  std::optional<double> read() const {
    auto stored = read_quantity();
    if (!stored) return std::nullopt;
    if (stored->unit == coherent_unit<U>) return stored->value;
    return stored->value_in_coherent_SI();
  }

  // The number and the unit as stored; none as read() says.
  std::optional<Quantity<U>> read_quantity() const {
    const JSON::Value* stored = number.value();
    if (!stored) return std::nullopt;
    auto value = JSON::Value_Cast<double, 0>::to_if(*stored);
    const JSON::Value* symbol = unit.value();
    const auto* text = symbol ? std::get_if<std::string>(symbol) : nullptr;
    if (!value || !text) return std::nullopt;
    auto u = JSON::String_Cast<U, 0>::to_if(*text);
    if (!u) return std::nullopt;
    return Quantity<U>{*value, *u};
  }

  // Writes the number, then the unit symbol, both also when the unit is the default. NaN
  // and the infinities raise std::bad_variant_access, a unit without symbol
  // std::out_of_range; either before anything is written, so that a refused quantity
  // never leaves a number beside a unit it was not given in.
  void write(Quantity<U> quantity) {
    detail::check_quantity(quantity);
    number.set(JSON::Value(quantity.value), false);
    unit.set(JSON::Value(JSON::String_Cast<U, 0>::from(quantity.unit)), false);
  }

  Number_Document number;
  Unit_Document unit;
};

}  // namespace OME

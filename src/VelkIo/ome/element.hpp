// Element views: the bases of every OME element class.
//
//   OME::Element<OME::Object_of_Documents>  one element map in its parent's list, with its
//                                           content view: the member "" that holds the
//                                           child element lists.
//   OME::Element<OME::Document<std::string>> a text element: the member "" is its text.
//   OME::Element_with_ID<T>                 an element with a subscribing "ID" of kind T
//                                           and reset_ID(); Element_with_ID<void> has none.
//                                           References link to elements with an ID, which
//                                           unlink them when they are reset or go.
//   OME::Manufacturer_Specification_with_ID<T>  adds the four manufacturer attributes.
//
// An element class derives one of these and declares its attributes (OME::Document at the
// element, `*this` as parent) and child lists (OME::Array_of, OME::One_of in `content`) as
// members; their construction binds them, their destruction changes no JSON, and the
// element's reset() removes its JSON after every member has let go of it. The implicit
// copy assignment of such a class copies member by member in member order (attributes as
// values, the ID as text, lists element by element), which is the model's copy rule.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"
#include "VelkIo/ome/id.hpp"
#include "VelkIo/ome/link.hpp"

namespace OME {

template <class Content>
class Element;

template <>
class Element<Object_of_Documents> : public Object_of_Documents {
 public:
  // The item at `where` of `list` (unbound for an empty position: the first write through
  // the element or one of its members appends a new item).
  Element(List_Document& list, Position where)
      : Object_of_Documents(list, where), content(*this, "") {}

  // The element's content map: the parent of its child lists.
  Object_of_Documents content;
};

template <>
class Element<Document<std::string>> : public Object_of_Documents {
 public:
  Element(List_Document& list, Position where)
      : Object_of_Documents(list, where), content(*this, "") {}

  // True when the element has text; has_value() tells whether the element map exists.
  explicit operator bool() const override { return content.has_value(); }
  // Writes the element's text (a string, else std::bad_variant_access before anything is
  // created), creating list, item and element map on the way.
  void set(const JSON::Value& value, bool quiet = false) override { content.set(value, quiet); }

  // The text; null when the element or its text is absent, or the content is no text.
  const std::string* read() const { return std::get_if<std::string>(content.value()); }
  // Writes the text (a signalled write), creating what is missing.
  void write(std::string_view text) { content.set(JSON::Value(text), false); }

  // A JSON value kept as its compact text: the parsed text, the null value when there is
  // none; text that is no JSON raises the JSON reader's error. Any value is written, null
  // as "null".
  JSON::Value read_json() const;
  void write_json(const JSON::Value& value);

  // An instant kept as local time text ("2024-03-05T14:07:09.000000042+01:00"); none when
  // there is no text or it does not read as an instant.
  std::optional<JSON::Time_Point> read_time() const;
  void write_time(JSON::Time_Point instant);

  // The element's text.
  Document<std::string> content;
};

template <class T>
class Element_with_ID : public Element<Object_of_Documents>, public Referable {
 public:
  // Binds the element and its "ID"; an element without ID gets a fresh one at once, which
  // also appends its item when `where` is empty.
  Element_with_ID(List_Document& list, Position where)
      : Element<Object_of_Documents>(list, where), id(*this, "ID", true) {}
  // The references linked to the element are unlinked; the JSON stays.
  ~Element_with_ID() override { drop_links(); }

  // A fresh number of the element's kind at once (copies call it so as not to share
  // their source's ID).
  virtual void reset_ID() { id.reset(); }

  // Removes the element from its list; the references linked to it are unlinked first.
  void reset() override {
    drop_links();
    Element<Object_of_Documents>::reset();
  }

  ID_of<T> id;

 protected:
  void unbind() override {
    drop_links();
    Element<Object_of_Documents>::unbind();
  }
};

template <>
class Element_with_ID<void> : public Element<Object_of_Documents> {
 public:
  using Element<Object_of_Documents>::Element;
};

// The manufacturer data of instrument parts: after the "ID" (if any), the text attributes
// "Manufacturer", "Model", "SerialNumber" and "LotNumber".
template <class T>
class Manufacturer_Specification_with_ID : public Element_with_ID<T> {
 public:
  Manufacturer_Specification_with_ID(List_Document& list, Position where)
      : Element_with_ID<T>(list, where),
        manufacturer(*this, "Manufacturer"),
        model(*this, "Model"),
        serial_number(*this, "SerialNumber"),
        lot_number(*this, "LotNumber") {}

  Document<std::string> manufacturer;
  Document<std::string> model;
  Document<std::string> serial_number;
  Document<std::string> lot_number;
};

}  // namespace OME

// Element views: the bases of every OME element class.
//
//   OME::Element<OME::Object_of_Documents>  one element map in its parent's list, with its
//                                           content view: the member "" that holds the
//                                           child element lists.
//   OME::Element<OME::Document<std::string>> a text element: the member "" is its text.
//   OME::Element_with_ID<T>                 an element with a subscribing "ID" of kind T
//                                           and reset_ID(); Element_with_ID<void> has none.
//
// An element class derives one of these and declares its attributes (OME::Document at the
// element, `*this` as parent) and child lists (OME::Array_of, OME::One_of in `content`) as
// members; their construction binds them, their destruction changes no JSON, and the
// element's reset() removes its JSON after every member has let go of it. The implicit
// copy assignment of such a class copies member by member in member order (attributes as
// values, the ID as text, lists element by element), which is the model's copy rule.
#pragma once

#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"
#include "VelkIo/ome/id.hpp"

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

  // The element's text.
  Document<std::string> content;
};

template <class T>
class Element_with_ID : public Element<Object_of_Documents> {
 public:
  // Binds the element and its "ID"; an element without ID gets a fresh one at once, which
  // also appends its item when `where` is empty.
  Element_with_ID(List_Document& list, Position where)
      : Element<Object_of_Documents>(list, where), id(*this, "ID", true) {}

  // A fresh number of the element's kind at once (copies call it so as not to share
  // their source's ID).
  virtual void reset_ID() { id.reset(); }

  ID_of<T> id;
};

template <>
class Element_with_ID<void> : public Element<Object_of_Documents> {
 public:
  using Element<Object_of_Documents>::Element;
};

}  // namespace OME

// OME::Annotation: the view of one "XMLAnnotation" element of the document's structured
// annotations, and the base of the extension annotation classes.
//
// An annotation holds its "ID" (prefix "Annotation"), "Namespace", an optional
// "Description" text and an optional "Value" element whose content is free XML. The
// makers keep what OME-XML has no place for in one extension annotation per element: an
// XMLAnnotation whose namespace names the element kind and whose "Value" holds one
// "extension" element. OME::Extension_Annotation is the base of those classes; an element
// owns its extension through an owning reference (reference.hpp), which finds it by its
// namespace, creates it on demand, copies it with a fresh ID and removes it with its last
// holder.
#pragma once

#include <string>

#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"

namespace OME {

class Annotation : public Element_with_ID<Annotation> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Annotation;

  // Binds the annotation at `where` of `list` (unbound for an empty position: the fresh
  // "ID" appends the item at once); a non-null `name_space` is written as its "Namespace"
  // (nothing changes when it is stored already).
  Annotation(List_Document& list, Position where, const char* name_space = nullptr);
  ~Annotation() override;

  // Copies the annotation's own members: the "ID" text (a fresh one when `other` has
  // none), "Namespace" and the "Description" text, each removed when `other` has none;
  // "Value" is removed when `other` has none, its content is not copied (extension
  // classes copy theirs member by member).
  Annotation& operator=(const Annotation& other);

  // The "Namespace" and "Description" texts; null when absent or not text.
  const std::string* name_space() const { return name_space_.read(); }
  const std::string* description() const { return description_.read(); }

 protected:
  Document<std::string> name_space_;
  Text_Child description_;
  One_of<Element<Object_of_Documents>> value_;
};

// An extension annotation: the annotation and, in its "Value", the one "extension" element.
// A class derived from it binds its attributes on `extension_` and its children in
// `extension_.content`, and provides its namespace as `name_space_value`:
//
//   class Detector::Extension : public Extension_Annotation {
//    public:
//     static constexpr auto name_space_text = extension_name_space("/ome/detector/extension");
//     static constexpr const char* name_space_value = name_space_text.c_str();
//     Extension(List_Document& list, Position where)
//         : Extension_Annotation(list, where, name_space_value) {}
//     Quantity_Attributes<Time> dead_time{extension_, "dead_time", "dead_time_unit"};
//   };
//
// Its implicit copy is the extension's copy rule: the annotation's members, "extension"
// (removed when the source has none), then its own members in order.
class Extension_Annotation : public Annotation {
 public:
  ~Extension_Annotation() override;

 protected:
  Extension_Annotation(List_Document& list, Position where, const char* name_space)
      : Annotation(list, where, name_space), extension_(value_.content, "extension") {}

  One_of<Element<Object_of_Documents>> extension_;
};

}  // namespace OME

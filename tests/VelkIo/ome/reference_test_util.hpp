// Element classes of the reference tests, declared as the model's element classes are:
//
//   Target     an element with an ID that lives in the test extension's "target" list (so
//              its search list exists only while the first owner's extension is linked,
//              as the dyes of the first project's extension do);
//   Extension  an extension annotation with a limited enumeration, a quantity and the
//              target list;
//   Owner      an element that owns an Extension and routes its "Kind" into it;
//   User       an element that names targets.
//
// A Scene holds a document with lists of owners and users under the OME element, which the
// document's own resolution does not visit: tests resolve them when they choose to.
#pragma once

#include <optional>
#include <string>

#include "ome_test_util.hpp"
#include "VelkIo/ome/root.hpp"

namespace reference_test {

enum class Kind : unsigned char { light, dark, other, glowing };

}  // namespace reference_test

template <>
struct JSON::String_Cast<reference_test::Kind, 0> : JSON::Enum_Strings<reference_test::Kind> {
  static const Table& map() {
    using reference_test::Kind;
    static const Table table{
        {Kind::light, "Light"}, {Kind::dark, "Dark"}, {Kind::other, "Other"},
        {Kind::glowing, "Glowing"}};
    return table;
  }
};

namespace reference_test {

class Target : public OME::Element_with_ID<Target> {
 public:
  static constexpr OME::ID_Kind id_kind = OME::ID_Kind::Dye;
  using Element_with_ID<Target>::Element_with_ID;
};

class Extension : public OME::Extension_Annotation {
 public:
  static constexpr auto name_space_text = OME::extension_name_space("/test/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(OME::List_Document& list, OME::Position where)
      : Extension_Annotation(list, where, name_space_value) {}

  OME::Document<std::string, JSON::Enum_Range<Kind, Kind::glowing, Kind::glowing>> other_kind{
      extension_, "other_kind"};
  OME::Quantity_Attributes<OME::Time> delay{extension_, "delay", "delay_unit"};
  OME::Array_of<Target> targets{extension_.content, "target"};
};

class Owner : public OME::Element_with_ID<void> {
 public:
  Owner(OME::List_Document& list, OME::Position where) : Element_with_ID<void>(list, where) {}

  std::optional<Kind> kind() const {
    return OME::read_routed(kind_, Kind::other, extension, &Extension::other_kind);
  }
  void set_kind(Kind value) {
    OME::write_routed(value, kind_, Kind::other, extension, &Extension::other_kind);
  }
  std::optional<double> delay_in_seconds() const { return extension.read(&Extension::delay); }
  void set_delay(OME::Quantity<OME::Time> delay) { extension->delay.write(delay); }

  void resolve_references() override { extension.resolve_references(); }

  OME::Document<std::string, JSON::Enum_Range<Kind, Kind::light, Kind::other>> kind_{*this, "Kind"};
  OME::Abstract_References annotation_references{content, "AnnotationRef"};
  OME::Reference<Extension> extension{annotation_references};
};

class User : public OME::Element_with_ID<void> {
 public:
  User(OME::List_Document& list, OME::Position where) : Element_with_ID<void>(list, where) {}

  void resolve_references() override { targets.resolve_references(); }

  OME::Array_of<OME::Reference<Target>> targets{content, "target_ref"};
};

// The owners of the scene under construction (one scene at a time).
inline OME::Array_of<Owner>* scene_owners = nullptr;

// The targets live in the first owner's extension; without their list there are none.
inline OME::Array_of<Target>* referent_list(OME::Root&, const Target*) {
  if (!scene_owners || scene_owners->empty()) return nullptr;
  Extension* extension = scene_owners->front().extension.referent();
  return extension && extension->targets.has_value() ? &extension->targets : nullptr;
}
inline OME::Array_of<Target>& provide_referent_list(OME::Root&, const Target*) {
  return scene_owners->front().extension->targets;
}

struct Scene {
  explicit Scene(const std::string& inner)
      : root(ome_test::document(inner)),
        owners(root.ome().content, "Owner"),
        users(root.ome().content, "User") {
    scene_owners = &owners;
  }
  ~Scene() { scene_owners = nullptr; }

  // One resolution of users, then owners (run again as resolution rules say).
  void resolve() {
    OME::Resolution::run(root, [this] {
      users.resolve_references();
      owners.resolve_references();
    });
  }

  OME::Root root;
  OME::Array_of<Owner> owners;
  OME::Array_of<User> users;
};

// An XMLAnnotation of the test extension's namespace.
inline std::string extension_annotation(const std::string& id, const std::string& attributes = "") {
  return "<XMLAnnotation ID=\"" + id + "\" Namespace=\"" + Extension::name_space_value +
         "\"><Value><extension" + attributes + "/></Value></XMLAnnotation>";
}

}  // namespace reference_test

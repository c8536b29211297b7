// IDs of OME elements and their registries.
//
// Sixteen kinds of element carry an "ID": the kind's prefix, a colon and, as a rule, a
// decimal number ("Image:12"). OME::ID_of<T> is the view of that attribute for the kind T
// (an element class whose `static constexpr ID_Kind id_kind` names its kind). It keeps
// the document root's registry of its kind up to date: one sorted multiset of the numbers
// that live ID views carry. An element's own ID is subscribing: it gets the number after
// the largest registered one when it has none. A reference's ID (not subscribing) only
// registers the number it carries, so a number's count is its element plus every
// reference that names it.
//
// Each view remembers the number it has registered and removes exactly that one entry
// again, so unregistering needs neither the JSON nor a readable text: destruction never
// fails and never removes another view's entry.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "VelkIo/ome/documents.hpp"

namespace OME {

// The ID kinds, in the order of the root's registries.
enum class ID_Kind : unsigned char {
  Project,
  Dye,
  Band,
  Dataset,
  Folder,
  Instrument,
  Light_Source,
  Detector,
  Objective,
  Filter,
  Image,
  Pixels,
  Channel,
  Shape,
  ROI,
  Annotation,
};
inline constexpr std::size_t id_kind_count = 16;

// The ID prefix of a kind: "Project", ..., "LightSource", ..., "Annotation".
std::string_view id_prefix(ID_Kind kind) noexcept;

// The kind of the element class T (const or not).
template <class T>
inline constexpr ID_Kind id_kind_of = std::remove_const_t<T>::id_kind;

using ID_Registry = std::multiset<int>;

// The work of OME::ID_of, for all kinds at once.
class Abstract_ID : public Document<std::string> {
 public:
  ~Abstract_ID() override;

  ID_Kind kind() const noexcept { return kind_; }
  std::string_view prefix() const noexcept { return id_prefix(kind_); }
  bool subscribing() const noexcept { return subscribing_; }

  // The text after the prefix and its colon, pointing into the stored text.
  // std::bad_variant_access without value, for a value that is no string, and for a text
  // that does not begin with the prefix and a colon.
  std::string_view string() const;
  // The number (an optional '-' and digits within the 32-bit range) as a 64-bit integer
  // Number, or for any other rest a string holding a copy of it.
  JSON::Value actual() const;
  // How many registered views of this kind carry this view's number; 0 without value or
  // without number.
  std::size_t count() const;

  // Registers the view under its current number, replacing what it had registered; a
  // view without value draws a fresh number (one after the largest registered) and writes
  // it. A fresh number beyond the 32-bit range raises OME::Invalid_Argument.
  void subscribe();
  // Removes the view's own registry entry, if it has one.
  void unsubscribe() noexcept;
  // Writes prefix, colon and the JSON text of `v` into the attribute; the registry is not
  // touched.
  void set_actual(const JSON::Value& v);

  // Stores a new ID text. A value that is no string, or a text without this kind's prefix
  // and colon, raises std::bad_variant_access before anything changes.
  void set(const JSON::Value& value, bool quiet = false) override;
  // Removes the attribute; a subscribing view gets a fresh number at once (when none is
  // left, OME::Invalid_Argument, and the view keeps its ID).
  void reset() override;

  // Copies the other view's text (prefix and rest, unchanged), or resets this view when
  // the other has none. The subscribing flag stays.
  Abstract_ID& operator=(const Abstract_ID& other);

 protected:
  Abstract_ID(Object_of_Documents& parent, const char* key, ID_Kind kind, bool subscribing);

  void bind() override;
  void unbind() override;

 private:
  ID_Registry& registry() const;
  // The number of the current text, none for a non-numeric rest; throws as string() does.
  std::optional<int> number() const;
  // The number a new ID of this kind gets.
  int fresh_number() const;

  ID_Kind kind_;
  bool subscribing_;
  std::optional<int> registered_;
};

template <class T>
class ID_of : public Abstract_ID {
 public:
  // The attribute `key` ("ID") of the element `parent`; `subscribing` for an element's own
  // ID, false for the ID a reference holds.
  ID_of(Object_of_Documents& parent, const char* key, bool subscribing)
      : Abstract_ID(parent, key, id_kind_of<T>, subscribing) {}

  ID_of& operator=(const ID_of& other) {
    Abstract_ID::operator=(other);
    return *this;
  }
};

}  // namespace OME

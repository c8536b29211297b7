// The documents out of which every OME view is made (see view.hpp for how they link):
//
//   OME::Object_of_Documents  a view of one JSON map: an element, an element's content, the
//                             document root. Base of every element class.
//   OME::List_Document        a view of the JSON list under one child element name in a
//                             content map. Base of OME::Array_of and OME::One_of (lists.hpp).
//   OME::Document<T, P...>    a typed attribute of an element (a JSON::Document, see
//                             VelkIo/json/document.hpp for what its set() accepts). When it
//                             binds, stored text that the XML reader left in a numeric or
//                             Boolean attribute is converted in place. read() and write()
//                             give and take the attribute's native value.
//
// Views never own JSON: the tree belongs to the OME::Root at the top of every parent chain.
// They bind at construction to JSON that exists, and the first write through an unbound
// view creates what is missing (JSON::Proxy::get_value). Removing or replacing a map or a
// list first lets go of every view beneath it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "VelkIo/json/document.hpp"
#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/view.hpp"

namespace OME {

class Root;
class List_Document;
template <class T, class... P>
class Document;

// The position of an element's item in its parent's JSON list; none for a view that has
// no item (yet).
using Position = JSON::Proxy::Position;

class Object_of_Documents : public JSON::Document<JSON::Object>, public View {
 public:
  // The member `key` of `parent`'s map (the content "" of an element, for instance).
  Object_of_Documents(Object_of_Documents& parent, const char* key);
  // The item at `where` of `list` (an element); unbound for an empty position, and the
  // first write through the view or a view beneath appends a new item.
  Object_of_Documents(List_Document& list, Position where);
  ~Object_of_Documents() override;

  // In element classes, Document<T> means the attribute document OME::Document<T>, not the
  // JSON::Document that this class derives (whose name would otherwise be found first).
  template <class T, class... P>
  using Document = ::OME::Document<T, P...>;

  // Element classes copy member by member; the map document itself has nothing of its own
  // to copy.
  Object_of_Documents& operator=(const Object_of_Documents&) noexcept { return *this; }

  // Replaces the whole map (the value must be a map, else std::bad_variant_access); the
  // views beneath let go of the old map and bind to the new one as at construction.
  void set(const JSON::Value& value, bool quiet = false) override;
  // Removes the map from its parent after the views beneath have let go of it. The root
  // cannot be reset (std::invalid_argument "Cannot reset root model").
  void reset() override;

  // Links the element's references to their targets; nothing in the base.
  virtual void resolve_references() {}

  // The document root that owns the tree.
  Root& root();
  const Root& root() const;

 protected:
  // Copies `other`'s whole map into this element (or removes this one when `other` has
  // none), for elements whose members are not all views of their own.
  void assign_map(const Object_of_Documents& other);

  void bind() override;
  void unbind() override;

 private:
  friend class Root;
  friend class Resolution;
  explicit Object_of_Documents(JSON::Value&& document);

  // The resolution pass that last resolved this element (see resolution.hpp).
  std::uint64_t resolved_in_ = 0;
};

class List_Document : public JSON::Document<JSON::Array>, public View {
 public:
  // The list under `key` in `parent`'s map. A null value there becomes an empty list;
  // any other kind of value than a list raises std::bad_variant_access.
  List_Document(Object_of_Documents& parent, const char* key);
  ~List_Document() override;

  // Copies are element-wise (OME::Array_of, OME::One_of).
  List_Document& operator=(const List_Document&) = delete;

  // Replaces the whole list; the element views are rebuilt over the new items.
  void set(const JSON::Value& value, bool quiet = false) override;
  // Removes the list, with its items, from the parent map after the views beneath let go.
  void reset() override;

  // The position of the first item; none when the list is absent or empty.
  Position first_position();
  // The list, created with its path when missing.
  JSON::Array& get_list();

  // A number that changes whenever views are added to or removed from the list, unique
  // among all lists of the process: what was found in a list stays valid while it holds.
  std::uint64_t generation() const noexcept { return generation_; }

 protected:
  void bind() override;
  void unbind() override;
  void touch() noexcept;

 private:
  std::uint64_t generation_;
};

// Takes back what writes through one view create on demand. Made before the writes, it
// notes the outermost place on the way from the document root down to the view that does
// not exist yet; undo() removes that place again, with everything created beneath it,
// after the views beneath have let go of it. When every place existed, undo() changes
// nothing: what the writes changed in existing places is the caller's to take back.
class Creation {
 public:
  explicit Creation(JSON::Proxy& view) noexcept;
  void undo() noexcept;

 private:
  JSON::Proxy* outermost_ = nullptr;
  View* view_ = nullptr;  // the view of that place, whose views beneath let go first
};

namespace detail {

// Binds a member proxy to its key when the parent's map holds it, else unbinds it.
void bind_member(JSON::Proxy& proxy);
// Turns a bound null value into an empty list; another kind raises std::bad_variant_access.
void promote_list(JSON::Proxy& proxy);

// The typed value of attribute text as the XML reader stores it; std::bad_variant_access
// for text that does not convert. The empty text gives 0, which stored files may hold.
JSON::Value integer_of_text(const std::string& text);  // decimal signed 64-bit integer
JSON::Value number_of_text(const std::string& text);   // finite floating number
JSON::Value double_of_text(const std::string& text);   // also "NaN", "Infinity", non-finite
JSON::Value boolean_of_text(const std::string& text);  // exactly "true" or "false"

template <class T>
inline constexpr bool converts_text =
    std::is_same_v<T, long long> || std::is_same_v<T, JSON::Number> ||
    std::is_same_v<T, double> || std::is_same_v<T, JSON::Boolean>;

// The enumeration of a text policy (JSON::Enum, JSON::Enum_Range, JSON::Enum_Values), or void.
template <class P>
struct enumeration_of {
  using type = void;
};
template <class E>
struct enumeration_of<JSON::Enum<E>> {
  using type = E;
};
template <class E, E lo, E hi>
struct enumeration_of<JSON::Enum_Range<E, lo, hi>> {
  using type = E;
};
template <class E, E... v>
struct enumeration_of<JSON::Enum_Values<E, v...>> {
  using type = E;
};
template <class... P>
struct first_enumeration {
  using type = void;
};
template <class P, class... Rest>
struct first_enumeration<P, Rest...> {
  using type = std::conditional_t<std::is_void_v<typename enumeration_of<P>::type>,
                                  typename first_enumeration<Rest...>::type,
                                  typename enumeration_of<P>::type>;
};

// The native type of an attribute: its enumeration, or bool, long long or double.
template <class T, class... P>
struct native_of {
  using type = typename first_enumeration<P...>::type;
};
template <class... P>
struct native_of<JSON::Boolean, P...> {
  using type = bool;
};
template <class... P>
struct native_of<long long, P...> {
  using type = long long;
};
template <class... P>
struct native_of<JSON::Number, P...> {
  using type = double;
};
template <class... P>
struct native_of<double, P...> {
  using type = double;
};

}  // namespace detail

template <class T, class... P>
class Document : public JSON::Document<T, P...>, public View {
  using Native = typename detail::native_of<T, P...>::type;
  static constexpr bool is_plain_text = std::is_same_v<T, std::string> && std::is_void_v<Native>;

 public:
  // The attribute `key` of the element `parent`. A numeric or Boolean attribute that holds
  // text is converted in place (a signalled write); text that does not convert raises
  // std::bad_variant_access and stays as it is. The key is kept, not copied.
  Document(Object_of_Documents& parent, const char* key)
      : JSON::Document<T, P...>(parent, key), View(&parent) {
    convert_stored_text();
  }

  // The attribute's native value:
  //   a text attribute: a pointer to the text, null when absent or not text;
  //   an enumeration attribute: the enumerator of the stored text;
  //   JSON::Boolean: bool; long long: long long; JSON::Number, double: double (a double
  //   attribute also reads "NaN", "Infinity" and "-Infinity").
  // The others are optional, empty when absent; with a JSON::Default they are the plain
  // type and read the default while absent. A stored value of another kind, or a text
  // outside the enumeration's table, raises std::bad_variant_access.
  auto read() const {
    const JSON::Value* stored = this->value();
    if constexpr (is_plain_text) {
      return stored ? std::get_if<std::string>(stored) : nullptr;
    } else if constexpr (JSON::Document<T, P...>::has_default) {
      return stored->template get<Native>();
    } else {
      return stored ? std::optional<Native>(stored->template get<Native>()) : std::nullopt;
    }
  }

  // Stores a native value (a signalled write) through set(), which refuses what the
  // attribute does not take (std::bad_variant_access; NaN and the infinities are refused
  // by a JSON::Number attribute); an enumerator without text raises std::out_of_range.
  void write(std::conditional_t<is_plain_text, std::string_view, Native> native) {
    if constexpr (std::is_enum_v<Native>)
      this->set(JSON::Value(JSON::String_Cast<Native, 0>::from(native)), false);
    else
      this->set(JSON::Value(native), false);
  }

 protected:
  void bind() override {
    detail::bind_member(*this);
    convert_stored_text();
  }
  void unbind() override { this->set_position(std::nullopt); }

 private:
  void convert_stored_text() {
    if constexpr (detail::converts_text<T>) {
      const auto* text = std::get_if<std::string>(JSON::Proxy::value());
      if (!text) return;
      if constexpr (std::is_same_v<T, long long>)
        this->set(detail::integer_of_text(*text), false);
      else if constexpr (std::is_same_v<T, JSON::Number>)
        this->set(detail::number_of_text(*text), false);
      else if constexpr (std::is_same_v<T, double>)
        this->set(detail::double_of_text(*text), false);
      else
        this->set(detail::boolean_of_text(*text), false);
    }
  }
};

}  // namespace OME

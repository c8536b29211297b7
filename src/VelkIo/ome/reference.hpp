// References between the elements of an OME document.
//
//   OME::Reference<T>          one element that names an element of kind T by its "ID"
//                              ("ImageRef", "DatasetRef", "dye_reference", the settings
//                              elements), with a link to the referent's view. A const T is
//                              a reference that does not go on into its referent's own
//                              references when it is resolved.
//   OME::Abstract_Reference    one "AnnotationRef" entry: an annotation's ID, of any kind.
//   OME::Abstract_References   an element's "AnnotationRef" list.
//
// A plain reference lives as an item of a reference list (Array_of<Reference<T>>) or as an
// optional single child (One_of<Reference<T>>). An owning reference is made over its
// element's AnnotationRef list and links the element to its extension annotation (T
// derived from OME::Annotation): it takes the AnnotationRef entry whose annotation has T's
// namespace, creates annotation and entry on demand, copies the annotation as a new one
// with a fresh ID, and removes it when it is its last holder.
//
// The ID text in the tree is what counts; the link is a cache made by resolution (see
// resolution.hpp), by construction from a referent, or by creation on demand. A link is
// dropped when its referent goes (link.hpp). The const accessors never create anything
// and throw std::logic_error on an unlinked reference; the non-const ones create the
// referent when none is linked. An annotation created for a change that then throws (a
// setter refusing its value) goes again with everything made for it (Reference::Access).
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/resolution.hpp"

namespace OME {

class Band;
class Dataset;
class Detector;
class Dye;
class Filter;
class Folder;
class Image;
class Instrument;
class Light_Source;
class Objective;
class ROI;

// Where the referents of a kind live: the list in which resolution looks an ID up (null
// when the document has none) and the list to which a missing referent is appended
// (created on demand). Only the first project's extension is searched for dyes and bands,
// only the first instrument for its parts.
Array_of<Dye>* referent_list(Root& root, const Dye*);
Array_of<Dye>& provide_referent_list(Root& root, const Dye*);
Array_of<Band>* referent_list(Root& root, const Band*);
Array_of<Band>& provide_referent_list(Root& root, const Band*);
Array_of<Dataset>* referent_list(Root& root, const Dataset*);
Array_of<Dataset>& provide_referent_list(Root& root, const Dataset*);
Array_of<Folder>* referent_list(Root& root, const Folder*);
Array_of<Folder>& provide_referent_list(Root& root, const Folder*);
Array_of<Image>* referent_list(Root& root, const Image*);
Array_of<Image>& provide_referent_list(Root& root, const Image*);
Array_of<ROI>* referent_list(Root& root, const ROI*);
Array_of<ROI>& provide_referent_list(Root& root, const ROI*);
Array_of<Instrument>* referent_list(Root& root, const Instrument*);
Array_of<Instrument>& provide_referent_list(Root& root, const Instrument*);
Array_of<Light_Source>* referent_list(Root& root, const Light_Source*);
Array_of<Light_Source>& provide_referent_list(Root& root, const Light_Source*);
Array_of<Detector>* referent_list(Root& root, const Detector*);
Array_of<Detector>& provide_referent_list(Root& root, const Detector*);
Array_of<Objective>* referent_list(Root& root, const Objective*);
Array_of<Objective>& provide_referent_list(Root& root, const Objective*);
Array_of<Filter>* referent_list(Root& root, const Filter*);
Array_of<Filter>& provide_referent_list(Root& root, const Filter*);

// Whether a reference whose ID its search list lacks stays unlinked instead of failing the
// document ("Incomplete data"). The parts of an instrument may name what the model does
// not search: a part of an instrument other than the first, a light source other than a
// laser. An ID that no element of the document carries is never passed over.
inline bool missing_referent_is_passed_over(Root&, const void*, const JSON::Value&) {
  return false;
}
bool missing_referent_is_passed_over(Root& root, const Light_Source*, const JSON::Value& id);
bool missing_referent_is_passed_over(Root& root, const Detector*, const JSON::Value& id);
bool missing_referent_is_passed_over(Root& root, const Objective*, const JSON::Value& id);
bool missing_referent_is_passed_over(Root& root, const Filter*, const JSON::Value& id);

class Abstract_Reference : public Object_of_Documents {
 public:
  // The entry at `where` of `list`; its "ID" takes no part in the ID registries.
  Abstract_Reference(List_Document& list, Position where);
  ~Abstract_Reference() override;

  Abstract_Reference& operator=(const Abstract_Reference&) = delete;

  Document<std::string> id;
};

class Abstract_References : public Array_of<Abstract_Reference> {
 public:
  Abstract_References(Object_of_Documents& parent, const char* key)
      : Array_of<Abstract_Reference>(parent, key) {}

  // Does not read `other`: releases the element's owning references (each removes its
  // entry, and its annotation when it was the last holder), then removes the remaining
  // entries from the last. An existing list stays, empty; a missing one is not created.
  // A copy of an element so keeps none of the target's annotation references, and its
  // owning references then add entries for their copies. Assigning a list to itself
  // changes nothing.
  Abstract_References& operator=(const Abstract_References& other);

  // Removes an entry; an owning reference bound to it is reset instead (which removes the
  // entry, and the annotation when the reference was its last holder).
  iterator erase(iterator at);
  iterator remove(const JSON::Value& id) {
    auto at = find(id);
    return at == end() ? at : erase(at);
  }

 private:
  // The element's owning references: the views under the list that are no entries.
  std::vector<Object_of_Documents*> owning_references() const;
};

namespace detail {

// The annotation list of the document of `view`.
Array_of<Annotation>& annotation_list(Object_of_Documents& view);
// Deletes the annotation's view and removes its item from the annotation list.
void remove_annotation(Annotation& annotation) noexcept;
// Deletes the entry bound to `item` and removes the item.
void erase_entry(Abstract_References& entries, Position item) noexcept;
[[noreturn]] void throw_missing(const JSON::Value& id);
[[noreturn]] void throw_unlinked(ID_Kind kind);

}  // namespace detail

template <class T>
class Reference : public Element<Object_of_Documents>, private Link {
  using X = std::remove_const_t<T>;

 private:
  struct Made;

 public:
  // The referent of an owning reference for a change that may fail: created when none is
  // linked, and taken back (annotation, entry and the places made for them) when the
  // scope that holds this ends by an exception, so that a setter that throws leaves the
  // document as it found it. A referent that was linked before stays in any case.
  class Access {
   public:
    explicit Access(Reference& reference)
        : reference_(reference), exceptions_(std::uncaught_exceptions()) {
      referent_ = reference.referent_ ? reference.referent_
                                      : &reference.create(made_.emplace(reference), [](X&) {});
    }
    Access(const Access&) = delete;
    ~Access() {
      if (made_ && std::uncaught_exceptions() > exceptions_) reference_.take_back(*made_);
    }
    T& operator*() const noexcept { return *referent_; }
    T* operator->() const noexcept { return referent_; }

   private:
    Reference& reference_;
    int exceptions_;
    std::optional<Made> made_;
    T* referent_ = nullptr;
  };

  // A plain reference bound to the item at `where` of `list` (lists and optional children
  // build theirs so); its "ID" number is registered when present. Unlinked.
  Reference(List_Document& list, Position where)
      : Element<Object_of_Documents>(list, where), id(*this, "ID", false), owning_(false) {}
  // A plain reference at `where` of `list` (an empty position appends the item) naming
  // `referent` and linked to it.
  Reference(List_Document& list, Position where, T& referent) : Reference(list, where) {
    assign(referent);
  }
  // The owning reference of an element over its "AnnotationRef" list: unbound, without
  // ID and unlinked until it is resolved or its referent is created.
  explicit Reference(Abstract_References& annotation_references)
      : Element<Object_of_Documents>(annotation_references, std::nullopt),
        id(*this, "ID", false),
        owning_(true) {
    static_assert(std::is_base_of_v<Annotation, X>, "an owning reference names an annotation");
  }
  // Leaves the JSON as it is; an owning reference that is its annotation's last holder
  // (count 2: the annotation and itself) removes the annotation first.
  ~Reference() override;

  // A plain reference takes `other`'s ID text (it moves to the end of its list) and stays
  // unlinked until resolved. An owning reference releases its annotation, then makes a
  // copy of `other`'s (resolved first when unlinked) with a fresh ID in this document.
  // Without ID (or annotation) on the other side, this reference is left reset.
  Reference& operator=(const Reference& other);

  bool owning() const noexcept { return owning_; }

  // The linked referent; null while unlinked. Creates nothing.
  T* referent() const noexcept { return referent_; }
  // The linked referent; std::logic_error while unlinked.
  T& operator*() const { return linked_referent(); }
  T* operator->() const { return &linked_referent(); }
  // The referent, created when none is linked (appended to its list with a fresh ID, an
  // annotation with an AnnotationRef entry for an owning reference). No search is made.
  T& get_referent();
  T& operator*() { return get_referent(); }
  // The same; for an owning reference through Access, so that an annotation created for
  // an expression that ends by an exception goes again.
  auto operator->() {
    if constexpr (std::is_base_of_v<Annotation, X>)
      return Access(*this);
    else
      return &get_referent();
  }

  // What `read()` of a member of the referent gives (attribute, text child, quantity),
  // or the empty value of that type (none, null, false) while unlinked. Creates nothing.
  template <class M>
  auto read(M X::*member) const {
    using Result = decltype((std::declval<const X&>().*member).read());
    return referent_ ? (referent_->*member).read() : Result{};
  }
  // What `get` gives of the referent, or its empty value while unlinked.
  template <class F>
    requires(!std::is_member_pointer_v<F> && std::is_invocable_v<F&, const X&>)
  auto read(F get) const {
    using Result = std::invoke_result_t<F&, const X&>;
    return referent_ ? Result(get(*referent_)) : Result{};
  }

  // Links `referent` and writes its ID; an owning reference first appends an
  // AnnotationRef entry and binds to it.
  void set_referent(T& referent);
  // Links `referent` and writes its ID (set_referent for an owning reference).
  void assign(T& referent);

  // Removes the reference: its ID, link and item. An owning reference removes its entry,
  // and its annotation when it was the last holder; it stays unbound.
  void reset() override;
  // Links an unlinked reference: by ID in its kind's search list (a missing list leaves
  // it unlinked; an ID the list lacks raises OME::Invalid_Argument "Incomplete data:
  // missing {}."), an owning reference by namespace through its element's AnnotationRef
  // entries (entries that name no annotation are passed over). Then, unless T is const,
  // resolves the referent's own references.
  void resolve_references() override;

  ID_of<X> id;

 protected:
  // The JSON above is going: drop the link (and remove an owned annotation whose last
  // holder this is) while the ID can still be counted.
  void unbind_children() override {
    let_go(owning_);
    Element<Object_of_Documents>::unbind_children();
  }

 private:
  // The places that creating the annotation of an owning reference makes on demand: the
  // document's annotation list and the element's AnnotationRef list, with their paths.
  struct Made {
    explicit Made(Reference& reference)
        : annotations(detail::annotation_list(reference)), entries(reference.entries()) {}
    void undo() noexcept {
      entries.undo();
      annotations.undo();
    }
    Creation annotations;
    Creation entries;
  };

  // Creates the annotation of an owning reference, fills it with `fill` (a copy, say) and
  // links it; when that fails, the annotation goes again and so do the places `made` notes.
  template <class F>
  T& create(Made& made, F&& fill);
  // Removes the annotation created with `made`, its entry and the places made for them.
  void take_back(Made& made) noexcept;

  T& linked_referent() const {
    if (!referent_) detail::throw_unlinked(id.kind());
    return *referent_;
  }
  void link(T& referent) noexcept {
    referent_ = &referent;
    attach(const_cast<X&>(referent));
  }
  void dropped() noexcept override {
    referent_ = nullptr;
    if (owning_) unbind_all();  // the entry names an annotation that is gone
  }
  // Drops the link; with `remove_if_last`, removes the annotation of which this reference
  // was the last holder.
  void let_go(bool remove_if_last) noexcept;
  void unbind_all() noexcept {
    Element<Object_of_Documents>::unbind_children();
    Object_of_Documents::unbind();
  }
  Abstract_References& entries() { return static_cast<Abstract_References&>(*parent()); }
  void go_on() {
    if constexpr (!std::is_const_v<T>) Resolution::resolve(*referent_);
  }
  void resolve_by_id();
  bool resolve_by_name_space();
  // The referent to copy from: an owning reference that is not linked is resolved first.
  T* copy_source() const;

  T* referent_ = nullptr;
  bool owning_;
};

// The element a plain reference names: its referent when linked, else the element of its
// kind's search list that carries the reference's "ID" (a copied reference is linked only
// when it is resolved again); null when there is none. Creates nothing.
template <class T>
T* named_referent(const Reference<T>& reference) {
  if (T* linked = reference.referent()) return linked;
  const JSON::Value* name = reference.id.value();
  if (!name) return nullptr;
  using X = std::remove_const_t<T>;
  auto* list = referent_list(const_cast<Root&>(reference.root()), static_cast<const X*>(nullptr));
  if (!list) return nullptr;
  auto found = list->find(*name);
  return found == list->end() ? nullptr : &*found;
}

// ---- limited enumerations routed into an extension -----------------------------------
//
// An OME attribute `base` that takes only part of the enumeration E (a JSON::Enum_Range or
// JSON::Enum_Values attribute) holds the catch-all `other` for the rest, which the
// extension's attribute `extra` then holds.

// The value of `base`; when it is `other` and the linked extension has `extra`, the
// enumerator `extra` names (any of the table). None without `base`.
template <class E, class Base, class X, class Extra>
std::optional<E> read_routed(const Base& base, E other, const Reference<X>& extension,
                             Extra X::*extra) {
  std::optional<E> value = base.read();
  if (value != other) return value;
  const X* linked = extension.referent();
  if (!linked || !(linked->*extra).has_value()) return value;
  return (linked->*extra).read();
}

// Writes `value` to `base` when it takes it; otherwise `other` to `base`, then (creating
// the extension when missing) `value` to `extra`. An enumerator without text raises
// std::out_of_range before anything is written, so that a refused value never replaces
// the stored one.
template <class E, class Base, class X, class Extra>
void write_routed(E value, Base& base, E other, Reference<X>& extension, Extra X::*extra) {
  (void)JSON::String_Cast<E, 0>::from(value);
  if (Base::allows(value)) return base.write(value);
  // The extension first: when it cannot be made, or `base` then refuses, nothing stays.
  typename Reference<X>::Access made(extension);
  ((*made).*extra).write(value);
  base.write(other);
}

// ---- Reference<T> ---------------------------------------------------------------------

template <class T>
Reference<T>::~Reference() {
  let_go(owning_);
}

template <class T>
void Reference<T>::let_go(bool remove_if_last) noexcept {
  T* gone = referent_;
  if (!gone) return;
  referent_ = nullptr;
  detach();
  if constexpr (std::is_base_of_v<Annotation, X>) {
    // The annotation's own ID and this reference's are the holders counted.
    bool last = false;
    try {
      last = remove_if_last && id.count() == 2;
    } catch (const std::bad_variant_access&) {  // an entry rewritten behind the view
    }
    if (last) detail::remove_annotation(const_cast<X&>(*gone));
  }
}

template <class T>
Reference<T>& Reference<T>::operator=(const Reference& other) {
  if (this == &other) return *this;
  reset();
  if (owning_) {
    if constexpr (std::is_base_of_v<Annotation, X>) {
      const T* source = other.copy_source();
      if (!source) return *this;
      Made made(*this);
      create(made, [source](X& copy) {
        copy = *source;
        copy.reset_ID();  // never the source's number
      });
    }
    return *this;
  }
  if (const JSON::Value* name = other.id.value()) id.set(*name, false);
  return *this;
}

template <class T>
T* Reference<T>::copy_source() const {
  if constexpr (std::is_base_of_v<Annotation, X>) {
    // Linking is a cache of what the tree says; a source copied before its document was
    // resolved is linked now.
    if (!referent_ && owning_) const_cast<Reference&>(*this).resolve_by_name_space();
  }
  return referent_;
}

template <class T>
template <class F>
T& Reference<T>::create(Made& made, F&& fill) {
  auto& annotations = detail::annotation_list(*this);
  std::optional<typename Array_of<Annotation>::iterator> created;
  try {
    created = annotations.template emplace_back<X>();
    fill(static_cast<X&>(**created));
    set_referent(static_cast<X&>(**created));
  } catch (...) {  // e.g. no AnnotationRef entry could be made: the annotation goes again
    if (created) annotations.erase(*created);
    made.undo();
    throw;
  }
  return static_cast<X&>(**created);
}

template <class T>
void Reference<T>::take_back(Made& made) noexcept {
  try {
    reset();  // the annotation (of which this reference is the only holder) and its entry
  } catch (...) {
  }
  made.undo();
}

template <class T>
T& Reference<T>::get_referent() {
  if (referent_) return *referent_;
  if constexpr (std::is_base_of_v<Annotation, X>) {
    Made made(*this);
    return create(made, [](X&) {});
  } else {
    X& created = *provide_referent_list(root(), static_cast<const X*>(nullptr)).emplace_back();
    set_referent(created);
    return created;
  }
}

template <class T>
void Reference<T>::set_referent(T& referent) {
  const JSON::Value& name = *referent.id.value();
  // The entry first: when it cannot be made, nothing is linked.
  if (owning_) {
    auto entry = entries().emplace_back();
    set_position(entry->position());
    bind_children();
    entry->id.set(name, false);
  }
  link(referent);
  id.set(name, false);
}

template <class T>
void Reference<T>::assign(T& referent) {
  if (owning_) return set_referent(referent);
  link(referent);
  id.set(*referent.id.value(), false);
}

template <class T>
void Reference<T>::reset() {
  if (owning_) {
    const Position entry = referent_ ? position() : std::nullopt;
    let_go(true);
    unbind_all();
    if (entry) detail::erase_entry(entries(), *entry);
    return;
  }
  if (id.has_value()) id.reset();
  let_go(false);
  Element<Object_of_Documents>::reset();
}

template <class T>
void Reference<T>::resolve_references() {
  if (referent_) return go_on();
  if (owning_) {
    if (resolve_by_name_space()) go_on();
    return;
  }
  resolve_by_id();
}

template <class T>
void Reference<T>::resolve_by_id() {
  if constexpr (!std::is_base_of_v<Annotation, X>) {
    const JSON::Value* name = id.value();
    Resolution* pass = Resolution::active(*this);
    Array_of<X>* list = referent_list(root(), static_cast<const X*>(nullptr));
    if (!list) {
      if (name && pass) pass->deferred();
      return;
    }
    if (!name) return;
    auto found = Resolution::find(pass, *list, *name);
    if (found == list->end()) {
      if (!missing_referent_is_passed_over(root(), static_cast<const X*>(nullptr), *name))
        detail::throw_missing(*name);
      return;
    }
    link(*found);
    if (pass) pass->linked();
    go_on();
  }
}

template <class T>
bool Reference<T>::resolve_by_name_space() {
  if constexpr (std::is_base_of_v<Annotation, X>) {
    // Bound without link: its annotation has gone; look again.
    if (position()) unbind_all();
    Abstract_References& references = entries();
    if (references.empty()) return false;
    Array_of<Annotation>& annotations = detail::annotation_list(*this);
    Resolution* pass = Resolution::active(*this);
    for (auto& entry : references) {
      const JSON::Value* name = entry.id.value();
      if (!name) continue;
      auto found = Resolution::find(pass, annotations, *name);
      if (found == annotations.end()) continue;
      const std::string* name_space = found->name_space();
      if (!name_space || *name_space != X::name_space_value) continue;
      // Annotations are read as plain ones; the one found is viewed as its class now.
      if (!dynamic_cast<X*>(&*found)) annotations.template cast<X>(found);
      set_position(entry.position());
      bind_children();
      link(static_cast<X&>(*found));
      if (pass) pass->linked();
      return true;
    }
  }
  return false;
}

}  // namespace OME

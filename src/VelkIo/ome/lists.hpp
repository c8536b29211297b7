// Child lists of OME elements.
//
//   OME::Array_of<T>  a repeated child: the JSON list under one child element name in a
//                     content map, and one owned view of class T per item, in item order.
//   OME::One_of<T>    an optional single child: the same list document, and the view of its
//                     first item as a base (so the child's members are reached directly).
//
// T is an element class with the constructor T(List_Document& list, Position where) (an
// Array_of may also hold classes derived from T, made with further arguments). Both
// templates keep their views and the JSON in step: every operation that removes or
// replaces items first destroys or unbinds the views of those items.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"

namespace OME {

namespace detail {

// The "ID" value of an element view's map, or null.
inline const JSON::Value* id_value(const Object_of_Documents& view) {
  const auto* map = std::get_if<JSON::Object>(view.JSON::Proxy::value());
  if (!map) return nullptr;
  auto it = map->find(std::string_view("ID"));
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace detail

// An iterator over the owned views of an Array_of that yields the view itself (V is T or
// const T), not its owning pointer.
template <class It, class V>
class Iterator_Adapter {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = std::remove_const_t<V>;
  using difference_type = std::ptrdiff_t;
  using pointer = V*;
  using reference = V&;

  Iterator_Adapter() = default;
  explicit Iterator_Adapter(It it) : it_(it) {}

  reference operator*() const { return **it_; }
  pointer operator->() const { return it_->get(); }
  Iterator_Adapter& operator++() {
    ++it_;
    return *this;
  }
  Iterator_Adapter operator++(int) { return Iterator_Adapter(it_++); }
  Iterator_Adapter& operator--() {
    --it_;
    return *this;
  }
  Iterator_Adapter operator--(int) { return Iterator_Adapter(it_--); }
  bool operator==(const Iterator_Adapter& other) const { return it_ == other.it_; }

  // The position in the list of owning pointers.
  It base() const { return it_; }

 private:
  It it_{};
};

template <class T>
class Array_of : public List_Document {
  using Views = std::list<std::unique_ptr<T>>;

 public:
  using value_type = T;
  using iterator = Iterator_Adapter<typename Views::iterator, T>;
  using const_iterator = Iterator_Adapter<typename Views::const_iterator, const T>;

  // Binds the list under `key` of `parent` (a content map) and builds one view per item.
  // When a view's constructor throws, the views built so far are destroyed again.
  Array_of(Object_of_Documents& parent, const char* key) : List_Document(parent, key) {
    build_views();
  }
  // Destroys the views front to back; the JSON stays.
  ~Array_of() override { clear_views(); }

  // Element-wise copy: the list is cut or grown at its end to the other's length (a
  // removed view takes its own item with it), then each element is assigned from the
  // other's element at the same place. An empty other removes the list's key.
  Array_of& operator=(const Array_of& other);

  iterator begin() { return iterator(views_.begin()); }
  iterator end() { return iterator(views_.end()); }
  const_iterator begin() const { return const_iterator(views_.begin()); }
  const_iterator end() const { return const_iterator(views_.end()); }
  std::size_t size() const noexcept { return views_.size(); }
  bool empty() const noexcept { return views_.empty(); }
  T& front() { return *views_.front(); }
  const T& front() const { return *views_.front(); }
  T& back() { return *views_.back(); }
  const T& back() const { return *views_.back(); }

  // Appends a new item (the list and its path are created when missing) and a view of
  // class U (T or derived from it) made from this list, the item's position and `args`.
  // When the constructor throws, the item is removed again.
  template <class U = T, class... Args>
  iterator emplace_back(Args&&... args) {
    return emplace<U>(end(), std::forward<Args>(args)...);
  }
  // The same, with item and view inserted before those of `before` (end(): appended).
  template <class U = T, class... Args>
  iterator emplace(iterator before, Args&&... args);

  // The first element whose "ID" equals `id` (JSON equality), or end().
  iterator find(const JSON::Value& id) { return iterator(find_id(views_, id)); }
  const_iterator find(const JSON::Value& id) const { return const_iterator(find_id(views_, id)); }
  // The first element whose owning pointer satisfies `predicate`, or end().
  template <class Predicate>
    requires std::is_invocable_r_v<bool, Predicate&, const std::unique_ptr<T>&>
  iterator find(Predicate predicate) {
    auto it = views_.begin();
    while (it != views_.end() && !predicate(*it)) ++it;
    return iterator(it);
  }

  // Destroys the element's view, then removes its item; the position after it.
  iterator erase(iterator at);
  // erase(find(id)); an ID that no element carries changes nothing (end()).
  iterator remove(const JSON::Value& id) {
    auto at = find(id);
    return at == end() ? at : erase(at);
  }

  // Replaces the view at `at` by a view of class U over the same item; the JSON stays, and
  // so do the positions of all views (iterators to `at` now yield the new view).
  template <class U>
  void cast(iterator at);

  // Resolves the references of every element, in list order.
  void resolve_references() {
    for (auto& view : views_) view->resolve_references();
  }

 protected:
  void unbind_children() override {
    clear_views();
    View::unbind_children();  // views beneath that are not items (owning references)
  }
  void bind_children() override {
    clear_views();
    build_views();
  }

 private:
  template <class List>
  static auto find_id(List& views, const JSON::Value& id) {
    auto it = views.begin();
    while (it != views.end()) {
      const JSON::Value* value = detail::id_value(**it);
      if (value && *value == id) break;
      ++it;
    }
    return it;
  }

  void build_views() {
    if (!JSON::Proxy::has_value()) return;
    touch();
    auto& list = get_list();
    try {
      for (auto it = list.begin(); it != list.end(); ++it)
        views_.push_back(std::make_unique<T>(*this, Position(it)));
    } catch (...) {
      clear_views();
      throw;
    }
  }
  void clear_views() noexcept {
    if (views_.empty()) return;
    touch();
    while (!views_.empty()) views_.pop_front();
  }
  // Destroys the last view, then removes the item it was bound to (if any).
  void pop_back_view();

  Views views_;
};

template <class T>
template <class U, class... Args>
typename Array_of<T>::iterator Array_of<T>::emplace(iterator before, Args&&... args) {
  static_assert(std::is_base_of_v<T, U>);
  auto& list = get_list();
  auto at = list.end();
  if (before != end())
    if (Position next = before->position()) at = *next;
  auto item = list.emplace(at);
  std::unique_ptr<T> view;
  try {
    view = std::make_unique<U>(*this, Position(item), std::forward<Args>(args)...);
  } catch (...) {
    list.erase(item);
    throw;
  }
  // Every item is an element: one that nothing was written into yet is an empty one
  // (its members, bound to keys it lacks, stay unbound).
  if (std::holds_alternative<std::monostate>(*item)) item->template emplace<JSON::Object>();
  touch();
  return iterator(views_.insert(before.base(), std::move(view)));
}

template <class T>
typename Array_of<T>::iterator Array_of<T>::erase(iterator at) {
  const Position item = at->position();
  touch();
  auto next = views_.erase(at.base());  // the view first: its ID still reads its item
  if (item) get_list().erase(*item);
  return iterator(next);
}

template <class T>
void Array_of<T>::pop_back_view() {
  erase(iterator(std::prev(views_.end())));
}

template <class T>
template <class U>
void Array_of<T>::cast(iterator at) {
  static_assert(std::is_base_of_v<T, U>);
  auto& slot = *at.base();
  std::unique_ptr<T> view = std::make_unique<U>(*this, slot->position());
  slot.swap(view);  // the old view is destroyed after the new one took its place
}

template <class T>
Array_of<T>& Array_of<T>::operator=(const Array_of& other) {
  if (this == &other) return *this;
  while (size() > other.size()) pop_back_view();
  while (size() < other.size()) emplace_back();
  if (other.empty()) {
    reset();
    return *this;
  }
  auto target = views_.begin();
  for (const auto& source : other.views_) **target++ = *source;
  return *this;
}

template <class T>
class One_of : public List_Document, public T {
 public:
  // Binds the list under `key` of `parent` (a content map) and the child T to its first
  // item; further items stay in the tree unseen and are removed with the list.
  One_of(Object_of_Documents& parent, const char* key)
      : List_Document(parent, key),
        T(static_cast<List_Document&>(*this), List_Document::first_position()) {}
  ~One_of() override = default;

  // The child's members are assigned from the other's; when the other has no such child
  // at all, this child is removed.
  One_of& operator=(const One_of& other) {
    if (this == &other) return *this;
    if (!other.List_Document::has_value()) {
      reset();
      return *this;
    }
    T::operator=(other);
    return *this;
  }

  // Removes the child and its whole list: the child's reset, then the list's. Reached
  // through either base, so a reset through a T& removes the list too.
  void reset() override {
    T::reset();
    List_Document::reset();
  }

  // On the One_of itself these are the list's: whether the child's list exists, the list.
  // Through a T& they are the child's.
  using List_Document::has_value;
  using List_Document::set;
  using List_Document::value;
  using List_Document::operator bool;

  T& child() noexcept { return *this; }
  const T& child() const noexcept { return *this; }
};

}  // namespace OME

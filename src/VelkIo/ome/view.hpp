// OME::View: the node that links every view of an OME document to the view it was built
// under, so that JSON is never removed while a view below it still points into it.
//
// Every view of the model (attribute, ID, element, content, child list, reference) is a
// JSON::Proxy that caches a pointer to its value, and also a View. A view links itself
// under its parent view when it is constructed and unlinks when it is destroyed; the
// links mirror the JSON: an element's attributes and content lie under the element, its
// child lists under its content, the list items under their list.
//
// Whatever removes or replaces JSON first walks the views beneath it:
//   unbind_children()  innermost views first: each lets go of its value (an ID leaves its
//                      registry, a list deletes its element views) while the JSON still
//                      exists; afterwards no view below points into it.
//   bind_children()    after a value was replaced: each view below looks its value up
//                      again by the same rules as at construction.
// So resets, list removals and whole-value writes never leave a dangling view behind,
// and the element classes need no code of their own for it: a class that declares its
// members as views is covered.
//
// The walks go down the view tree, whose depth is that of the element classes' nesting,
// not that of the document.
#pragma once

#include "VelkIo/json/proxy.hpp"

namespace OME {

class View {
 public:
  View(const View&) = delete;
  // Assignment copies values, never links: the views of the two sides stay where they are.
  View& operator=(const View&) noexcept { return *this; }

  // The views built under this one, in construction order.
  View* first_child() const noexcept { return first_; }
  View* next_sibling() const noexcept { return next_; }

 protected:
  explicit View(View* parent) noexcept;
  ~View();

  // This view alone: look its value up again / let go of it. Neither creates JSON.
  virtual void bind() = 0;
  virtual void unbind() = 0;
  // Every view beneath this one: bind_children() outermost first, unbind_children()
  // innermost first. A list overrides both, as its element views come and go with its
  // items.
  virtual void bind_children();
  virtual void unbind_children();

  // Stores `value` in `self` (this view's own proxy): when it differs from the stored one,
  // the views beneath let go of the old value and bind to the new one.
  void replace_value(JSON::Proxy& self, const JSON::Value& value, bool quiet);
  // Removes the value of `self` (this view's own proxy) after the views beneath let go.
  void remove_value(JSON::Proxy& self);

 private:
  friend class Creation;

  View* parent_;
  View* first_ = nullptr;  // children in construction order; first_->prev_ is the last one
  View* next_ = nullptr;
  View* prev_ = nullptr;
};

}  // namespace OME

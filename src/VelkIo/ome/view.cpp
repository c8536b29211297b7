/*
 * Keeps each view's children in a linked list and walks it, so that views release their JSON
 * before it changes and look it up again afterwards.
 */
#include "VelkIo/ome/view.hpp"

#include <cassert>

namespace OME {

View::View(View* parent) noexcept : parent_(parent) {
  if (!parent_) return;
  if (!parent_->first_) {
    parent_->first_ = this;
    prev_ = this;
  } else {
    // The first child's prev_ is the last child, so appending needs no walk.
    View* last = parent_->first_->prev_;
    last->next_ = this;
    prev_ = last;
    parent_->first_->prev_ = this;
  }
}

View::~View() {
  // Views are members of the views they are built under, or owned by their lists, so
  // children are always destroyed before their parent.
  assert(!first_);
  if (!parent_) return;
  View*& first = parent_->first_;
  if (this == first) {
    first = next_;
    // The new first child inherits the pointer to the last one.
    if (first) first->prev_ = prev_;
  } else {
    prev_->next_ = next_;
    if (next_)
      next_->prev_ = prev_;
    else
      first->prev_ = prev_;
  }
}

void View::replace_value(JSON::Proxy& self, const JSON::Value& value, bool quiet) {
  // An equal value leaves the views beneath bound.
  if (const JSON::Value* bound = self.JSON::Proxy::value(); bound && *bound == value) return;
  unbind_children();
  self.JSON::Proxy::set(value, quiet);
  bind_children();
}

void View::remove_value(JSON::Proxy& self) {
  unbind_children();
  self.JSON::Proxy::reset();
}

void View::bind_children() {
  for (View* child = first_; child; child = child->next_) {
    // Parent before child, as a child's lookup starts from its parent.
    child->bind();
    child->bind_children();
  }
}

void View::unbind_children() {
  for (View* child = first_; child; child = child->next_) {
    child->unbind_children();
    child->unbind();
  }
}

}  // namespace OME

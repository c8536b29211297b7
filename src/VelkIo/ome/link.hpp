// Links from references to the element views they point at.
//
// A reference keeps a plain pointer to its referent's view, and the referent may go first:
// erased from its list, reset, or removed with the list or the structured annotations that
// hold it. Every referent (an OME::Referable: each element with an ID) therefore keeps an
// intrusive list of the links that point at it and, when it goes, tells each of them
// (Link::dropped()) after unhooking it. A reference that goes first unhooks its link. So
// no reference ever reads a view that no longer exists.
//
// Links are bookkeeping of the views, not document data: copying a view copies none.
#pragma once

namespace OME {

class Referable;

class Link {
 public:
  Link(const Link&) = delete;
  Link& operator=(const Link&) noexcept { return *this; }

  bool linked() const noexcept { return target_ != nullptr; }
  // Hooks this link onto `target` (after unhooking it from any other).
  void attach(Referable& target) noexcept;
  // Unhooks this link; nothing when it is not linked.
  void detach() noexcept;

 protected:
  Link() = default;
  ~Link() { detach(); }

  // The referent is going; the link has been unhooked already. Must not reach the referent.
  virtual void dropped() noexcept = 0;

 private:
  friend class Referable;
  Referable* target_ = nullptr;
  Link* previous_ = nullptr;
  Link* next_ = nullptr;
};

class Referable {
 public:
  Referable(const Referable&) = delete;
  Referable& operator=(const Referable&) noexcept { return *this; }

 protected:
  Referable() = default;
  ~Referable() { drop_links(); }

  // Unhooks every link to this view and tells each that its referent goes.
  void drop_links() noexcept;

 private:
  friend class Link;
  Link* links_ = nullptr;
};

inline void Link::attach(Referable& target) noexcept {
  if (target_ == &target) return;
  detach();
  target_ = &target;
  next_ = target.links_;
  if (next_) next_->previous_ = this;
  target.links_ = this;
}

inline void Link::detach() noexcept {
  if (!target_) return;
  if (previous_)
    previous_->next_ = next_;
  else
    target_->links_ = next_;
  if (next_) next_->previous_ = previous_;
  target_ = nullptr;
  previous_ = next_ = nullptr;
}

inline void Referable::drop_links() noexcept {
  while (Link* link = links_) {
    link->detach();
    link->dropped();
  }
}

}  // namespace OME

// OME::Resolution: one pass that links the references of a document to their referents.
//
// References are resolved element by element, and a linked reference goes on into its
// referent's own references (a dataset into its images, a folder into its sub-folders).
// Within one pass every element is resolved once: reference cycles (a folder that lists
// itself or an ancestor) end, and a shared sub-tree is not walked again for every path to
// it. Lookups by ID go through a hash index per searched list, built once per pass.
//
// A reference whose search list does not exist yet (the dyes of the first project's
// extension, before that extension is linked) is passed over; when a later link of the
// same pass may have made it exist, the whole pass runs again.
//
// The pass lives in the document root while it runs; an element resolved outside a pass
// opens one for the references it goes on into.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/documents.hpp"
#include "VelkIo/ome/lists.hpp"

namespace OME {

class Resolution {
 public:
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  // Runs `pass` as a resolution pass of `root`, and again while a run passed over a
  // reference for lack of its search list and linked something after it. Inside a pass,
  // `pass` simply runs.
  static void run(Root& root, const std::function<void()>& pass);
  // Resolves `element` (its virtual resolve_references()) unless the pass has resolved it
  // already; outside a pass, in a pass of its own.
  static void resolve(Object_of_Documents& element);

  // The pass in which `view`'s document is being resolved; null outside one.
  static Resolution* active(const Object_of_Documents& view);

  // A reference with an ID was passed over: its search list is missing.
  void deferred() noexcept { deferred_ = true; }
  // A reference was linked.
  void linked() noexcept { rerun_ = rerun_ || deferred_; }

  // The first element of `list` whose "ID" equals `id`, or list.end().
  template <class X>
  typename Array_of<X>::iterator find(Array_of<X>& list, const JSON::Value& id);
  // The same through `pass`'s index when there is a pass, else by a plain search of `list`.
  template <class X>
  static typename Array_of<X>::iterator find(Resolution* pass, Array_of<X>& list,
                                             const JSON::Value& id) {
    return pass ? pass->find(list, id) : list.find(id);
  }

  // Whether `id` is one of the texts that `gather` puts into a set; the set is gathered
  // once per pass for each `key`, or for each call outside a pass.
  template <class F>
  static bool among(Resolution* pass, const void* key, F&& gather, const std::string& id) {
    if (!pass) {
      std::unordered_set<std::string> texts;
      gather(texts);
      return texts.count(id) != 0;
    }
    auto [it, inserted] = pass->gathered_.try_emplace(key);
    if (inserted) gather(it->second);
    return it->second.count(id) != 0;
  }

 private:
  Resolution();

  struct Index_Base {
    virtual ~Index_Base() = default;
    std::uint64_t generation = 0;
  };
  template <class X>
  struct Index : Index_Base {
    std::unordered_map<std::string, typename Array_of<X>::iterator> first;
  };

  // Unique among all passes: the elements resolved in this pass carry it.
  std::uint64_t number_;
  std::unordered_map<const List_Document*, std::unique_ptr<Index_Base>> indexes_;
  std::unordered_map<const void*, std::unordered_set<std::string>> gathered_;
  bool deferred_ = false;
  bool rerun_ = false;
};

template <class X>
typename Array_of<X>::iterator Resolution::find(Array_of<X>& list, const JSON::Value& id) {
  const auto* text = std::get_if<std::string>(&id);
  if (!text) return list.find(id);
  auto& slot = indexes_[&list];
  // A generation is never reused, so an index of the same generation is one of this very
  // list (and of its element class).
  if (!slot || slot->generation != list.generation()) {
    auto index = std::make_unique<Index<X>>();
    index->generation = list.generation();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (const auto* key = std::get_if<std::string>(detail::id_value(*it)))
        index->first.try_emplace(*key, it);
    slot = std::move(index);
  }
  auto& first = static_cast<Index<X>&>(*slot).first;
  auto hit = first.find(*text);
  if (hit == first.end()) return list.end();
  // An ID changed behind the index: search the list itself.
  const JSON::Value* found = detail::id_value(*hit->second);
  return found && *found == id ? hit->second : list.find(id);
}

}  // namespace OME

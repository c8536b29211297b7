// Depth-first walk over a property tree with entry and exit callbacks and a stack that
// tells how the walk reached the current node.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "VelkIo/props/oprop.hpp"

// Subclasses override what they need (add `using OPropVisitor::visit;` to keep the other
// overloads visible). Walk order for a node: visit(node); for a container whose visit
// returned 1, its parts with an entry for the node on the stack; then visit_exit(node).
// Parts: the members of a structure (entry name = member name), the value held by a cell
// (name "item"), the cells of a cell array (entry index = storage position), the
// structures of a struct array (index set, each framed by visit/visit_exit of the
// OPropstruct), the strings of a string array (visit_exit of the OPropstring with
// string_index = position, no entry of their own). A false (or a visit result of 0)
// ends the whole walk at once; 2 from visit(const OProp&) skips the node's parts.
class OPropVisitor {
 public:
  struct StackEntry {
    std::string name;                          // member name, "item", or empty
    std::size_t index = static_cast<std::size_t>(-1);  // element position, or (size_t)-1
    const OProp* prop = nullptr;               // the container, not owned
  };

  virtual int visit(const OProp&) { return 1; }
  virtual bool visit_exit(const OProp&) { return true; }
  virtual int visit(const OPropstruct&) { return 1; }
  virtual bool visit_exit(const OPropstruct&) { return true; }
  virtual bool visit_exit(const OPropstring&) { return true; }

  // Walks `root` and everything below it; false when a callback stopped the walk.
  bool run(const OProp& root) { return process(root); }

  bool process(const OProp& node);
  bool process(const OPropstruct& s);
  template <class T>
  bool process(const OProparray<T>& a);

  // Has content and is a cell, structure, cell array, struct array or string array.
  static bool is_container(const OProp& p);
  // The path text one entry contributes: ".name" (no "." when first), or the element's
  // position in "(...)" (struct array) or "{...}" (cell array) followed by ".name".
  static std::string get_path_segment(const StackEntry& entry, bool first);
  // The path of the first n entries (all for n >= size).
  static std::string get_path(const std::vector<StackEntry>& stack, std::size_t n);
  std::string get_cur_path(std::size_t n = static_cast<std::size_t>(-1)) const {
    return get_path(stack, n);
  }

  // Position of the string of a string array being visited, else (size_t)-1.
  std::size_t string_index = 0;
  std::vector<StackEntry> stack;
};

template <>
bool OPropVisitor::process<OPropstring>(const OProparray<OPropstring>& a);
template <>
bool OPropVisitor::process<OPropstruct>(const OProparray<OPropstruct>& a);
template <>
bool OPropVisitor::process<OProp>(const OProparray<OProp>& a);

#include "VelkIo/props/visitor.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "VelkIo/json/small_stack.hpp"
#include "VelkIo/props/dispatch.hpp"

namespace {

using Velk::props::npos;
using Velk::props::k_cell_array;
using Velk::props::k_struct_array;
using Velk::props::k_string_array;

}  // namespace

bool OPropVisitor::is_container(const OProp& p) {
  switch (p.get_id()) {
    case velk_dt_cell:
    case velk_dt_struct:
    case k_cell_array:
    case k_struct_array:
    case k_string_array:
      return true;
    default:
      return false;
  }
}

namespace {

// The parts of a container still to be walked. The walk keeps these on a stack of its own,
// so a tree of any depth is walked with a call stack of constant depth; the callbacks are
// called in the order of a recursive walk.
struct Walk_Step {
  enum Kind : std::uint8_t {
    cell,     // the property held by a cell (`item` is the cell)
    members,  // the members of a structure
    cells,    // the cells of a cell array
    structs,  // the structures of a struct array
  } kind;
  const void* item;
  const OProp* owner = nullptr;  // the container whose entry is popped and exit called after
  std::size_t next = 0;          // the next member or element
  std::size_t top = 0;           // the visitor's stack entry of the container
  bool in_element = false;       // structs: the members of element next - 1 are being walked
};

bool _s_strings(OPropVisitor& v, const OProparray<OPropstring>& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    v.string_index = i;
    if (!v.visit_exit(a[i])) return false;
    v.string_index = npos;
  }
  return true;
}

// Walks the tree below `root`, or from the parts in `first` when `root` is null; false as
// soon as a callback stops the walk, with the stack entries this walk pushed removed again.
bool _s_walk(OPropVisitor& v, const OProp* root, Walk_Step first) {
  const std::size_t base = v.stack.size();
  const auto stop = [&] {
    v.stack.erase(v.stack.begin() + static_cast<std::ptrdiff_t>(base), v.stack.end());
    return false;
  };
  JSON::detail::Small_Stack<Walk_Step, 32> steps;  // shallow trees are walked without allocating
  // Visits a property: a leaf is done at once, a container leaves a step for its parts.
  // False when a callback stops the walk.
  const auto enter = [&](const OProp& node) {
    const int result = v.visit(node);
    if (result == 0) return false;
    if (result != 1 && result != 2) throw std::runtime_error("Invalid return value from visit().");
    if (result == 2 || !OPropVisitor::is_container(node)) return v.visit_exit(node);
    v.stack.push_back({std::string(), npos, &node});
    const std::size_t top = v.stack.size() - 1;
    switch (node.get_id()) {
      case velk_dt_cell:
        v.stack.back().name = "item";
        node.get<OProp>();
        steps.push({Walk_Step::cell, &node, &node});
        break;
      case velk_dt_struct:
        steps.push({Walk_Step::members, &node.get<OPropstruct>(), &node, 0, top});
        break;
      case k_cell_array:
        steps.push({Walk_Step::cells, &node.get<OProparray<OProp>>(), &node, 0, top});
        break;
      case k_struct_array:
        steps.push({Walk_Step::structs, &node.get<OProparray<OPropstruct>>(), &node, 0, top});
        break;
      case k_string_array:
        if (!_s_strings(v, node.get<OProparray<OPropstring>>())) return false;
        v.stack.pop_back();
        return v.visit_exit(node);
    }
    return true;
  };
  // Closes the innermost step: its container's entry goes, then the container's exit.
  const auto finish = [&](const OProp* owner) {
    steps.pop();
    if (!owner) return true;
    v.stack.pop_back();
    return v.visit_exit(*owner);
  };

  if (root) {
    if (!enter(*root)) return stop();
  } else {
    steps.push(first);
  }
  while (!steps.empty()) {
    Walk_Step& step = steps.back();  // not used after enter() or a push
    switch (step.kind) {
      case Walk_Step::cell:
        if (step.next++ == 1) {
          if (!finish(step.owner)) return stop();
        } else if (!enter(static_cast<const OProp*>(step.item)->get<OProp>())) {
          return stop();
        }
        break;
      case Walk_Step::members: {
        const auto& s = *static_cast<const OPropstruct*>(step.item);
        if (step.next == s.size()) {
          if (!finish(step.owner)) return stop();
          break;
        }
        const auto& [name, value] = s[step.next++];
        if (!v.stack.empty()) v.stack[step.top].name = name;
        if (!enter(value)) return stop();
        break;
      }
      case Walk_Step::cells: {
        const auto& a = *static_cast<const OProparray<OProp>*>(step.item);
        if (step.next == a.size()) {
          if (!finish(step.owner)) return stop();
          break;
        }
        if (!v.stack.empty()) v.stack[step.top].index = step.next;
        if (!enter(a[step.next++])) return stop();
        break;
      }
      case Walk_Step::structs: {
        const auto& a = *static_cast<const OProparray<OPropstruct>*>(step.item);
        if (step.in_element) {
          // The members of the element are done.
          step.in_element = false;
          if (!v.stack.empty()) v.stack[step.top].name.clear();
          if (!v.visit_exit(a[step.next - 1])) return stop();
          break;
        }
        if (step.next == a.size()) {
          if (!finish(step.owner)) return stop();
          break;
        }
        const std::size_t i = step.next++;
        if (!v.stack.empty()) {
          v.stack[step.top].index = i;
          // While the structure itself is visited, the path ends at the element.
          v.stack[step.top].name.clear();
        }
        const int result = v.visit(a[i]);
        if (result == 0) return stop();
        if (result == 1) {
          step.in_element = true;
          steps.push({Walk_Step::members, &a[i], nullptr, 0, step.top});
        } else if (!v.visit_exit(a[i])) {
          return stop();
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace

bool OPropVisitor::process(const OProp& node) { return _s_walk(*this, &node, {}); }

bool OPropVisitor::process(const OPropstruct& s) {
  return _s_walk(*this, nullptr, {Walk_Step::members, &s, nullptr, 0, stack.size() - 1});
}

template <>
bool OPropVisitor::process<OProp>(const OProparray<OProp>& a) {
  return _s_walk(*this, nullptr, {Walk_Step::cells, &a, nullptr, 0, stack.size() - 1});
}

template <>
bool OPropVisitor::process<OPropstruct>(const OProparray<OPropstruct>& a) {
  return _s_walk(*this, nullptr, {Walk_Step::structs, &a, nullptr, 0, stack.size() - 1});
}

template <>
bool OPropVisitor::process<OPropstring>(const OProparray<OPropstring>& a) {
  return _s_strings(*this, a);
}

std::string OPropVisitor::get_path_segment(const StackEntry& entry, bool first) {
  std::string segment;
  if (entry.index != npos) {
    const OProparrayBase* array = entry.prop ? entry.prop->get_arr(false) : nullptr;
    std::vector<std::size_t> pos = array ? array->get_pos(entry.index, nullptr)
                                         : OProparrayBase::val2pos(entry.index, npos, npos, npos);
    const std::vector<std::size_t> dims = array ? array->get_size(false) : pos;
    const bool cells = entry.prop && (entry.prop->get_id() & velk_dt_cell);
    segment += cells ? '{' : '(';
    if (dims.size() == 2 && dims[0] == 1 && pos.size() == 2) {
      segment += std::to_string(pos[1]);
    } else {
      for (std::size_t k = 0; k < pos.size(); ++k) {
        if (k) segment += ',';
        segment += std::to_string(pos[k]);
      }
    }
    segment += cells ? '}' : ')';
    if (!entry.name.empty()) segment += '.' + entry.name;
    return segment;
  }
  if (entry.name.empty()) return segment;
  if (!first) segment += '.';
  segment += entry.name;
  return segment;
}

std::string OPropVisitor::get_path(const std::vector<StackEntry>& stack, std::size_t n) {
  std::string path;
  const std::size_t count = std::min(n, stack.size());
  for (std::size_t k = 0; k < count; ++k) path += get_path_segment(stack[k], k == 0);
  return path;
}

#include "VelkIo/props/visitor.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
constexpr int k_cell_array = velk_dt_cell | velk_dt_array_flag;
constexpr int k_struct_array = velk_dt_struct | velk_dt_array_flag;
constexpr int k_string_array = velk_dt_char | velk_dt_array_flag;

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

bool OPropVisitor::process(const OProp& node) {
  const int result = visit(node);
  if (result == 0) return false;
  if (result != 1 && result != 2) throw std::runtime_error("Invalid return value from visit().");
  if (result == 1 && is_container(node)) {
    stack.push_back({std::string(), npos, &node});
    bool ok = true;
    switch (node.get_id()) {
      case velk_dt_cell:
        stack.back().name = "item";
        ok = process(node.get<OProp>());
        break;
      case velk_dt_struct:
        ok = process(node.get<OPropstruct>());
        break;
      case k_cell_array:
        ok = process(node.get<OProparray<OProp>>());
        break;
      case k_struct_array:
        ok = process(node.get<OProparray<OPropstruct>>());
        break;
      case k_string_array:
        ok = process(node.get<OProparray<OPropstring>>());
        break;
    }
    stack.pop_back();
    if (!ok) return false;
  }
  return visit_exit(node);
}

bool OPropVisitor::process(const OPropstruct& s) {
  const std::size_t top = stack.size() - 1;
  for (const auto& [name, value] : s) {
    if (!stack.empty()) stack[top].name = name;
    if (!process(value)) return false;
  }
  return true;
}

template <>
bool OPropVisitor::process<OProp>(const OProparray<OProp>& a) {
  const std::size_t top = stack.size() - 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!stack.empty()) stack[top].index = i;
    if (!process(a[i])) return false;
  }
  return true;
}

template <>
bool OPropVisitor::process<OPropstruct>(const OProparray<OPropstruct>& a) {
  const std::size_t top = stack.size() - 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!stack.empty()) {
      stack[top].index = i;
      // While the structure itself is visited, the path ends at the element.
      stack[top].name.clear();
    }
    const int result = visit(a[i]);
    if (result == 0) return false;
    if (result == 1) {
      if (!process(a[i])) return false;
      if (!stack.empty()) stack[top].name.clear();
    }
    if (!visit_exit(a[i])) return false;
  }
  return true;
}

template <>
bool OPropVisitor::process<OPropstring>(const OProparray<OPropstring>& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    string_index = i;
    if (!visit_exit(a[i])) return false;
    string_index = npos;
  }
  return true;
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

// Member lookup for the readers that build structures from XML elements and JSON maps.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/oprop.hpp"

namespace Velk::props {

// Deepest property tree the readers (property XML, JSON) build: deeper trees would make
// the recursive walks over them (destruction among them) overrun the call stack.
inline constexpr std::size_t max_tree_depth = 512;

// Finds and creates members of one structure the way OPropstruct::operator[] does (the
// name read as a property path, missing members appended), with a hash index for plain
// member names so that filling a structure with n members costs O(n), not O(n^2).
//
// Paths with array indices ("a(3).b", "c{2}", "v/1") are refused: a reader must not let
// an index in a name make it allocate an array of that size.
class Member_Index {
 public:
  explicit Member_Index(OPropstruct& s) : s_(s) {}

  // The member that `path` addresses, created when missing. `levels` receives the number
  // of structure levels the path descends (1 for a plain member name). A path that is not
  // valid throws std::runtime_error "Invalid property path '<path>': <reason>".
  OProp& get(const std::string& path, std::size_t& levels) {
    sync();
    if (velk_prop_is_valid_name(path)) {
      levels = 1;
      auto [it, inserted] = first_.try_emplace(path, s_.size());
      if (inserted) {
        s_.emplace_back(path, OProp());
        seen_ = s_.size();
      }
      return s_[it->second].second;
    }
    levels = 1;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const char c = path[i];
      const bool slash_index = c == '/' && i + 1 < path.size() && path[i + 1] >= '0' &&
                               path[i + 1] <= '9';
      if (c == '(' || c == '{' || slash_index)
        throw std::runtime_error(fmt::format(
            "Invalid property path '{}': Array indices are not accepted in member names.",
            escape_controls(path)));
      if (c == '.' || c == '/') ++levels;
    }
    return s_[path];
  }

  // Whether a member has exactly this name.
  bool contains(const std::string& name) {
    sync();
    return first_.find(name) != first_.end();
  }

 private:
  // Indexes the members appended since the last call, keeping the first of each name.
  void sync() {
    for (; seen_ < s_.size(); ++seen_) first_.try_emplace(s_[seen_].first, seen_);
  }

  OPropstruct& s_;
  std::unordered_map<std::string, std::size_t> first_;
  std::size_t seen_ = 0;
};

}  // namespace Velk::props

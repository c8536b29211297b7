// Property paths: member names joined by '.', "(i,j)" for an element of a value or struct
// array, "{i,j}" for an element of a cell array, and '/' after which a number is an index.
// One number i stands for the index (0, i).
#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <string_view>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/props/dispatch.hpp"
#include "VelkIo/props/oprop.hpp"

namespace {

using Result = std::pair<OProp*, std::vector<std::size_t>>;

enum Kind { k_fail = 0, k_member = 1, k_cell = 2, k_paren = 3, k_slash = 4 };

enum class SplitError {
  none,
  empty_path,
  empty_segment,
  bad_name,
  brackets,
  bad_character,
  bad_index,
};

struct Step {
  Kind kind = k_fail;
  std::string_view text;     // the step as written, e.g. "name", "(1,2)", "/3"
  std::string_view rest;     // what follows, separators dropped
  std::string_view numbers;  // the index list between the brackets
  std::string_view bad;      // the offending number text of a bad index
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_name(std::string_view name) {
  if (name.empty() || !(is_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name.substr(1))
    if (!(is_letter(c) || is_digit(c) || c == '_' || c == '-')) return false;
  return true;
}

constexpr std::uint64_t k_index_limit = std::uint64_t{1} << 31;
// A creating lookup grows an array to at most as many elements as one index can count, so
// a short path cannot ask for gigabytes through the product of its indices.
constexpr std::size_t k_max_elements = k_index_limit - 1;
using Velk::props::npos;
using Velk::props::k_cell_array;
using Velk::props::k_struct_array;

// Reads the comma-separated numbers of an index step and hands each to `push`. Spaces
// may stand before a number; an empty number is 0; a comma that stands last adds none.
template <class Push>
SplitError parse_numbers(std::string_view list, std::string_view& bad, Push&& push) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view number = list.substr(pos, end - pos);
    while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
    std::uint64_t value = 0;
    bool too_big = false;
    for (char c : number) {
      if (!is_digit(c)) return SplitError::bad_character;
      if (!too_big) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        too_big = value >= k_index_limit;
      }
    }
    if (too_big) {
      bad = number;
      return SplitError::bad_index;
    }
    push(static_cast<std::size_t>(value));
    if (end == list.size()) break;
    pos = end + 1;
    if (pos == list.size()) break;
  }
  return SplitError::none;
}

// Splits the first step off `path`. The numbers of an index step are checked but not
// stored (see read_index).
SplitError split_step(std::string_view path, Step& step) {
  if (path.empty()) return SplitError::empty_path;
  const char first = path[0];
  std::size_t from = 1;
  if (first == '(') {
    step.kind = k_paren;
  } else if (first == '{') {
    step.kind = k_cell;
  } else if (first == '/' && path.size() > 1 && is_digit(path[1])) {
    step.kind = k_slash;
  } else {
    step.kind = k_member;
    from = 0;
  }
  std::size_t end = path.find_first_of("({./", from);
  if (end == std::string_view::npos) end = path.size();
  step.text = path.substr(0, end);
  if (step.text.empty()) return SplitError::empty_segment;

  std::string_view rest = path.substr(end);
  if (!rest.empty()) {
    if (rest[0] == '.')
      rest.remove_prefix(1);
    else if (rest[0] == '/' && !(rest.size() > 1 && is_digit(rest[1])))
      rest.remove_prefix(1);
  }
  step.rest = rest;

  switch (step.kind) {
    case k_member:
      return valid_name(step.text) ? SplitError::none : SplitError::bad_name;
    case k_slash:
      step.numbers = step.text.substr(1);
      break;
    default: {
      const char close = step.kind == k_paren ? ')' : '}';
      if (step.text.size() < 2 || step.text.back() != close) return SplitError::brackets;
      step.numbers = step.text.substr(1, step.text.size() - 2);
      break;
    }
  }
  return parse_numbers(step.numbers, step.bad, [](std::size_t) {});
}

// The messages quote the step as the caller wrote it, control bytes shown as escapes.
std::string split_message(SplitError error, const Step& step) {
  using Velk::escape_controls;
  switch (error) {
    case SplitError::empty_path: return "Path unexpectedly empty.";
    case SplitError::empty_segment: return "Path starts with empty segment.";
    case SplitError::bad_name:
      return fmt::format("Path contains invalid struct member name '{}'.",
                         escape_controls(step.text));
    case SplitError::brackets: return "Brackets not matched.";
    case SplitError::bad_character:
      return fmt::format("Invalid character specified in index segment '{}'.",
                         escape_controls(step.text));
    case SplitError::bad_index:
      return fmt::format("Invalid index '{}' specified in segment '{}'.",
                         escape_controls(step.bad), escape_controls(step.text));
    case SplitError::none: break;
  }
  return {};
}

// The index of a checked index step; one number i is (0, i).
std::vector<std::size_t> read_index(const Step& step) {
  std::vector<std::size_t> index;
  std::string_view unused;
  parse_numbers(step.numbers, unused, [&](std::size_t v) { index.push_back(v); });
  if (index.size() == 1) index.insert(index.begin(), 0);
  return index;
}

Result fail(std::string& error, std::string message) {
  error = std::move(message);
  return {nullptr, {}};
}

// Member `name` of `s`, appended when missing and `create` is set; null otherwise.
OProp* member(OPropstruct& s, std::string_view name, bool create) {
  for (auto& m : s)
    if (m.first == name) return &m.second;
  if (!create) return nullptr;
  s.emplace_back(std::string(name), OProp());
  return &s.back().second;
}

// The walk. It starts at a property (`p`) or at a structure (`s`), and alternates
// between the two as it steps into members and struct-array elements.
Result walk(OProp* p, OPropstruct* s, std::string_view path, std::string& error, bool create) {
  for (;;) {
    if (!s && path.empty()) return {p, {}};
    Step step;
    if (SplitError e = split_step(path, step); e != SplitError::none)
      return fail(error, split_message(e, step));
    path = step.rest;

    if (s) {
      // Walk from a structure: the step must name a member.
      if (step.kind != k_member)
        return fail(error, fmt::format(
                               "Encountered array index '{}' instead of struct member name.",
                               step.text));
      p = member(*s, step.text, create);
      if (!p) return fail(error, fmt::format("Struct member '{}' does not exist.", step.text));
      s = nullptr;
      if (path.empty()) return {p, {}};
      continue;
    }

    if (step.kind == k_member) {
      if (p->has_content() ? p->get_id() != velk_dt_struct : !create)
        return fail(error, "Expected a struct.");
      OPropstruct& st = p->set<OPropstruct>();  // detaches
      p = member(st, step.text, create);
      if (!p) return fail(error, fmt::format("Struct member '{}' does not exist.", step.text));
      continue;
    }

    // An index step: '{...}' needs a cell array, '(...)' a value or struct array, '/n'
    // any array. The first two create their array in an empty property.
    const bool slash = step.kind == k_slash;
    if (!p->has_content()) {
      if (slash)
        return fail(error, create ? "Path leads to empty entry but array type to create "
                                    "is unknown in '/' notation."
                                  : "Expected an array as '/' is followed by a number.");
      if (create && step.kind == k_cell) p->set_arr<OProp>(0);
      if (create && step.kind == k_paren) p->set_arr<OPropstruct>(0);
    }
    const int code = p->get_id();
    if (step.kind == k_cell) {
      if (code != k_cell_array)
        return fail(error, "Not a cell array but encountered cell array index {...}.");
    } else if (slash) {
      if (code >= 0) return fail(error, "Expected an array as '/' is followed by a number.");
    } else if (code >= 0 || code == k_cell_array) {
      return fail(error, "Expected a value or struct array.");
    }

    // get_idx reports into `error` and returns npos, which no element position can be.
    if (code == k_cell_array) {
      OProparray<OProp>& cells = p->set_arr<OProp>(0);  // detaches
      const std::size_t i = cells.get_idx(read_index(step), create, &error, k_max_elements);
      if (i == npos) return {nullptr, {}};
      p = &cells[i];
      continue;
    }
    if (code == k_struct_array) {
      OProparray<OPropstruct>& structs = p->set_arr<OPropstruct>(0);  // detaches
      std::size_t i;
      if (slash) {
        i = structs.get_idx(read_index(step), create, &error, k_max_elements);
        if (i == npos) return {nullptr, {}};
        if (path.empty()) return fail(error, "Path ends in struct array.");
      } else {
        if (path.empty()) return fail(error, "Path ends in struct array.");
        i = structs.get_idx(read_index(step), create, nullptr, k_max_elements);  // throws
      }
      s = &structs[i];
      continue;
    }
    // A value array: the walk ends at its element. Growing it must not change another
    // value that shares the content.
    if (create) p->own();
    std::vector<std::size_t> index = read_index(step);
    if (p->get_arr(true)->get_idx(index, create, &error, k_max_elements) == npos)
      return {nullptr, {}};
    if (!path.empty()) return fail(error, "Additional path elements after ending in value array.");
    return {p, std::move(index)};
  }
}

OProp* _s_as_prop_ptr(const Result& result, std::string& error) {
  if (!result.first) return nullptr;
  if (!result.second.empty()) {
    error = "Path ended at value array element.";
    return nullptr;
  }
  return result.first;
}

// The throwing forms: every failure, and every std::exception of the walk, becomes one
// std::runtime_error naming the path.
template <class Lookup>
OProp* throwing(const std::string& path, Lookup&& lookup) {
  std::string error;
  OProp* found = nullptr;
  try {
    found = lookup(error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!found)
    throw std::runtime_error(fmt::format("Invalid property path '{}': {}",
                                         Velk::escape_controls(path),
                                         error.empty() ? "Unknown error." : error));
  return found;
}

}  // namespace

std::pair<OProp*, std::vector<std::size_t>> velk_prop_getp_ex(OProp* prop,
                                                               const std::string& path,
                                                               std::string& error,
                                                               bool create) {
  if (!prop) return {nullptr, {}};
  return walk(prop, nullptr, path, error, create);
}

bool velk_prop_is_valid_name(const std::string& name) { return valid_name(name); }

bool velk_prop_is_valid_path(const std::string& path) {
  // From an empty value every step of a creating walk meets a new, empty node: a member
  // step creates a structure and an empty member, a cell index an empty cell array grown
  // to the index, a '(...)' index an empty struct array grown likewise. So the verdict
  // follows from the steps alone; only the sizes of the arrays that would be made are
  // checked, against the element bound of creating lookups.
  std::string_view rest = path;
  bool in_struct = false;
  for (;;) {
    if (!in_struct && rest.empty()) return true;
    Step step;
    if (split_step(rest, step) != SplitError::none) return false;
    rest = step.rest;
    if (in_struct) {
      if (step.kind != k_member) return false;
      in_struct = false;
      continue;
    }
    switch (step.kind) {
      case k_member:
        continue;
      case k_cell:
      case k_paren: {
        if (step.kind == k_paren && rest.empty()) return false;  // ends in struct array
        // A new array grows every dimension to index + 1.
        std::size_t product = 1;
        bool fits = true;
        std::string_view unused;
        parse_numbers(step.numbers, unused, [&](std::size_t v) {
          const std::size_t d = v + 1;
          if (product > std::numeric_limits<std::size_t>::max() / d)
            fits = false;
          else
            product *= d;
        });
        if (!fits || product > k_max_elements) return false;
        in_struct = step.kind == k_paren;
        continue;
      }
      default:  // '/' on an empty value: the array type is unknown
        return false;
    }
  }
}

// ---- lookups of OProp and OPropstruct ---------------------------------------------------

OProp* OProp::getp(const std::string& path, std::string& error, bool create) {
  return _s_as_prop_ptr(walk(this, nullptr, path, error, create), error);
}

const OProp* OProp::getp(const std::string& path, std::string& error) const {
  return const_cast<OProp*>(this)->getp(path, error, false);
}

OProp* OProp::getp(const std::string& path, bool create) {
  return throwing(path, [&](std::string& error) { return getp(path, error, create); });
}

const OProp* OProp::getp(const std::string& path) const {
  return const_cast<OProp*>(this)->getp(path, false);
}

OProp& OProp::operator[](const std::string& path) { return *getp(path, true); }

const OProp& OProp::operator[](const std::string& path) const { return *getp(path); }

OProp* OPropstruct::getp(const std::string& path, std::string& error, bool create) {
  return _s_as_prop_ptr(walk(nullptr, this, path, error, create), error);
}

const OProp* OPropstruct::getp(const std::string& path, std::string& error) const {
  return const_cast<OPropstruct*>(this)->getp(path, error, false);
}

OProp* OPropstruct::getp(const std::string& path, bool create) {
  return throwing(path, [&](std::string& error) { return getp(path, error, create); });
}

const OProp* OPropstruct::getp(const std::string& path) const {
  return const_cast<OPropstruct*>(this)->getp(path, false);
}

OProp& OPropstruct::operator[](const std::string& path) { return *getp(path, true); }

const OProp& OPropstruct::operator[](const std::string& path) const { return *getp(path); }

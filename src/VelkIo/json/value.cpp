// The tree walks of JSON::Value. Each keeps its own stack of open containers, so that
// a value nested a million levels deep is copied, compared and destroyed without
// running out of call stack.
#include "VelkIo/json/value.hpp"

#include "VelkIo/json/small_stack.hpp"

namespace JSON {

namespace {

// Up to this many nested containers are tracked inside the walk's own stack frame. Only the 33rd
// open level makes Small_Stack allocate.
constexpr std::size_t inline_depth = 32;

// Both values must already hold the same alternative, since get_if on `b` is dereferenced
// unchecked. Lists and maps would fall into the default branch and count as equal, so callers sort
// them out with is_container first.
bool leaf_equal(const Value& a, const Value& b) noexcept {
  switch (a.index()) {
    case 1: return *std::get_if<1>(&a) == *std::get_if<1>(&b);
    case 2: return *std::get_if<2>(&a) == *std::get_if<2>(&b);
    case 3: return *std::get_if<3>(&a) == *std::get_if<3>(&b);
    default: return true;  // null, or both valueless
  }
}

bool is_container(std::size_t index) noexcept { return index == 4 || index == 5; }

// `v` must be a list or a map: anything that is not a list is dereferenced as a map.
std::size_t container_size(const Value& v) noexcept {
  if (auto* list = std::get_if<Array>(&v)) return list->size();
  return std::get_if<Object>(&v)->size();
}

}  // namespace

// Walks depth first and leaves *this as an empty container. For [[1],[2]] it opens the outer list,
// clears [1], then [2], and clears the outer list last, when it holds only empty lists. *this must
// hold a list or map, because `open` takes anything else for a map.
void Value::destroy_tree() noexcept {
  // Empties the innermost containers first: a container is cleared only once none of its
  // elements holds anything but scalars and empty containers, so every destructor that
  // clear() runs returns at once.
  struct Frame {
    Value* value;
    Array::iterator item;
    Object::iterator member;
  };
  detail::Small_Stack<Frame, inline_depth> stack;
  auto open = [&stack](Value* v) {
    if (auto* list = std::get_if<Array>(v))
      stack.push({v, list->begin(), {}});
    else
      stack.push({v, {}, std::get_if<Object>(v)->begin()});
  };
  open(this);
  while (!stack.empty()) {
    // This refers to an entry of the stack, and a push may move spilled entries, so `frame` must
    // not be used after open() has run.
    Frame& frame = stack.back();
    Value* next = nullptr;
    if (auto* list = std::get_if<Array>(frame.value)) {
      while (frame.item != list->end()) {
        // The iterator moves on before the descent, so that the walk resumes behind this child
        // once the child's frame is popped.
        Value& item = *frame.item++;
        if (item.has_children()) {
          next = &item;
          break;
        }
      }
      if (!next) list->clear();
    } else {
      auto* map = std::get_if<Object>(frame.value);
      while (frame.member != map->end()) {
        Value& item = (frame.member++)->second;
        if (item.has_children()) {
          next = &item;
          break;
        }
      }
      if (!next) map->clear();
    }
    if (next)
      open(next);
    else
      stack.pop();
  }
}

void Value::copy_tree(const Value& other) {
  // *this is null; other holds a non-empty list or map. Containers are created empty and
  // filled in document order; scalars and empty containers are copied directly.
  struct Frame {
    const Value* source;
    Value* target;
    Array::const_iterator item;
    Object::const_iterator member;
  };
  detail::Small_Stack<Frame, inline_depth> stack;
  auto open = [&stack](const Value* source, Value* target) {
    if (auto* list = std::get_if<Array>(source)) {
      target->emplace<Array>();
      stack.push({source, target, list->begin(), {}});
    } else {
      target->emplace<Object>();
      stack.push({source, target, {}, std::get_if<Object>(source)->begin()});
    }
  };
  open(&other, this);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Value* next_source = nullptr;
    Value* next_target = nullptr;
    if (auto* source = std::get_if<Array>(frame.source)) {
      auto& target = *std::get_if<Array>(frame.target);
      while (frame.item != source->end()) {
        const Value& item = *frame.item++;
        if (item.has_children()) {
          next_source = &item;
          // The pointer stays good while the child is filled, because nothing more is appended to
          // this list until the child's frame is popped.
          next_target = &target.emplace_back();
          break;
        }
        // An item without children takes the direct branch of the copy constructor, so this call
        // never re-enters copy_tree.
        target.emplace_back(item);
      }
    } else {
      auto& source_map = *std::get_if<Object>(frame.source);
      auto& target = *std::get_if<Object>(frame.target);
      while (frame.member != source_map.end()) {
        const auto& [key, item] = *frame.member++;
        if (item.has_children()) {
          next_source = &item;
          // The null value is a placeholder that open() replaces with an empty list or map.
          // Members arrive in the source's order, hence the end() hint.
          next_target = &target.emplace_hint(target.end(), key, Value())->second;
          break;
        }
        target.emplace_hint(target.end(), key, item);
      }
    }
    if (next_source)
      open(next_source, next_target);
    else
      stack.pop();
  }
}

// Base() makes *this null, as copy_tree expects. The casts select the assignment of Base; a plain
// assignment would go through Value::operator=, which calls this constructor again, without end.
Value::Value(const Value& other) : Base() {
  if (other.has_children())
    copy_tree(other);
  else
    static_cast<Base&>(*this) = static_cast<const Base&>(other);
}

// The copy is finished before the old content is given up, so a copy that throws leaves *this
// unchanged, and `other` may be an element inside *this.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Values of different alternatives are unequal; nothing is converted. Containers are compared pair
// by pair in iteration order. For [1,[2]] and [1,[3]] the first elements match, the inner lists
// have equal size and get a frame, and 2 against 3 ends the walk with false.
bool Value::operator==(const Value& other) const {
  if (index() != other.index()) return false;
  if (!is_container(index())) return leaf_equal(*this, other);
  if (container_size(*this) != container_size(other)) return false;

  struct Frame {
    const Value* a;
    const Value* b;
    Array::const_iterator item_a, item_b;
    Object::const_iterator member_a, member_b;
  };
  detail::Small_Stack<Frame, inline_depth> stack;
  auto open = [&stack](const Value* a, const Value* b) {
    if (auto* list = std::get_if<Array>(a))
      stack.push({a, b, list->begin(), std::get_if<Array>(b)->begin(), {}, {}});
    else
      stack.push({a, b, {}, {}, std::get_if<Object>(a)->begin(), std::get_if<Object>(b)->begin()});
  };
  // Compares two elements; returns false on a difference and sets `descend` for a pair of
  // non-empty containers of equal size.
  auto compare = [](const Value& x, const Value& y, bool& descend) {
    if (x.index() != y.index()) return false;
    if (!is_container(x.index())) return leaf_equal(x, y);
    const std::size_t n = container_size(x);
    if (n != container_size(y)) return false;
    // Two empty containers are already known to be equal and need no frame.
    descend = n != 0;
    return true;
  };
  open(this, &other);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Value* next_a = nullptr;
    const Value* next_b = nullptr;
    if (auto* list = std::get_if<Array>(frame.a)) {
      // Checking one side for the end is enough, because a frame is pushed only for two containers
      // of the same kind and size.
      while (frame.item_a != list->end()) {
        const Value& x = *frame.item_a++;
        const Value& y = *frame.item_b++;
        bool descend = false;
        if (!compare(x, y, descend)) return false;
        if (descend) {
          next_a = &x;
          next_b = &y;
          break;
        }
      }
    } else {
      auto* map = std::get_if<Object>(frame.a);
      while (frame.member_a != map->end()) {
        const auto& [key_x, x] = *frame.member_a++;
        const auto& [key_y, y] = *frame.member_b++;
        if (key_x != key_y) return false;
        bool descend = false;
        if (!compare(x, y, descend)) return false;
        if (descend) {
          next_a = &x;
          next_b = &y;
          break;
        }
      }
    }
    if (next_a)
      open(next_a, next_b);
    else
      stack.pop();
  }
  return true;
}

// Returns null both when this is not a map and when the key is missing. The result points into
// this map, so it lasts no longer than the member does.
const Value* Value::step(std::string_view key) const noexcept {
  auto* map = std::get_if<Object>(this);
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

const Value* Value::step(long long position) const noexcept {
  auto* list = std::get_if<Array>(this);
  // The sign is tested before the cast, which would turn -1 into the largest size_t. Negative
  // positions do not count from the end.
  if (!list || position < 0) return nullptr;
  auto it = list->find(static_cast<std::size_t>(position));
  return it == list->end() ? nullptr : &*it;
}

void Value::path_not_found(std::string rest) {
  throw Bad_Access("JSON path '{}' not found.", rest);
}

}  // namespace JSON

/*
 * Carries out the script-side stack operations on a shared core stack, whose samples are either in
 * memory or stored in a file. The operations reach it through hold(), whose result keeps the stack
 * and, where there is one, the file lock: until the end of the statement in the one-line methods,
 * until the return where it is a named local. Tag keys are checked before the stack is held.
 * Samples are given out as a shared segment: a memory stack's own, or a copy of a stored stack
 * that is made once and kept under mutex_.
 */
#include "remote_transport/stack_proxy.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/stack.hpp"
#include "VelkIo/props/prop_json.hpp"

namespace Remote {

namespace {

using Velk::arrays::TagValue;

// The value a missing tag reads as: an empty property tree.
const TagValue _s_no_tag{};

// Tags are read and written whole: a key whose first separator ('/', or with `dots` also
// '.') is followed by a path is refused. A separator at the very end is part of the key.
void _s_require_whole_tag(std::string const& key, bool dots) {
  // Only the first separator counts. "a/b" is refused as tag 'a', path 'b', while "a/" passes.
  // "a.b" passes unless `dots` is set.
  const std::size_t at = key.find_first_of(dots ? "/." : "/");
  if (at == std::string::npos || at + 1 == key.size()) return;
  throw std::runtime_error(fmt::format(
      "Access to tag '{}', path '{}': Not implemented yet. Read and write whole tags at a time.",
      Velk::escape_controls(std::string_view(key).substr(0, at)),
      Velk::escape_controls(std::string_view(key).substr(at + 1))));
}

// The result may refer into the stack, so callers keep the stack held until they have copied what
// they need.
const TagValue& _s_tag_or_empty(Velk::arrays::StackInfoInterface const& stack,
                                std::string const& key) {
  const TagValue* found = find_tag(stack, key);
  return found ? *found : _s_no_tag;
}

}  // namespace

// Null when the stack has no such tag. Otherwise the pointer leads to the stack's own value, not
// to a copy, and is good only while the stack keeps that tag.
TagValue const* find_tag(Velk::arrays::StackInfoInterface const& stack, std::string const& key) {
  // The non-const tag() would insert the key; the const one needs it present.
  const auto keys = stack.tag_keys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return nullptr;
  return &stack.tag(key);
}

Stack_Proxy::Stack_Proxy(std::shared_ptr<Velk::arrays::StackInfoInterface> stack,
                         std::shared_ptr<std::recursive_mutex> file_lock)
    : stack_(std::move(stack)), file_lock_(std::move(file_lock)) {}

// Takes no mutex despite its name: the caller gets the bare stack and, unlike with hold(), is not
// protected by the file lock.
std::shared_ptr<Velk::arrays::StackInfoInterface> Stack_Proxy::lock() const { return stack_; }

// Without a file lock, this only shares ownership of the stack. The mutex is recursive because
// holds nest on one thread: array() still has its own when the base class calls share(), which
// takes another.
Stack_Proxy::Held::Held(std::shared_ptr<std::recursive_mutex> const& file_lock,
                        std::shared_ptr<Velk::arrays::StackInfoInterface> stack)
    : stack_(std::move(stack)) {
  if (file_lock) lock_ = std::unique_lock<std::recursive_mutex>(*file_lock);
}

Stack_Proxy::Held Stack_Proxy::hold() const { return Held(file_lock_, stack_); }

// ---- metadata ---------------------------------------------------------------------------

std::string Stack_Proxy::name() const { return hold()->name(); }
void Stack_Proxy::set_name(std::string const& to) { hold()->set_name(to); }
std::string Stack_Proxy::description() const { return hold()->description(); }
void Stack_Proxy::set_description(std::string const& to) { hold()->set_description(to); }
Type Stack_Proxy::type() const { return static_cast<Type>(hold()->type()); }
std::size_t Stack_Proxy::number_of_elements() const { return hold()->number_of_elements(); }
std::vector<std::size_t> Stack_Proxy::shape() const { return hold()->shape(); }

std::string Stack_Proxy::label(int dimension) const {
  // A negative dimension does not count from the end: the cast turns -1 into the largest
  // std::size_t. The other per-axis methods that take an int do the same.
  return hold()->label(static_cast<std::size_t>(dimension));
}
void Stack_Proxy::set_label(int dimension, std::string const& to) {
  hold()->set_label(static_cast<std::size_t>(dimension), to);
}
std::vector<std::string> Stack_Proxy::labels() const { return hold()->labels(); }
void Stack_Proxy::set_labels(std::vector<std::string> const& to) { hold()->set_labels(to); }

double Stack_Proxy::length(int dimension) const {
  return hold()->length(static_cast<std::size_t>(dimension));
}
void Stack_Proxy::set_length(int dimension, double to) {
  hold()->set_length(static_cast<std::size_t>(dimension), to);
}
std::vector<double> Stack_Proxy::lengths() const { return hold()->lengths(); }
void Stack_Proxy::set_lengths(std::vector<double> const& to) { hold()->set_lengths(to); }

double Stack_Proxy::offset(int dimension) const {
  return hold()->offset(static_cast<std::size_t>(dimension));
}
void Stack_Proxy::set_offset(int dimension, double to) {
  hold()->set_offset(static_cast<std::size_t>(dimension), to);
}
std::vector<double> Stack_Proxy::offsets() const { return hold()->offsets(); }
void Stack_Proxy::set_offsets(std::vector<double> const& to) { hold()->set_offsets(to); }

std::vector<std::string> Stack_Proxy::col_labels(std::size_t ax) const {
  return hold()->col_labels(ax);
}
void Stack_Proxy::set_col_labels(std::size_t ax, std::vector<std::string> const& labels) {
  hold()->set_col_labels(ax, labels);
}
std::vector<double> Stack_Proxy::col_positions(std::size_t ax) const {
  // Named so that the lock spans both the cast and the call that follows it.
  const auto stack = hold();
  // Positions that the core stack would compute and keep are computed into the result
  // alone: kept there too, they would be a second list as long as the axis.
  if (const auto* imp = dynamic_cast<const Velk::arrays::StackInfoImp*>(stack.get()))
    return imp->col_positions_value(ax);
  return stack->col_positions(ax);
}
void Stack_Proxy::set_col_positions(std::size_t ax, std::vector<double> const& pos) {
  hold()->set_col_positions(ax, pos);
}
std::vector<XYPosition> Stack_Proxy::xy_col_positions(std::size_t ax) const {
  return hold()->xy_col_positions(ax);
}
void Stack_Proxy::set_xy_col_positions(std::size_t ax, std::vector<XYPosition> const& pos) {
  hold()->set_xy_col_positions(ax, pos);
}

std::size_t Stack_Proxy::number_of_dimensions() const { return shape().size(); }
// at() throws std::out_of_range for an axis the shape does not have, negative ones included, as
// the cast makes them huge.
std::size_t Stack_Proxy::size(int ax) const { return shape().at(static_cast<std::size_t>(ax)); }
std::vector<std::size_t> Stack_Proxy::sizes() const { return shape(); }

// ---- tags and parameters ------------------------------------------------------------------

void Stack_Proxy::set_tag(std::string const& key, JSON::Value const& to) {
  _s_require_whole_tag(key, false);
  // Naming the alternative stores the value as JSON, whatever TagValue would choose by conversion;
  // set_tag_() does likewise for a property tree.
  hold()->set_tag(key, TagValue(std::in_place_type<JSON::Value>, to));
}

JSON::Value Stack_Proxy::tag(std::string const& key) const {
  _s_require_whole_tag(key, false);
  // A temporary hold would end with its statement. This one lasts until the returned value has
  // been copied out of the stack's tag.
  const auto stack = hold();
  return std::get<JSON::Value>(_s_tag_or_empty(*stack, key));
}

void Stack_Proxy::set_tag_(std::string const& key, OProp const& to) {
  // Here a dot separates too, so "a.b" is refused although set_tag() takes it as one whole key.
  _s_require_whole_tag(key, true);
  hold()->set_tag(key, TagValue(std::in_place_type<OProp>, to));
}

OProp Stack_Proxy::tag_(std::string const& key) const {
  _s_require_whole_tag(key, true);
  const auto stack = hold();
  return std::get<OProp>(_s_tag_or_empty(*stack, key));
}

void Stack_Proxy::set_safe_tag(std::string const& key, JSON::Value const& to) {
  _s_require_whole_tag(key, false);
  const auto stack = hold();
  auto& table = stack->safe_tags();
  // The table's mutex is taken before the entry's, here and in safe_tag(). Keep that order: two
  // threads taking them in opposite orders could each wait for the other.
  std::lock_guard table_lock(table.mutex());
  // An existing entry is left as it is and a missing one is created empty; either way the value is
  // assigned below, under the entry's own mutex.
  auto& entry = table.value().try_emplace(key).first->second;
  std::lock_guard entry_lock(entry.mutex());
  entry.value() = to;
}

JSON::Value Stack_Proxy::safe_tag(std::string const& key) const {
  _s_require_whole_tag(key, false);
  const auto stack = hold();
  auto& table = stack->safe_tags();
  std::lock_guard table_lock(table.mutex());
  // Reading does not create entries: at() throws for a key that was never set.
  auto& entry = table.value().at(key);
  std::lock_guard entry_lock(entry.mutex());
  return std::get<JSON::Value>(entry.value());
}

JSON::Value Stack_Proxy::parameters(std::string const& at) const {
  const auto stack = hold();
  const OProp& tree = std::get<OProp>(_s_tag_or_empty(*stack, "lyth"));
  // The lookup works on the stack's own tree and must not add to it. `found` points into that
  // tree, so the value is taken while the stack is still held.
  const OProp* found = JSON::find_property(tree, at).first;
  if (!found) throw JSON::No_Property_Error(at);
  return JSON::get_value(*found);
}

OProp Stack_Proxy::parameters_(std::string const& at) const {
  const auto stack = hold();
  // The creating lookup runs on a copy: the stack's tree shares its content until the
  // copy detaches, and never sees the members the lookup adds.
  OProp tree = std::get<OProp>(_s_tag_or_empty(*stack, "lyth"));
  // There is no check for a missing path as in parameters(): the caller gets the member that the
  // lookup has just made in the copy.
  return tree[at];
}

// ---- samples ------------------------------------------------------------------------------

void Stack_Proxy::signal_data_changed(Velk::Array::Region const& at) const {
  const auto stack = hold();
  auto* memory = dynamic_cast<Velk::arrays::StackInterface*>(stack.get());
  // Only stacks with their samples in memory are signalled; for others the call does nothing.
  if (!memory) return;
  auto slice = Velk::arrays::Slice::whole(memory->shape().size());
  // The slice starts out covering every axis, and the given ranges replace the leading ones with
  // step 1. With three axes and the region {(2, 5)}, axis 0 becomes {2, 5, 1} and the other two
  // stay whole. Ranges beyond the last axis are ignored.
  const std::size_t given = std::min(slice.ranges.size(), at.size());
  for (std::size_t i = 0; i < given; ++i)
    slice.ranges[i] = {static_cast<std::int64_t>(at[i].first),
                       static_cast<std::int64_t>(at[i].second), 1};
  memory->signal_data_changed(slice);
}

std::string Stack_Proxy::share() const {
  const auto stack = hold();
  if (auto* memory = dynamic_cast<Velk::arrays::StackInterface*>(stack.get()))
    return memory->share();
  // Held through the whole copy, so that threads sharing a stored stack at the same time end up
  // with one segment and one name. It is taken after the file lock; code that needs both must keep
  // to that order.
  std::lock_guard guard(mutex_);
  if (!shared_name_.empty()) return shared_name_;
  const auto* stored = dynamic_cast<Velk::bf::StackInterface*>(stack.get());
  if (!stored) throw std::runtime_error("Data not available.");
  // The first share fixes the copy: later changes of the file's samples do not reach it.
  Velk::arrays::StackImp copy(*stack, 0);
  stored->read(copy.type(), copy.get_data_ptr(), nullptr);
  auto array = copy.data();
  std::string name = array->share();
  // array_ keeps the samples alive after `copy` is gone, so the name handed out still has its
  // segment. Both members are set only once reading and sharing have succeeded: after an exception
  // the name is still empty, and the next call tries again.
  array_ = std::move(array);
  shared_name_ = name;
  return name;
}

// A memory stack hands out its own array, with no new mapping. For a stored stack the base class
// calls share(), which makes the copy if there is none yet, and maps the segment by name. mutex_
// is not taken here, as share() locks it itself.
std::shared_ptr<Velk::Array> Stack_Proxy::array() {
  const auto stack = hold();
  if (auto* memory = dynamic_cast<Velk::arrays::StackInterface*>(stack.get())) return memory->data();
  return Stack::array();
}

}  // namespace Remote

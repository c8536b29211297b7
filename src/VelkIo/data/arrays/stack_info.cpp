/*
 * Keeps the metadata of a stack: per-axis geometry, labels and units, plus name, tags and
 * timestamp. Most setters follow one path: check the lock, check the axis, store the value if it
 * differs, then report change bits to on_info_changed, which either signals at once or collects
 * them while a deferral is open. Column positions and axis units are partly derived on reading and
 * stored in the object, so some const getters write to it. Metadata can also be carried over from
 * another stack, either whole or through regions that map source indices to destination indices.
 */
#include "VelkIo/data/arrays/stack_info.hpp"

#include <stdexcept>

#include "VelkIo/data/utilities.hpp"

namespace Velk::arrays {

namespace detail {

void throw_product_overflow() { throw std::runtime_error("The product exceeds the maximum size."); }

std::size_t get_product(const std::vector<std::size_t>& sizes) {
  // An empty list yields 0 instead of the mathematical 1, so a stack without axes has no samples.
  if (sizes.empty()) return 0;
  std::size_t product = 1;
  for (std::size_t size : sizes) {
    if (__builtin_mul_overflow(product, size, &product)) throw_product_overflow();
    // Once the product is 0 it stays 0, and later sizes can no longer overflow: {0, 2^40, 2^40}
    // gives 0, while {2^40, 2^40, 0} throws at the second factor.
    if (product == 0) break;
  }
  return product;
}

}  // namespace detail

namespace {

// Overwrites the entries of `target` below the smaller size where they differ.
template <class T>
bool _s_set_entries(std::vector<T>& target, const std::vector<T>& values) {
  bool changed = false;
  const std::size_t n = std::min(target.size(), values.size());
  // The |= evaluates its right side on every pass, where a short-circuiting || would stop storing
  // entries after the first change.
  for (std::size_t i = 0; i < n; ++i) changed |= qb::utility::compare_set(target[i], values[i]);
  return changed;
}

// Copies n entries from index `from` (step `from_step`) of `source` to index `to` (step
// `to_step`) of `target`, after resizing `target` to `size` entries.
template <class T>
void _s_transfer(std::vector<T>& target, std::size_t size, std::size_t to, std::size_t to_step,
                 const std::vector<T>& source, std::size_t from, std::size_t from_step,
                 std::size_t n) {
  // resize keeps the entries already present and value-initialises new ones, so indices the loop
  // skips keep their content. With to 1, to_step 2 and n 3, entries 1, 3 and 5 are written.
  target.resize(size);
  for (std::size_t k = 0; k < n; ++k) target[to + k * to_step] = source[from + k * from_step];
}

// True when the n indices first, first + step, ... lie below size.
bool _s_fits(std::size_t first, std::size_t step, std::size_t n, std::size_t size) {
  // Without this exit n - 1 would wrap around for an empty selection.
  if (n == 0) return true;
  std::size_t last;
  // The last index is first + (n - 1) * step, so first 2, step 3, n 3 reaches 8 and fits a size of
  // 10 but not one of 8. Overflow in either operation counts as not fitting.
  return !__builtin_mul_overflow(n - 1, step, &last) &&
         !__builtin_add_overflow(last, first, &last) && last < size;
}

// The positions of an equidistant axis of n columns: the centres of n equal parts of its
// length from its offset.
std::vector<double> _s_equidistant_positions(double offset, double length, std::size_t n) {
  std::vector<double> list(n);
  const double pixel = length / static_cast<double>(n);
  // The half step puts each position at the centre of its part: offset -0.5, length 4 and n 4 give
  // 0, 1, 2, 3. For n 0 the loop does not run and pixel goes unused.
  for (std::size_t k = 0; k < n; ++k) list[k] = offset + (static_cast<double>(k) + 0.5) * pixel;
  return list;
}

}  // namespace

StackInfoImp::StackInfoImp() : StackInfoImp(0, {}) {}

// The default geometry makes positions equal indices: the length is the axis size and the offset
// -0.5, so a column is 1 wide and column k is centred on k. An element count that overflows throws
// here.
StackInfoImp::StackInfoImp(int type, const std::vector<std::size_t>& shape)
    : col_positions_(shape.size()),
      xy_col_positions_(shape.size()),
      lengths_(shape.begin(), shape.end()),
      offsets_(shape.size(), -0.5),
      col_labels_(shape.size()),
      equidistant_(shape.size(), true),
      labels_(shape.size()),
      units_(shape.size()),
      type_(type),
      shape_(shape),
      number_of_elements_(detail::get_product(shape)) {}

// The lock flag and an open deferral move along too, so the new object needs the matching end call
// before it signals again.
StackInfoImp::StackInfoImp(StackInfoImp&& other)
    : col_positions_(std::move(other.col_positions_)),
      xy_col_positions_(std::move(other.xy_col_positions_)),
      lengths_(std::move(other.lengths_)),
      offsets_(std::move(other.offsets_)),
      col_labels_(std::move(other.col_labels_)),
      equidistant_(std::move(other.equidistant_)),
      labels_(std::move(other.labels_)),
      units_(std::move(other.units_)),
      data_units_(other.data_units_),
      stack_position_(other.stack_position_),
      name_(std::move(other.name_)),
      description_(std::move(other.description_)),
      locked_(other.locked_),
      type_(other.type_),
      shape_(std::move(other.shape_)),
      number_of_elements_(other.number_of_elements_),
      timestamp_(other.timestamp_),
      tags_(std::move(other.tags_)),
      defer_count_(other.defer_count_),
      deferred_bits_(other.deferred_bits_) {
  // Only the source's mutex is taken, because no other thread can know the object under
  // construction yet.
  std::lock_guard<std::mutex> lock(other.safe_tags_.mutex());
  safe_tags_.value().swap(other.safe_tags_.value());
}

// Copies through the public setters, so their length checks apply. Neither the lock flag nor the
// safe tags of info are taken over, and changes reported meanwhile reach the empty
// signal_info_changed of this class.
StackInfoImp::StackInfoImp(const StackInfoInterface& info, int type)
    : StackInfoImp(type == 0 ? info.type() : type, info.shape()) {
  set_name(info.name());
  set_description(info.description());
  set_timestamp(info.timestamp());
  set_lengths(info.lengths());
  set_offsets(info.offsets());
  set_labels(info.labels());
  for (const std::string& key : info.tag_keys()) set_tag(key, info.tag(key));
  const std::size_t rank = std::min(shape_.size(), info.shape().size());
  for (std::size_t axis = 0; axis < rank; ++axis) {
    set_col_labels(axis, info.col_labels(axis));
    set_units(axis, info.units(axis));
    // Asking an equidistant source for its positions would return a computed list, and storing
    // that would turn the copy into an axis with explicit positions. An empty list keeps it
    // equidistant.
    if (!info.is_equidistant(axis))
      set_col_positions(axis, info.col_positions(axis));
    else
      set_col_positions(axis, {});
    set_xy_col_positions(axis, info.xy_col_positions(axis));
  }
  set_stack_position(info.stack_position());
  set_data_units(info.data_units());
}

// The new stack has exactly the region's shape, so index k of an axis receives the k-th selected
// source index.
StackInfoImp::StackInfoImp(const StackInfoInterface& info, const Region& region, int type)
    : StackInfoImp(type == 0 ? info.type() : type, region.shape) {
  initialize(info, region, nullptr);
}

// The new stack is as large as the base stack of destination, and the selected metadata lands at
// the indices that destination selects in it.
StackInfoImp::StackInfoImp(const StackInfoInterface& info, const Region& source,
                           const Region& destination, int type)
    : StackInfoImp(type == 0 ? info.type() : type, destination.base_shape) {
  initialize(info, source, &destination);
}

StackInfoImp::~StackInfoImp() {
  // Waits until a thread still holding the mutex has released it, before the members are
  // destroyed.
  safe_tags_.mutex().lock();
  safe_tags_.mutex().unlock();
}

// Transfers metadata along each region axis i, from source axis s to destination axis d. A null
// destination means that the region fills this stack from index 0 with step 1. Name, description
// and tags are not transferred.
void StackInfoImp::initialize(const StackInfoInterface& info, const Region& source,
                              const Region* destination) {
  set_timestamp(info.timestamp());
  const std::vector<std::size_t>& target_sizes = destination ? destination->shape : shape();
  // Comparing the whole lists covers the rank as well, so one count n per axis serves both sides
  // in the loops below.
  if (source.shape != target_sizes)
    throw std::runtime_error(
        "Cannot transform meta-data: Source and destination slice shapes do not match.");

  // Regions are plain values: check that both select indices inside their stacks before
  // any list is indexed with them.
  const std::vector<std::size_t>& info_shape = info.shape();
  const std::size_t rank = std::min(source.shape.size(), shape().size());
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t n = source.shape[i];
    const std::size_t s = source.axes.at(i);
    const std::size_t d = destination ? destination->axes.at(i) : i;
    // The axis numbers are tested before origin, steps and the shapes are indexed with them; the
    // short-circuiting || makes that order matter. A separate pass over all axes means that a bad
    // last axis is found before the first one has been transferred.
    if (s >= info_shape.size() || d >= shape_.size() || s >= source.origin.size() ||
        s >= source.steps.size() ||
        !_s_fits(source.origin[s], source.steps[s], n, info_shape[s]) ||
        (destination && (d >= destination->origin.size() || d >= destination->steps.size() ||
                         !_s_fits(destination->origin[d], destination->steps[d], n, shape_[d]))))
      throw std::invalid_argument("Cannot transform meta-data: Region lies outside the stack.");
  }

  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t n = source.shape[i];
    const std::size_t s = source.axes[i];
    const std::size_t s_first = source.origin[s];
    const std::size_t s_step = source.steps[s];
    const std::size_t d = destination ? destination->axes[i] : i;
    // Without a destination region the selection is packed: source indices 2, 5, 8 become 0, 1, 2.
    const std::size_t d_first = destination ? destination->origin[d] : 0;
    const std::size_t d_step = destination ? destination->steps[d] : 1;
    const std::size_t size = shape_[d];

    const auto& labels = info.col_labels(s);
    // An empty list means that the axis has no column labels, and it must not be indexed.
    if (!labels.empty())
      _s_transfer(col_labels_[d], size, d_first, d_step, labels, s_first, s_step, n);
    set_units(d, info.units(s));
    if (!info.is_equidistant(s)) {
      const auto& positions = info.col_positions(s);
      if (!positions.empty())
        _s_transfer(col_positions_[d], size, d_first, d_step, positions, s_first, s_step, n);
    }
    const auto& xy = info.xy_col_positions(s);
    if (!xy.empty()) _s_transfer(xy_col_positions_[d], size, d_first, d_step, xy, s_first, s_step, n);

    // One destination index spans s_step source indices, and the lower edge of index
    // d_first lies where that of source index s_first lies. An axis without indices has no
    // pixel size (rather than 0/0).
    const double pixel =
        info_shape[s] == 0 ? 0.0 : info.length(s) / static_cast<double>(info_shape[s]);
    // Take 10 source columns of length 10 and offset -0.5, read from index 2 with step 3 into an
    // axis of 3. The pixel is 1, the new length 3 * 1 * 3 = 9 and the offset -0.5 + 2 = 1.5, the
    // lower edge of source column 2.
    lengths_[d] = static_cast<double>(size) * pixel * static_cast<double>(s_step);
    const double d_pixel = size == 0 ? 0.0 : lengths_[d] / static_cast<double>(size);
    // The last term moves the offset back by the destination columns before d_first. In an axis of
    // 4 starting at d_first 1, the same selection has length 12 and d_pixel 3, so the offset
    // becomes 1.5 - 3 = -1.5.
    offsets_[d] = info.offset(s) + static_cast<double>(s_first) * pixel -
                  static_cast<double>(d_first) * d_pixel;
    set_label(d, info.label(s));
  }
  set_data_units(info.data_units());
}

// ---- getters ----------------------------------------------------------------------------

const std::vector<std::size_t>& StackInfoImp::shape() const { return shape_; }
std::size_t StackInfoImp::number_of_elements() const { return number_of_elements_; }
int StackInfoImp::type() const { return type_; }
const std::string& StackInfoImp::name() const { return name_; }
const std::string& StackInfoImp::description() const { return description_; }
StackInfoImp::time_point StackInfoImp::timestamp() const { return timestamp_; }
const std::vector<double>& StackInfoImp::lengths() const { return lengths_; }
const std::vector<double>& StackInfoImp::offsets() const { return offsets_; }
const std::vector<std::string>& StackInfoImp::labels() const { return labels_; }
const StackPosition& StackInfoImp::stack_position() const { return stack_position_; }
const units::RuntimeValue& StackInfoImp::data_units() const { return data_units_; }

const std::vector<std::string>& StackInfoImp::col_labels(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  return col_labels_[axis];
}

double StackInfoImp::length(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  return lengths_[axis];
}

double StackInfoImp::offset(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  return offsets_[axis];
}

const std::string& StackInfoImp::label(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  return labels_[axis];
}

bool StackInfoImp::is_equidistant(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  return equidistant_[axis];
}

// Returns a reference to the stored list. An equidistant axis starts with an empty list, which is
// computed on first reading and kept, so this const method can modify the object.
const std::vector<double>& StackInfoImp::col_positions(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  std::vector<double>& list = col_positions_[axis];
  const std::size_t n = shape_[axis];
  if (list.size() == n) return list;
  // Explicit positions whose count no longer matches the axis cannot be assigned to columns, so
  // they are dropped and the caller gets an empty list.
  if (!equidistant_[axis]) {
    list.clear();
    return list;
  }
  list = _s_equidistant_positions(offsets_[axis], lengths_[axis], n);
  return list;
}

// Returns a copy, and computes equidistant positions without storing them. The other cases go
// through col_positions, including its clearing of a list of the wrong length.
std::vector<double> StackInfoImp::col_positions_value(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  const std::size_t n = shape_[axis];
  if (col_positions_[axis].size() == n || !equidistant_[axis]) return col_positions(axis);
  return _s_equidistant_positions(offsets_[axis], lengths_[axis], n);
}

double StackInfoImp::col_position(std::size_t axis, std::size_t index) const {
  throw_if_invalid_axis(axis);
  // This also keeps an axis of size 0 away from the division below, since no index is valid for
  // it.
  if (index >= shape_[axis]) throw std::invalid_argument("Invalid pixel position.");
  if (!is_equidistant(axis)) {
    // A list that lost its length (a file-backed stack may resize its axes) reads no
    // further than it reaches.
    const auto& list = col_positions_[axis];
    if (index >= list.size()) throw std::invalid_argument("Invalid pixel position.");
    return list[index];
  }
  // The same centre formula as in _s_equidistant_positions, for one column: length 10, 10 columns,
  // offset -0.5 and index 2 give 1 * 2.5 - 0.5 = 2.
  return lengths_[axis] / static_cast<double>(shape_[axis]) * (static_cast<double>(index) + 0.5) +
         offsets_[axis];
}

const std::vector<std::pair<double, double>>& StackInfoImp::xy_col_positions(
    std::size_t axis) const {
  throw_if_invalid_axis(axis);
  auto& list = xy_col_positions_[axis];
  // An empty list is the normal state of an axis without such pairs; one whose length differs from
  // the axis is emptied instead of being returned.
  if (!list.empty() && list.size() != shape_[axis]) list.clear();
  return list;
}

const units::RuntimeValue& StackInfoImp::units(std::size_t axis) const {
  throw_if_invalid_axis(axis);
  units::RuntimeValue& unit = units_[axis];
  const std::string& label = labels_[axis];
  // A unit that was set explicitly wins. Only a dimensionless one is derived from the label, and
  // back() needs a label that is not empty.
  if (!unit.is_dimensionless() || label.empty()) return unit;
  const char last = label.back();
  // The last letter of the label decides, and the axis length picks the scale: a label ending in X
  // with length 50 gets "m" with 1e-6, with length 0.00005 it gets "m" with 1.0. Other endings
  // leave the unit dimensionless. The result is stored in units_.
  if (last == 'X' || last == 'Y' || last == 'Z')
    unit.set_value("m", lengths_[axis] > 0.01 ? 1e-6 : 1.0);
  else if (last == 'T')
    unit.set_value("s", 1.0);
  return unit;
}

// ---- tags -------------------------------------------------------------------------------

std::vector<std::string> StackInfoImp::tag_keys() const {
  std::vector<std::string> keys;
  keys.reserve(tags_.size());
  for (const auto& entry : tags_) keys.push_back(entry.first);
  return keys;
}

// An unknown key throws here, whereas the non-const overload below inserts a default value for it
// and returns that.
const TagValue& StackInfoImp::tag(const std::string& key) const { return tags_.at(key); }

TagValue& StackInfoImp::tag(const std::string& key) { return tags_[key]; }

// Tags stand apart from the other setters: no lock check is made and no change is signalled.
void StackInfoImp::set_tag(const std::string& key, const TagValue& value) { tags_[key] = value; }

// Hands out the value together with its mutex; lock mutex() around each use of value(), as the
// move constructor does.
SafeTags& StackInfoImp::safe_tags() { return safe_tags_; }

// ---- setters ----------------------------------------------------------------------------

void StackInfoImp::set_name(const std::string& name) {
  throw_if_locked();
  // Storing an equal name again is silent, so a callback that writes back the value it was told
  // about does not start an endless round of signals.
  if (qb::utility::compare_set(name_, name)) on_info_changed(info_bits::name);
}

void StackInfoImp::set_description(const std::string& description) {
  throw_if_locked();
  if (qb::utility::compare_set(description_, description)) on_info_changed(info_bits::description);
}

void StackInfoImp::set_timestamp(time_point time) {
  throw_if_locked();
  if (qb::utility::compare_set(timestamp_, time)) on_info_changed(info_bits::timestamp);
}

void StackInfoImp::set_timestamp() { set_timestamp(std::chrono::system_clock::now()); }

void StackInfoImp::set_lengths(const std::vector<double>& lengths) {
  throw_if_locked();
  // Lists of another length are accepted: surplus values are ignored and axes without a value keep
  // theirs. However many entries change, there is one signal.
  if (_s_set_entries(lengths_, lengths)) on_info_changed(info_bits::axes);
}

void StackInfoImp::set_offsets(const std::vector<double>& offsets) {
  throw_if_locked();
  if (_s_set_entries(offsets_, offsets)) on_info_changed(info_bits::axes);
}

void StackInfoImp::set_labels(const std::vector<std::string>& labels) {
  throw_if_locked();
  if (_s_set_entries(labels_, labels)) on_info_changed(info_bits::labels);
}

void StackInfoImp::set_stack_position(const StackPosition&) {
  on_info_changed(info_bits::stack_position);
}

void StackInfoImp::set_col_labels(std::size_t axis, const std::vector<std::string>& labels) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (labels.empty()) {
    col_labels_[axis].clear();
    return;
  }
  // Labels are looked up by column index, so a list that is not empty must have one entry per
  // column.
  if (labels.size() != shape_[axis]) throw std::invalid_argument("Wrong number of labels.");
  if (qb::utility::compare_set(col_labels_[axis], labels)) on_info_changed(info_bits::axes);
}

void StackInfoImp::set_col_positions(std::size_t axis, const std::vector<double>& positions) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (!positions.empty() && positions.size() != shape_[axis])
    throw std::invalid_argument("Wrong number of positions.");
  // The list doubles as the mode switch: an empty one makes the axis equidistant, so that
  // positions follow from length and offset, while a full one makes the axis use the given values.
  equidistant_[axis] = positions.empty();
  if (qb::utility::compare_set(col_positions_[axis], positions))
    on_info_changed(info_bits::column_positions(axis));
}

void StackInfoImp::set_xy_col_positions(std::size_t axis,
                                        const std::vector<std::pair<double, double>>& positions) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  // Either no pairs at all or one per column; the getter clears lists of any other length.
  if (!positions.empty() && positions.size() != shape_[axis])
    throw std::invalid_argument("Wrong number of positions.");
  if (qb::utility::compare_set(xy_col_positions_[axis], positions))
    on_info_changed(info_bits::column_positions(axis));
}

void StackInfoImp::set_length(std::size_t axis, double length) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (qb::utility::compare_set(lengths_[axis], length)) on_info_changed(info_bits::axes);
}

void StackInfoImp::set_offset(std::size_t axis, double offset) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (qb::utility::compare_set(offsets_[axis], offset)) on_info_changed(info_bits::data_units);
}

void StackInfoImp::set_label(std::size_t axis, const std::string& label) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (qb::utility::compare_set(labels_[axis], label)) on_info_changed(info_bits::labels);
}

void StackInfoImp::set_units(std::size_t axis, const units::RuntimeValue& unit) {
  throw_if_locked();
  throw_if_invalid_axis(axis);
  if (qb::utility::compare_set(units_[axis], unit)) on_info_changed(info_bits::axes);
}

void StackInfoImp::set_data_units(const units::RuntimeValue& unit) {
  throw_if_locked();
  if (qb::utility::compare_set(data_units_, unit)) on_info_changed(info_bits::data_units);
}

// ---- change notification ----------------------------------------------------------------

void StackInfoImp::beg_defer_info_update_signals() { ++defer_count_; }

void StackInfoImp::end_defer_info_update_signals(bool) {
  // An end call without a matching begin is ignored, which keeps the count from going negative.
  if (defer_count_ <= 0) return;
  // Deferrals nest, and only the outermost end signals. After two begins, a name change and a
  // label change, the first end does nothing and the second sends one signal carrying both bits.
  if (--defer_count_ == 0 && deferred_bits_ != 0) {
    const unsigned int bits = deferred_bits_;
    // Cleared before the signal goes out, so that a callback which itself defers and changes
    // metadata does not send the old bits again.
    deferred_bits_ = 0;
    signal_info_changed(bits);
  }
}

void StackInfoImp::on_info_changed(unsigned int bits) {
  // Bits are combined by OR, so repeated changes of one kind during a deferral are reported once.
  if (defer_count_ != 0)
    deferred_bits_ |= bits;
  else
    signal_info_changed(bits);
}

// Does nothing for metadata that stands alone; StackImp overrides it to notify its subscribers.
void StackInfoImp::signal_info_changed(unsigned int) {}

void StackInfoImp::throw_if_invalid_axis(std::size_t axis) const {
  if (axis >= shape().size()) throw std::invalid_argument("Invalid axis specified.");
}

// Setters call this before they touch a member, so a refused call leaves the metadata as it was.
void StackInfoImp::throw_if_locked() const {
  if (locked_) throw std::runtime_error("Cannot set values: Object locked.");
}

}  // namespace Velk::arrays

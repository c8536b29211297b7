// The metadata of an n-dimensional sample stack: sample type, shape, name, description,
// time stamp, per-axis lengths, offsets, labels, units and column data, the unit of the
// samples, tags, and change bits that report which of these changed.
//
// `StackInfoInterface` is what every stack offers (in memory, in a container file, behind
// a script proxy); `StackInfoImp` is its one implementation, from which the in-memory and
// the file-backed stacks derive (as a virtual base, so a stack holds one metadata object).
// Metadata is not synchronised: one thread at a time. Only the guarded tag table
// (safe_tags) is meant for several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VelkIo/core/units.hpp"
#include "VelkIo/data/arrays/region.hpp"
#include "VelkIo/data/arrays/stack_position.hpp"
#include "VelkIo/data/exclusive_access.hpp"
#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"

namespace Velk::arrays {

// The value of a stack tag: a property tree or a JSON value.
using TagValue = std::variant<OProp, JSON::Value>;
// The plain tag table: copied with the metadata and stored in container files.
using Tags = std::map<std::string, TagValue>;
// The guarded tag table: one mutex for the table, one per entry; lives only in memory.
using SafeTags = Trevix::exclusive_access<std::map<std::string, Trevix::exclusive_access<TagValue>>>;

// Change bits, handed to the info-changed callbacks of a stack.
namespace info_bits {
// Axis lengths, offsets (as a list), units, column labels; column or (x, y) positions with
// the axis number in bits 16 to 31.
inline constexpr unsigned int axes = 0x1;
inline constexpr unsigned int labels = 0x2;
// Data units and a single axis offset.
inline constexpr unsigned int data_units = 0x4;
inline constexpr unsigned int name = 0x10;
inline constexpr unsigned int description = 0x20;
inline constexpr unsigned int timestamp = 0x40;
inline constexpr unsigned int stack_position = 0x80;
// The bits of a change of the column or (x, y) positions of `axis`.
constexpr unsigned int column_positions(std::size_t axis) {
  return axes + (static_cast<unsigned int>(axis) << 16);
}
}  // namespace info_bits

class GetStackInfoInterface {
 public:
  virtual ~GetStackInfoInterface() = default;
};

class StackInfoInterface : public GetStackInfoInterface {
 public:
  using time_point = std::chrono::system_clock::time_point;

  ~StackInfoInterface() override = default;

  virtual const std::vector<std::size_t>& shape() const = 0;
  virtual std::size_t number_of_elements() const = 0;
  virtual int type() const = 0;
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  virtual time_point timestamp() const = 0;
  virtual const std::vector<double>& lengths() const = 0;
  virtual const std::vector<double>& offsets() const = 0;
  virtual const std::vector<std::string>& labels() const = 0;
  virtual const std::vector<std::string>& col_labels(std::size_t axis) const = 0;
  virtual const std::vector<double>& col_positions(std::size_t axis) const = 0;
  virtual double col_position(std::size_t axis, std::size_t index) const = 0;
  virtual const std::vector<std::pair<double, double>>& xy_col_positions(
      std::size_t axis) const = 0;
  virtual bool is_equidistant(std::size_t axis) const = 0;
  virtual const StackPosition& stack_position() const = 0;
  virtual double length(std::size_t axis) const = 0;
  virtual double offset(std::size_t axis) const = 0;
  virtual const std::string& label(std::size_t axis) const = 0;
  virtual const units::RuntimeValue& units(std::size_t axis) const = 0;
  virtual const units::RuntimeValue& data_units() const = 0;
  virtual std::vector<std::string> tag_keys() const = 0;
  virtual const TagValue& tag(const std::string& key) const = 0;
  virtual void set_name(const std::string& name) = 0;
  virtual void set_description(const std::string& description) = 0;
  virtual void set_timestamp(time_point time) = 0;
  virtual void set_timestamp() = 0;
  virtual void set_lengths(const std::vector<double>& lengths) = 0;
  virtual void set_offsets(const std::vector<double>& offsets) = 0;
  virtual void set_labels(const std::vector<std::string>& labels) = 0;
  virtual void set_stack_position(const StackPosition& position) = 0;
  virtual void set_col_labels(std::size_t axis, const std::vector<std::string>& labels) = 0;
  virtual void set_col_positions(std::size_t axis, const std::vector<double>& positions) = 0;
  virtual void set_xy_col_positions(std::size_t axis,
                                    const std::vector<std::pair<double, double>>& positions) = 0;
  virtual void set_length(std::size_t axis, double length) = 0;
  virtual void set_offset(std::size_t axis, double offset) = 0;
  virtual void set_label(std::size_t axis, const std::string& label) = 0;
  virtual void set_units(std::size_t axis, const units::RuntimeValue& unit) = 0;
  virtual void set_data_units(const units::RuntimeValue& unit) = 0;
  virtual void set_tag(const std::string& key, const TagValue& value) = 0;
  virtual TagValue& tag(const std::string& key) = 0;
  virtual void beg_defer_info_update_signals() = 0;
  virtual void end_defer_info_update_signals(bool flag) = 0;
  virtual SafeTags& safe_tags() = 0;

  // shape().at(axis): std::out_of_range beyond the rank.
  std::size_t get_dimension_size(std::size_t axis) const { return shape().at(axis); }
};

namespace detail {
// The product of the sizes, taken left to right and ending at the first running product
// of 0; 0 for no sizes. Overflow throws "The product exceeds the maximum size.".
std::size_t get_product(const std::vector<std::size_t>& sizes);
[[noreturn]] void throw_product_overflow();
}  // namespace detail

class StackInfoImp : public virtual StackInfoInterface {
 public:
  // No axes, type 0 (a file-backed stack that is about to read its layout).
  StackInfoImp();
  // Every axis spans -0.5 to its size - 0.5 (index k sits at position k), is equidistant,
  // unlabelled and dimensionless; the time stamp is the epoch. The type is not validated.
  StackInfoImp(int type, const std::vector<std::size_t>& shape);
  // The metadata, both tag tables and the deferral state; the new object has its own
  // table mutex, and the source's guarded table is taken while its mutex is held.
  StackInfoImp(StackInfoImp&& other);
  // A copy of all of info's metadata and plain tags (type 0: info's type). Not locked; no
  // guarded tags.
  StackInfoImp(const StackInfoInterface& info, int type);
  // A stack shaped as `region` whose axes carry the metadata of the indices the region
  // selects in info. No name, description or tags.
  StackInfoImp(const StackInfoInterface& info, const Region& region, int type);
  // A stack shaped as the base of `destination`, whose indices selected by `destination`
  // carry the metadata of the indices `source` selects in info.
  StackInfoImp(const StackInfoInterface& info, const Region& source, const Region& destination,
               int type);
  // Waits for a holder of the guarded table's mutex.
  ~StackInfoImp() override;

  StackInfoImp(const StackInfoImp&) = delete;
  StackInfoImp& operator=(const StackInfoImp&) = delete;

  const std::vector<std::size_t>& shape() const override;
  std::size_t number_of_elements() const override;
  int type() const override;
  const std::string& name() const override;
  const std::string& description() const override;
  time_point timestamp() const override;
  const std::vector<double>& lengths() const override;
  const std::vector<double>& offsets() const override;
  const std::vector<std::string>& labels() const override;
  const std::vector<std::string>& col_labels(std::size_t axis) const override;
  // Explicit positions, or (for an equidistant axis) positions computed from length and
  // offset once and then kept until a setter replaces them.
  const std::vector<double>& col_positions(std::size_t axis) const override;
  // What col_positions gives, in a list of the caller's own: a copy of the list the stack
  // keeps, or, for an equidistant axis that keeps none, the positions computed into the
  // result alone. A caller that takes the positions by value so costs one list, not a kept
  // one and its copy: an axis may be far longer than the samples a file stores.
  std::vector<double> col_positions_value(std::size_t axis) const;
  // Computed afresh for an equidistant axis.
  double col_position(std::size_t axis, std::size_t index) const override;
  const std::vector<std::pair<double, double>>& xy_col_positions(std::size_t axis) const override;
  bool is_equidistant(std::size_t axis) const override;
  const StackPosition& stack_position() const override;
  double length(std::size_t axis) const override;
  double offset(std::size_t axis) const override;
  const std::string& label(std::size_t axis) const override;
  // A dimensionless axis whose label ends in X, Y or Z becomes metre (micrometre when its
  // length exceeds 0.01), one ending in T second; the unit is kept from then on.
  const units::RuntimeValue& units(std::size_t axis) const override;
  const units::RuntimeValue& data_units() const override;
  std::vector<std::string> tag_keys() const override;
  const TagValue& tag(const std::string& key) const override;
  void set_name(const std::string& name) override;
  void set_description(const std::string& description) override;
  void set_timestamp(time_point time) override;
  void set_timestamp() override;
  void set_lengths(const std::vector<double>& lengths) override;
  void set_offsets(const std::vector<double>& offsets) override;
  void set_labels(const std::vector<std::string>& labels) override;
  void set_stack_position(const StackPosition& position) override;
  void set_col_labels(std::size_t axis, const std::vector<std::string>& labels) override;
  void set_col_positions(std::size_t axis, const std::vector<double>& positions) override;
  void set_xy_col_positions(std::size_t axis,
                            const std::vector<std::pair<double, double>>& positions) override;
  void set_length(std::size_t axis, double length) override;
  void set_offset(std::size_t axis, double offset) override;
  void set_label(std::size_t axis, const std::string& label) override;
  void set_units(std::size_t axis, const units::RuntimeValue& unit) override;
  void set_data_units(const units::RuntimeValue& unit) override;
  void set_tag(const std::string& key, const TagValue& value) override;
  // A missing key is first inserted with an empty property tree.
  TagValue& tag(const std::string& key) override;
  void beg_defer_info_update_signals() override;
  // The outermost end reports the union of the bits collected since the first begin, once.
  // The flag has no effect.
  void end_defer_info_update_signals(bool flag) override;
  SafeTags& safe_tags() override;

  // Receives the change bits; does nothing here. The in-memory stack emits them.
  virtual void signal_info_changed(unsigned int bits);

 protected:
  // "Invalid axis specified." (std::invalid_argument) when axis is not below the rank.
  void throw_if_invalid_axis(std::size_t axis) const;
  // "Cannot set values: Object locked." (std::runtime_error) while locked_ is set.
  void throw_if_locked() const;
  // Collects the bits while deferred, else hands them to signal_info_changed.
  void on_info_changed(unsigned int bits);
  // Carries the per-axis metadata of the indices `source` selects in info onto the indices
  // `destination` (or, without one, the whole of this stack) selects here.
  void initialize(const StackInfoInterface& info, const Region& source,
                  const Region* destination);

  // Fields, read and written directly by the derived stacks. Every per-axis container has
  // one entry per axis.
  mutable std::vector<std::vector<double>> col_positions_;
  mutable std::vector<std::vector<std::pair<double, double>>> xy_col_positions_;
  std::vector<double> lengths_;
  std::vector<double> offsets_;
  std::vector<std::vector<std::string>> col_labels_;
  std::vector<bool> equidistant_;
  std::vector<std::string> labels_;
  mutable std::vector<units::RuntimeValue> units_;
  units::RuntimeValue data_units_;
  StackPosition stack_position_;
  std::string name_;
  std::string description_;
  bool locked_ = false;
  int type_ = 0;
  std::vector<std::size_t> shape_;
  std::size_t number_of_elements_ = 0;
  time_point timestamp_{};
  Tags tags_;
  std::int32_t defer_count_ = 0;
  std::uint32_t deferred_bits_ = 0;
  SafeTags safe_tags_;
};

}  // namespace Velk::arrays

// The local implementation of the scripts' stack interface: a Remote::Stack over a core
// stack of this process, in memory or in a container file. Every operation forwards to the
// core stack; samples are reached by name through share() (a file-backed stack is copied
// once into a shared segment that the proxy keeps).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VelkIo/data/arrays/stack_info.hpp"
#include "remote_transport/stack.hpp"

namespace Remote {

// The plain tag `key` of `stack`, or null when it has none. Reading never adds a tag.
Velk::arrays::TagValue const* find_tag(Velk::arrays::StackInfoInterface const& stack,
                                       std::string const& key);

class Stack_Proxy : public Stack {
 public:
  // Keeps `stack` (not null) alive for the proxy's whole life. A stack of a file that a
  // Remote::File handed out comes with that File's lock (`file_lock`), which each
  // operation holds from start to end: the stack is the open file's own object, which
  // reads its samples through the file and which closing the file writes and ends, so no
  // operation of the stack runs beside one of the File or its close.
  explicit Stack_Proxy(std::shared_ptr<Velk::arrays::StackInfoInterface> stack,
                       std::shared_ptr<std::recursive_mutex> file_lock = nullptr);

  // The core stack, for a caller that uses it directly (without the file's lock: then
  // the caller sees to it that nothing else uses the file meanwhile).
  std::shared_ptr<Velk::arrays::StackInfoInterface> lock() const;

  std::string name() const override;
  void set_name(std::string const& to) override;
  std::string description() const override;
  void set_description(std::string const& to) override;
  // The core's code unchanged, also outside the named ones.
  Type type() const override;
  std::size_t number_of_elements() const override;
  std::vector<std::size_t> shape() const override;
  // Per-axis operations hand the axis to the core sign-extended: a negative axis is out
  // of range there ("Invalid axis specified.").
  std::string label(int dimension) const override;
  void set_label(int dimension, std::string const& to) override;
  std::vector<std::string> labels() const override;
  void set_labels(std::vector<std::string> const& to) override;
  double length(int dimension) const override;
  void set_length(int dimension, double to) override;
  std::vector<double> lengths() const override;
  void set_lengths(std::vector<double> const& to) override;
  double offset(int dimension) const override;
  void set_offset(int dimension, double to) override;
  std::vector<double> offsets() const override;
  void set_offsets(std::vector<double> const& to) override;
  std::vector<std::string> col_labels(std::size_t ax) const override;
  void set_col_labels(std::size_t ax, std::vector<std::string> const& labels) override;
  // The core's positions; those of an equidistant axis that the core stack keeps no list
  // of are computed into the result and not kept (no second list of the axis' length).
  std::vector<double> col_positions(std::size_t ax) const override;
  void set_col_positions(std::size_t ax, std::vector<double> const& pos) override;
  std::vector<XYPosition> xy_col_positions(std::size_t ax) const override;
  void set_xy_col_positions(std::size_t ax, std::vector<XYPosition> const& pos) override;

  // Tags are read and written whole: a key with a path part (after the first '/', or for
  // the property-tree forms the first '/' or '.') throws "Access to tag '{}', path '{}':
  // Not implemented yet. Read and write whole tags at a time.". Reading needs the tag in
  // the form asked for (std::bad_variant_access otherwise; a missing tag counts as an
  // empty property tree) and never adds a tag.
  void set_tag(std::string const& key, JSON::Value const& to) override;
  JSON::Value tag(std::string const& key) const override;
  void set_tag_(std::string const& key, OProp const& to) override;
  OProp tag_(std::string const& key) const override;
  // The guarded tags, under the table's mutex and then the entry's. A missing key throws
  // std::out_of_range "map::at".
  void set_safe_tag(std::string const& key, JSON::Value const& to) override;
  JSON::Value safe_tag(std::string const& key) const override;
  // The acquisition parameters: the property tree in the tag "lyth" (std::bad_variant_access
  // when it holds JSON). parameters() throws JSON::No_Property_Error for a path that finds
  // nothing; parameters_() gives an empty value for it. Neither changes the tag.
  JSON::Value parameters(std::string const& at) const override;
  OProp parameters_(std::string const& at) const override;

  // In-memory stacks emit their data-changed signal with one range per axis: the pair
  // given for the axis, or the whole axis. Other stacks ignore it.
  void signal_data_changed(Velk::Array::Region const& at = {}) const override;
  // In memory: the stack's own segment (its samples move there on the first call). In a
  // file: the first call copies the samples into a new segment that the proxy keeps; later
  // calls return the same name. Any other stack: "Data not available.".
  std::string share() const override;
  std::size_t number_of_dimensions() const override;
  // std::out_of_range beyond the rank.
  std::size_t size(int ax) const override;
  std::vector<std::size_t> sizes() const override;
  // In memory: the stack's own array, private or shared. Otherwise a new mapping of the
  // segment that share() names.
  std::shared_ptr<Velk::Array> array() override;

 private:
  // The core stack for one operation: kept alive, and with the file's lock held when
  // there is one, until this goes.
  class Held {
   public:
    Held(std::shared_ptr<std::recursive_mutex> const& file_lock,
         std::shared_ptr<Velk::arrays::StackInfoInterface> stack);
    Velk::arrays::StackInfoInterface* get() const noexcept { return stack_.get(); }
    Velk::arrays::StackInfoInterface* operator->() const noexcept { return stack_.get(); }
    Velk::arrays::StackInfoInterface& operator*() const noexcept { return *stack_; }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::shared_ptr<Velk::arrays::StackInfoInterface> stack_;
  };
  // Taken at the start of every operation.
  Held hold() const;

  std::shared_ptr<Velk::arrays::StackInfoInterface> stack_;
  // The lock of the Remote::File that handed the stack out, or none.
  std::shared_ptr<std::recursive_mutex> file_lock_;
  // The shared copy of a file-backed stack and its name, made by the first share().
  mutable std::shared_ptr<Velk::Array> array_;
  mutable std::string shared_name_;
  // Guards array_ and shared_name_: scripts may call share() from several threads. Taken
  // after the file's lock.
  mutable std::mutex mutex_;
};

}  // namespace Remote

// A local stack of the smallest kind: a type, sizes and the samples in one Velk::Array that
// starts private, as a stack built in a script's own process does. share() moves the
// samples into shared memory (once) and array() hands out the buffer itself. Everything
// else a test of sample access does not need throws std::logic_error.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "remote_transport/stack.hpp"

namespace test_support {

// Questions about the shape are answered from sizes_, never from the buffer, so the two can
// disagree when a test passes its own byte count. The buffer is made in the constructor and never
// replaced: memory(), array() and share() all work on the same one.
class Array_Stack : public Remote::Stack {
 public:
  // `bytes` defaults to exactly the samples of that type and sizes.
  Array_Stack(Remote::Type type, std::vector<std::size_t> sizes, std::size_t bytes)
      : type_(type), sizes_(std::move(sizes)), memory_(std::make_shared<Velk::Array>(bytes)) {}
  // Sizes {4, 3} of a type whose size is 2 ask for 12 * 2 = 24 bytes. `sizes` is copied here, not
  // moved, because count(sizes) reads it in the same call and the order of evaluation is not
  // fixed.
  Array_Stack(Remote::Type type, std::vector<std::size_t> sizes)
      : Array_Stack(type, sizes, count(sizes) * velk_dt_get_size(type)) {}

  // The product starts at 1, so an empty list counts as one element, while a single zero size
  // makes the whole count 0.
  static std::size_t count(std::vector<std::size_t> const& sizes) {
    std::size_t n = 1;
    for (const auto s : sizes) n *= s;
    return n;
  }
  const std::shared_ptr<Velk::Array>& memory() const { return memory_; }
  // How often share() was called, which is not how often the samples moved.
  int shares() const { return shares_; }

  std::string name() const override { return "array stack"; }
  Remote::Type type() const override { return type_; }
  std::size_t number_of_elements() const override { return count(sizes_); }
  std::vector<std::size_t> shape() const override { return sizes_; }
  // Counts before passing the call on, so a call that throws is counted as well.
  std::string share() const override {
    ++shares_;
    return memory_->share();
  }
  // The caller becomes a co-owner, so the buffer outlives the stack for as long as the pointer is
  // held.
  std::shared_ptr<Velk::Array> array() override { return memory_; }

  void set_name(std::string const&) override { unused(); }
  std::string description() const override { unused(); }
  void set_description(std::string const&) override { unused(); }
  std::string label(int) const override { unused(); }
  void set_label(int, std::string const&) override { unused(); }
  std::vector<std::string> labels() const override { unused(); }
  void set_labels(std::vector<std::string> const&) override { unused(); }
  double length(int) const override { unused(); }
  void set_length(int, double) override { unused(); }
  std::vector<double> lengths() const override { unused(); }
  void set_lengths(std::vector<double> const&) override { unused(); }
  double offset(int) const override { unused(); }
  void set_offset(int, double) override { unused(); }
  std::vector<double> offsets() const override { unused(); }
  void set_offsets(std::vector<double> const&) override { unused(); }
  std::vector<std::string> col_labels(std::size_t) const override { unused(); }
  void set_col_labels(std::size_t, std::vector<std::string> const&) override { unused(); }
  std::vector<double> col_positions(std::size_t) const override { unused(); }
  void set_col_positions(std::size_t, std::vector<double> const&) override { unused(); }
  std::vector<std::pair<double, double>> xy_col_positions(std::size_t) const override { unused(); }
  void set_xy_col_positions(std::size_t, std::vector<std::pair<double, double>> const&) override {
    unused();
  }
  void set_tag(std::string const&, JSON::Value const&) override { unused(); }
  JSON::Value tag(std::string const&) const override { unused(); }
  void set_tag_(std::string const&, OProp const&) override { unused(); }
  OProp tag_(std::string const&) const override { unused(); }
  void set_safe_tag(std::string const&, JSON::Value const&) override { unused(); }
  JSON::Value safe_tag(std::string const&) const override { unused(); }
  JSON::Value parameters(std::string const&) const override { unused(); }
  OProp parameters_(std::string const&) const override { unused(); }
  // Throws like the rest, so code that writes samples and then signals the change can't run to its
  // end on this stack.
  void signal_data_changed(Velk::Array::Region const&) const override { unused(); }
  std::size_t number_of_dimensions() const override { return sizes_.size(); }
  // A negative axis converts to a huge index, so at() throws std::out_of_range for it just as for
  // one past the end: with sizes {4, 3}, size(1) is 3 while size(2) and size(-1) throw.
  std::size_t size(int ax) const override { return sizes_.at(static_cast<std::size_t>(ax)); }
  std::vector<std::size_t> sizes() const override { return sizes_; }

 private:
  // [[noreturn]] lets the overrides with a return type consist of this call alone, with no made-up
  // value to return.
  [[noreturn]] static void unused() { throw std::logic_error("not part of the test stack"); }

  Remote::Type type_;
  std::vector<std::size_t> sizes_;
  std::shared_ptr<Velk::Array> memory_;
  // Mutable because share() is const, and atomic so that calls from several threads are all
  // counted.
  mutable std::atomic<int> shares_ = 0;
};

}  // namespace test_support

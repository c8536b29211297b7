// In-memory stacks: stack metadata plus samples in one byte array, private to the process
// or moved on request into a named shared-memory segment (share()), and two change
// signals: one for metadata (with the change bits of StackInfoImp), one that whoever wrote
// samples emits with the part of the stack that changed.
//
// Samples: number_of_elements() samples of velk_dt_get_size(type()) bytes, axis 0 varying
// fastest, no padding. They are not guarded: writers and readers coordinate themselves,
// typically by emitting the data-changed signal after writing.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/core/function.hpp"
#include "VelkIo/data/arrays/region.hpp"
#include "VelkIo/data/arrays/stack_info.hpp"
#include "VelkIo/data/notify.hpp"

namespace Velk::arrays {

class StackInterface : public virtual StackInfoInterface {
 public:
  using DataChangedCallback = std::function<Velk::Ignore_Result(StackInterface*, const Slice&)>;
  using InfoChangedCallback = std::function<Velk::Ignore_Result(StackInterface*, unsigned int)>;

  // The first sample byte; null when the stack has no samples. share() moves the samples,
  // so the pointer changes then.
  virtual void* get_data_ptr() = 0;
  virtual const void* get_data_ptr() const = 0;
  virtual bool is_shared() const = 0;
  // Moves the samples into a named shared-memory segment on the first call and returns the
  // segment name; later calls return the same name.
  virtual const char* share() const = 0;
  // The array holding the samples; whoever keeps it keeps the samples alive.
  virtual std::shared_ptr<Velk::Array> data() = 0;
  // Emits the data-changed signal with (this stack, slice). The stack never calls it itself.
  virtual void signal_data_changed(const Slice& slice) = 0;
  // Subscribes for as long as a copy of `token` lives.
  virtual void connect_data_changed_cb(DataChangedCallback callback, Velk::callback::Token token) = 0;
  virtual void connect_info_changed_cb(InfoChangedCallback callback, Velk::callback::Token token) = 0;
  // Emits the info-changed signal with (this stack, bits).
  virtual void signal_info_changed(unsigned int bits) = 0;
};

class StackImp : public StackInterface, public StackInfoImp {
 public:
  // Adopts `data` (not null, at least number_of_elements() samples) as it is.
  StackImp(int type, const std::vector<std::size_t>& shape, std::shared_ptr<Velk::Array> data);
  // Zero samples.
  StackImp(int type, const std::vector<std::size_t>& shape);
  // A copy of info's metadata (type 0: info's type) with zero samples.
  StackImp(const StackInfoInterface& info, int type);
  // Takes over metadata built on its own, with zero samples.
  explicit StackImp(StackInfoImp&& info);
  ~StackImp() override;

  void* get_data_ptr() override;
  const void* get_data_ptr() const override;
  bool is_shared() const override;
  const char* share() const override;
  std::shared_ptr<Velk::Array> data() override;
  void signal_data_changed(const Slice& slice) override;
  void connect_data_changed_cb(DataChangedCallback callback, Velk::callback::Token token) override;
  void connect_info_changed_cb(InfoChangedCallback callback, Velk::callback::Token token) override;
  // Every metadata change of this stack arrives here (see StackInfoImp::on_info_changed).
  void signal_info_changed(unsigned int bits) override;

 private:
  struct Signals;

  std::shared_ptr<Velk::Array> data_;
  std::unique_ptr<Signals> signals_;
};

}  // namespace Velk::arrays

// One hardware device of the host application, reached through Application::device.
// The declaration order is the order of the virtual table and of the wire registration.
#pragma once

#include <string>

#include "VelkIo/json/value.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

class Device : public Object {
 public:
  // An observer of one device setting, owned by the device's implementation and handled
  // by raw pointer only.
  using Slot = std::function<void(JSON::Value const&)>;

  ~Device() override;

  virtual std::string driver_name() const = 0;
  virtual DeviceStatus::id status() const = 0;
  virtual Shared<Value> value_at(std::string const& path,
                                 ValueTree::root root = ValueTree::Measurement) const = 0;
  virtual JSON::Value get(Key const& key) const = 0;
  virtual JSON::Value values(Key const& key) const = 0;
  virtual void set(Key const& key, JSON::Value const& to) = 0;
  // Process-local observers: the pointers mean something only inside the host process.
  virtual Slot* attach(Key const& key, Slot* observer, bool set = true) = 0;
  virtual void detach(Slot* observer) = 0;
  virtual Slot* slot(Key const& key) const = 0;
  // A device without these signals keeps the bodies: the callback is left alone.
  virtual bool connect_signal0(Velk::Shared_Slot<void(JSON::Value)> to) { return false; }
  virtual bool disconnect_signal0(Velk::Shared_Slot<void(JSON::Value)> from) { return false; }
  virtual bool connect_signal1(Velk::Shared_Slot<JSON::Value(JSON::Value)> to) { return false; }
  virtual bool disconnect_signal1(Velk::Shared_Slot<JSON::Value(JSON::Value)> from) {
    return false;
  }

  // The value at the root of one of the device's value trees.
  Shared<Value> value_at(ValueTree::root root = ValueTree::Measurement) const {
    return value_at(std::string(), root);
  }
};

}  // namespace Remote

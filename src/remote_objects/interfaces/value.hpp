// One value of the host application's value trees (hardware, status, measurement),
// reached through value_at. It has no Object base: no name, methods or call.
// The declaration order is the order of the virtual table and of the wire registration.
#pragma once

#include <string>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"

namespace Remote {

class Value {
 public:
  virtual ~Value();

  // Bits of ValueMode.
  virtual int mode() = 0;
  virtual std::string path() const = 0;
  virtual std::string caption() = 0;
  virtual std::string error() = 0;
  virtual void reconnect() = 0;
  virtual bool try_reconnect() = 0;
  virtual void enable_auto_reconnect(bool b_enable = true) = 0;
  virtual bool connect_notification_cb(ValueNotificationCb cb,
                                       ValueNotification::flags to = ValueNotification::ValueChanged) = 0;
  virtual bool disconnect_notification_cb(ValueNotificationCb cb) = 0;
  virtual void notify(ValueNotifyReason::flags flags = ValueNotifyReason::All) = 0;
  virtual Shared<Future> trigger() = 0;
  virtual JSON::Value get() = 0;
  virtual void set(JSON::Value const& v) = 0;
  virtual bool set_quiet(JSON::Value const& v) = 0;
  virtual Shared<Future> set_async(JSON::Value const& v) = 0;
  virtual JSON::Value traits() = 0;
  virtual OProp get_() = 0;
  virtual void set_(OProp const& v) = 0;
  virtual bool set_quiet_(OProp const& v) = 0;
  virtual Shared<Future> set_async_(OProp const& v) = 0;
  virtual Shared<Value> value_at(std::string const& path) = 0;
};

}  // namespace Remote

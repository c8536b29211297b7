// The root interface of the host application's object model: what a host publishes and
// what a client receives first. Everything else a client can reach is returned by its
// methods.
//
// The declaration order is the order of the virtual table and must not change. It is not
// the order in which the methods are registered on the wire (that list is in mirror.hpp).
#pragma once

#include <string>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

// Declares the calls a client starts from, as abstract methods that a host implements and that the
// client's proxy carries out as remote calls. Objects flow in a circle: methods such as device()
// or create_measurement() return them, and others such as reset() or activate() take them back as
// arguments, which on a client must be proxies of the same connection. Overloads that leave out a
// timeout or a path forward to the fuller ones. The one piece of state held here is the host text,
// which get_application fills in once the connection stands and which stays on the client.
class Application : public Object {
 public:
  using Is_Running = std::function<void(bool)>;
  // The timeout that means no time limit.
  static constexpr int infinite = -1;

  // The override compiles only because Object's destructor is virtual, so an application deleted
  // through an Object pointer is destroyed completely.
  ~Application() override;

  virtual std::string version() const = 0;
  virtual PowerStatus power_status() = 0;
  virtual void power_up() = 0;
  virtual void power_down() = 0;
  virtual JSON::Value get(Key const& key) const = 0;
  virtual void set(Key const& key, JSON::Value const& to) = 0;
  virtual JSON::Value device_drivers() const = 0;
  virtual std::vector<std::string> device_names() const = 0;
  virtual Devices devices() const = 0;
  // A null reply reaches a client as an empty pointer, so test the result before use. Handing an
  // empty one on to reset() or initialize() throws std::invalid_argument in the proxy before
  // anything is sent.
  virtual Shared<Device> device(std::string const& name) const = 0;
  virtual bool reset(Shared<Device> that) = 0;
  virtual bool initialize(Shared<Device> that) = 0;
  virtual Shared<Value> value_at(std::string const& path,
                                 ValueTree::root root = ValueTree::Measurement) const = 0;
  virtual std::vector<std::string> photon_stream_names() const = 0;
  virtual Shared<PhotonStream> photon_stream(std::string const& name) const = 0;
  virtual std::vector<std::string> measurement_names() const = 0;
  virtual Shared<Measurement> active_measurement() const = 0;
  virtual Shared<Measurement> measurement(std::string const& name) const = 0;
  virtual Shared<Measurement> create_measurement() = 0;
  // An overload rather than a default argument: a call without flags reaches a method of its own,
  // so the implementation and not this header decides what no flags means.
  virtual Shared<Measurement> create_measurement(MeasurementFlags::flags flags) = 0;
  // On a client the source must come from the same connection. Each get_application call opens its
  // own, so a measurement obtained through one application cannot be cloned through another.
  virtual Shared<Measurement> clone_measurement(Shared<Measurement> clone_source) = 0;
  virtual Shared<Measurement> clone_measurement(Shared<Measurement> clone_source,
                                                MeasurementFlags::flags flags) = 0;
  virtual Shared<Measurement> open(std::string const& path) = 0;
  virtual Shared<Measurement> open(std::string const& path, MeasurementFlags::flags flags) = 0;
  virtual void activate(Shared<Measurement> that) = 0;
  virtual void close(Shared<Measurement> that) = 0;
  // A process-local observer: meaningful only for a client inside the host process.
  virtual void set_observer(Is_Running const* is_running) = 0;
  // On a client the pointer is not empty even for a null reply, which becomes a ready future
  // holding null. Its get() waits in remote calls of at most 100 ms, so a run of ten seconds costs
  // about a hundred of them.
  virtual Shared<Future> start(MeasurementStartFlags::flags flags = MeasurementStartFlags::Default) = 0;
  virtual void pause() = 0;
  virtual void enable_loop(bool b_activate) = 0;
  virtual bool loop_enabled() = 0;
  virtual Shared<Stack> active_stack() const = 0;
  virtual bool connect_measurement_cb(MeasurementCb cb, MeasurementSignal::signal to,
                                      int timout_ms) = 0;
  // Unless overridden, this passes -1 on as the timeout, so an implementation needs to handle only
  // the three-argument form.
  virtual bool connect_measurement_cb(MeasurementCb cb, MeasurementSignal::signal to) {
    return connect_measurement_cb(std::move(cb), to, infinite);
  }
  virtual bool connect_measurement_notification_cb(MeasurementNotificationCb cb,
                                                   MeasurementSignal::signal to) = 0;
  virtual bool connect_query_cb(QueryCb cb, int timout_ms) = 0;
  virtual bool connect_query_cb(QueryCb cb) { return connect_query_cb(std::move(cb), infinite); }
  virtual bool connect_error_notification_cb(ErrorNotificationCb cb) = 0;
  virtual bool disconnect_measurement_cb(MeasurementCb cb, MeasurementSignal::signal from) = 0;
  virtual bool disconnect_measurement_notification_cb(MeasurementNotificationCb cb,
                                                      MeasurementSignal::signal from) = 0;
  virtual bool disconnect_query_cb(QueryCb cb) = 0;
  virtual bool disconnect_error_notification_cb(ErrorNotificationCb cb) = 0;
  virtual void log(int const level, std::string const& message) const = 0;
  virtual std::string query(Query const& that) = 0;
  virtual void report_error(Error const& that) const = 0;
  virtual std::string path_to(Folder::id folder) const = 0;
  // Keep the returned pointer as long as the object is needed: on a client, dropping its last
  // holder gives the object back to the host.
  virtual Shared<MeasurementGuiLock> acquire_measurement_gui_lock(
      MeasurementGuiLockFlags::flags flags = MeasurementGuiLockFlags::Default) = 0;
  virtual HardwareStatus::flags hardware_status() const = 0;
  virtual bool connect_hook_cb(std::string const& id, HookCb cb,
                               HookRegistrationFlags::value actions = HookRegistrationFlags::Run) = 0;
  virtual bool disconnect_hook_cb(std::string const& id, HookCb cb) = 0;
  virtual Shared<Future> call_hook(std::string const& id, HookAction action,
                                   JSON::Value const& params) = 0;
  virtual Shared<Promise> create_promise() = 0;
  virtual JSON::Value system_info() = 0;
  virtual bool connect_trevix(Trevix::connection con,
                              Velk::Shared_Slot<Trevix::JSON_Signature> to) = 0;
  virtual bool disconnect_trevix(Trevix::connection con,
                                 Velk::Shared_Slot<Trevix::JSON_Signature> from) = 0;
  virtual Shared<Stack> stack(std::string const& uid) const = 0;
  // Typed as Object, so a client gets a proxy of that class. The same id returned elsewhere as a
  // PhotonStream gets a separate proxy.
  virtual Shared<Object> photon_stream_server() = 0;
  virtual JSON::Value parameters(std::string const& at) const = 0;
  virtual void set_parameters(std::string const& at, JSON::Value const& from) = 0;
  // C++ cannot overload on the result type alone, so the OProp form of parameters() needs a name
  // of its own.
  virtual OProp parameters_(std::string const& at) const = 0;
  virtual void set_parameters_(std::string const& at, OProp const& from) = 0;
  virtual JSON::Value state(std::string const& at) const = 0;
  virtual void set_state(std::string const& at, JSON::Value const& from) = 0;
  virtual OProp state_(std::string const& at) const = 0;
  virtual void set_state_(std::string const& at, OProp const& from) = 0;
  // The default is filled in at the call, so an implementation receives -1 when the caller names
  // no timeout.
  virtual bool connect(MeasurementCb cb, MeasurementSignal::signal to, int timeout_ms = infinite) = 0;
  virtual bool disconnect(MeasurementCb cb, MeasurementSignal::signal from) = 0;
  virtual void connect_begin(MeasurementCb to, int flag) = 0;
  virtual void disconnect_begin(MeasurementCb from, int flag) = 0;
  virtual void connect_end(MeasurementCb to, int flag) = 0;
  virtual void disconnect_end(MeasurementCb from, int flag) = 0;
  // Unlike start(flags), this returns nothing, so the caller gets no future to wait on.
  virtual void start(Shared<Measurement> that) = 0;
  virtual void loop(Shared<Measurement> that) = 0;
  virtual void pause(Shared<Measurement> that) = 0;

  // The value at the root of a value tree (not a remote method of its own).
  Shared<Value> value_at(ValueTree::root root = ValueTree::Measurement) const {
    // The two arguments select the virtual overload, with the empty path standing for the root. A
    // derived class that declares its own value_at hides this one unless it adds a using
    // declaration.
    return value_at(std::string(), root);
  }

  // The host name a client connected to; never sent.
  std::string host() const { return host_; }
  // No lock guards the text, so set it before other threads can call host(), as get_application
  // does before it returns the proxy.
  void set_host(std::string const& host) { host_ = host; }

 private:
  // Empty until set_host is called. An empty host in the configuration arrives here as
  // "localhost", without the port.
  std::string host_;
};

}  // namespace Remote

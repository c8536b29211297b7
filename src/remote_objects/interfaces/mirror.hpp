// Remote::Mirror<X>: every remote interface X written down once, as its method list in
// registration order, and turned into the two things both halves of the object layer need:
//
// - an implementation of X whose every listed method forwards to a std::function member of
//   the same signature (an empty member throws std::bad_function_call). The client proxy
//   derives from it and binds each member to a remote call;
// - the static accept_(visitor), which calls visitor.visit(name, handle) once per method
//   of the list, in registration order. The server registers one dispatch function per
//   visit; the client binds one member per visit.
//
// The handle a visitor receives is the one it accepts: a visitor whose visit takes the
// pointer to X's virtual method, R (X::*)(P...) [const], gets that (the server calls the
// host's own implementation through it); any other visitor gets the pointer to the
// Mirror's member, std::function<R(P...)> Mirror<X>::* (the client fills it). Overloads
// share one name and are visited in their registration positions.
//
// `name` points into the static call name "Wire.method", so Mirror<X>::call_name_(name)
// is that whole text (for example "Lyth.version"), valid for the life of the program.
//
// The registration order is the wire contract of each interface: the server tries
// overloads of one name in this order, and both halves bind the same names in it. It
// equals the declaration order of every interface but Application.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "remote_objects/interfaces/application.hpp"
#include "remote_objects/interfaces/device.hpp"
#include "remote_objects/interfaces/measurement.hpp"
#include "remote_objects/interfaces/objects.hpp"
#include "remote_objects/interfaces/value.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/object.hpp"
#include "remote_transport/promise.hpp"
#include "remote_transport/stack.hpp"

namespace Remote {

// Expands one macro list per interface into a class that implements the interface and can
// enumerate its methods. Each list is expanded four times, for the method count, the visits, the
// overrides and the std::function members, so names, order and signatures cannot drift apart.
// accept_ passes every entry through detail::offer to the visitor; a later call of a virtual
// method runs the override, which calls the member that a visitor filled, so binding must come
// before the first call. The primary template stays undefined, so naming an interface without a
// specialization below as a complete type fails to compile.
template <class X>
class Mirror;

namespace detail {

// Receives both handles of one method and passes on a single one. For "version" of Application,
// method is a std::string (Application::*)() const and member is a std::function<std::string()>
// Mirror<Application>::*. The visitor comes by reference, so state it gathers in one visit is
// there in the next. That state lives in the copy accept_ took by value, though: a visitor that
// has to report something to its caller must hold a reference or pointer to the place where the
// result goes.
template <class Visitor, class Method, class Member>
void offer(Visitor& visitor, char const* name, Method method, Member member) {
  // The test is made at compile time for each entry, and only the chosen branch has to compile. It
  // looks at the declaration of visit, not at its body. The method pointer is tried first, so a
  // visitor with an unconstrained template parameter accepts it every time and never sees a
  // member; one that wants to fill members must restrict its parameter to std::function members.
  // If visit accepts neither handle, the else branch stops the build.
  if constexpr (requires { visitor.visit(name, method); })
    visitor.visit(name, method);
  else
    visitor.visit(name, member);
}

}  // namespace detail

// ---- method lists -------------------------------------------------------------------------
// One entry per method: M(wire, const or nothing, result, name, member suffix, parameters,
// arguments). The suffix tells the members of overloads apart; results are written without
// top-level commas (through the aliases of vocabulary.hpp).

#define LYTH_OBJECT_METHODS(M, W)                                                              \
  M(W, const, Shared<Future>, connection_future, , (), ())                                     \
  M(W, const, std::string, name, , (), ())                                                     \
  M(W, const, std::vector<std::string>, methods, , (), ())                                     \
  M(W, , JSON::Value, call, , (std::string const& method, JSON::Array const& arguments),       \
    (method, arguments))

// The preprocessor splits arguments at every comma outside parentheses, and angle brackets do not
// protect one; that is why parameters and arguments are parenthesized and a result may hold no
// bare comma. An empty third field means a non-const method. Overloads need different suffixes:
// open(path) goes to fn_open and open(path, flags) to fn_open_flags, yet both are visited as
// "open". Entries of one name need not be neighbours: start(flags) stands far ahead of
// start(that), and moving one past the other would change the order in which the server tries
// them.
#define LYTH_APPLICATION_METHODS(M, W)                                                         \
  LYTH_OBJECT_METHODS(M, W)                                                                    \
  M(W, const, std::string, version, , (), ())                                                  \
  M(W, , PowerStatus, power_status, , (), ())                                                  \
  M(W, , void, power_up, , (), ())                                                             \
  M(W, , void, power_down, , (), ())                                                           \
  M(W, const, JSON::Value, get, , (Key const& key), (key))                                     \
  M(W, , void, set, , (Key const& key, JSON::Value const& to), (key, to))                      \
  M(W, const, JSON::Value, device_drivers, , (), ())                                           \
  M(W, const, std::vector<std::string>, device_names, , (), ())                                \
  M(W, const, Devices, devices, , (), ())                                                      \
  M(W, const, Shared<Device>, device, , (std::string const& name), (name))                     \
  M(W, , bool, reset, , (Shared<Device> that), (that))                                         \
  M(W, , bool, initialize, , (Shared<Device> that), (that))                                    \
  M(W, const, JSON::Value, parameters, , (std::string const& at), (at))                        \
  M(W, , void, set_parameters, , (std::string const& at, JSON::Value const& from), (at, from)) \
  M(W, const, OProp, parameters_, , (std::string const& at), (at))                             \
  M(W, , void, set_parameters_, , (std::string const& at, OProp const& from), (at, from))      \
  M(W, const, JSON::Value, state, , (std::string const& at), (at))                             \
  M(W, , void, set_state, , (std::string const& at, JSON::Value const& from), (at, from))      \
  M(W, const, OProp, state_, , (std::string const& at), (at))                                  \
  M(W, , void, set_state_, , (std::string const& at, OProp const& from), (at, from))           \
  M(W, const, Shared<Value>, value_at, , (std::string const& path, ValueTree::root root),      \
    (path, root))                                                                              \
  M(W, const, std::vector<std::string>, photon_stream_names, , (), ())                         \
  M(W, const, Shared<PhotonStream>, photon_stream, , (std::string const& name), (name))        \
  M(W, const, std::vector<std::string>, measurement_names, , (), ())                           \
  M(W, const, Shared<Measurement>, active_measurement, , (), ())                               \
  M(W, const, Shared<Measurement>, measurement, , (std::string const& name), (name))           \
  M(W, , Shared<Measurement>, create_measurement, , (), ())                                    \
  M(W, , Shared<Measurement>, create_measurement, _flags, (MeasurementFlags::flags flags),     \
    (flags))                                                                                   \
  M(W, , Shared<Measurement>, clone_measurement, , (Shared<Measurement> clone_source),         \
    (clone_source))                                                                            \
  M(W, , Shared<Measurement>, clone_measurement, _flags,                                       \
    (Shared<Measurement> clone_source, MeasurementFlags::flags flags), (clone_source, flags))  \
  M(W, , Shared<Measurement>, open, , (std::string const& path), (path))                       \
  M(W, , Shared<Measurement>, open, _flags,                                                    \
    (std::string const& path, MeasurementFlags::flags flags), (path, flags))                   \
  M(W, , JSON::Value, system_info, , (), ())                                                   \
  M(W, , void, activate, , (Shared<Measurement> that), (that))                                 \
  M(W, , void, close, , (Shared<Measurement> that), (that))                                    \
  M(W, , void, set_observer, , (Application::Is_Running const* is_running), (is_running))      \
  M(W, , Shared<Future>, start, , (MeasurementStartFlags::flags flags), (flags))               \
  M(W, , void, pause, , (), ())                                                                \
  M(W, , void, enable_loop, , (bool b_activate), (b_activate))                                 \
  M(W, , bool, loop_enabled, , (), ())                                                         \
  M(W, const, Shared<Stack>, active_stack, , (), ())                                           \
  M(W, const, Shared<Stack>, stack, , (std::string const& uid), (uid))                         \
  M(W, , bool, connect_measurement_cb, ,                                                       \
    (MeasurementCb cb, MeasurementSignal::signal to, int timout_ms), (cb, to, timout_ms))      \
  M(W, , bool, connect_measurement_cb, _untimed, (MeasurementCb cb, MeasurementSignal::signal to), \
    (cb, to))                                                                                  \
  M(W, , bool, connect_measurement_notification_cb, ,                                          \
    (MeasurementNotificationCb cb, MeasurementSignal::signal to), (cb, to))                    \
  M(W, , bool, connect_error_notification_cb, , (ErrorNotificationCb cb), (cb))                \
  M(W, , bool, connect_query_cb, , (QueryCb cb, int timout_ms), (cb, timout_ms))               \
  M(W, , bool, connect_query_cb, _untimed, (QueryCb cb), (cb))                                 \
  M(W, , bool, disconnect_measurement_cb, , (MeasurementCb cb, MeasurementSignal::signal from), \
    (cb, from))                                                                                \
  M(W, , bool, disconnect_measurement_notification_cb, ,                                       \
    (MeasurementNotificationCb cb, MeasurementSignal::signal from), (cb, from))                \
  M(W, , bool, disconnect_error_notification_cb, , (ErrorNotificationCb cb), (cb))             \
  M(W, , bool, disconnect_query_cb, , (QueryCb cb), (cb))                                      \
  M(W, , std::string, query, , (Query const& that), (that))                                    \
  M(W, const, void, log, , (int const level, std::string const& message), (level, message))    \
  M(W, const, void, report_error, , (Error const& that), (that))                               \
  M(W, const, std::string, path_to, , (Folder::id folder), (folder))                           \
  M(W, , Shared<MeasurementGuiLock>, acquire_measurement_gui_lock, ,                           \
    (MeasurementGuiLockFlags::flags flags), (flags))                                           \
  M(W, const, HardwareStatus::flags, hardware_status, , (), ())                                \
  M(W, , bool, connect_hook_cb, ,                                                              \
    (std::string const& id, HookCb cb, HookRegistrationFlags::value actions), (id, cb, actions)) \
  M(W, , bool, disconnect_hook_cb, , (std::string const& id, HookCb cb), (id, cb))             \
  M(W, , Shared<Future>, call_hook, ,                                                          \
    (std::string const& id, HookAction action, JSON::Value const& params), (id, action, params)) \
  M(W, , Shared<Promise>, create_promise, , (), ())                                            \
  M(W, , bool, connect_trevix, ,                                                               \
    (Trevix::connection con, Velk::Shared_Slot<Trevix::JSON_Signature> to), (con, to))         \
  M(W, , bool, disconnect_trevix, ,                                                            \
    (Trevix::connection con, Velk::Shared_Slot<Trevix::JSON_Signature> from), (con, from))     \
  M(W, , Shared<Object>, photon_stream_server, , (), ())                                       \
  M(W, , bool, connect, , (MeasurementCb cb, MeasurementSignal::signal to, int timeout_ms),    \
    (cb, to, timeout_ms))                                                                      \
  M(W, , bool, disconnect, , (MeasurementCb cb, MeasurementSignal::signal from), (cb, from))   \
  M(W, , void, connect_begin, , (MeasurementCb to, int flag), (to, flag))                      \
  M(W, , void, disconnect_begin, , (MeasurementCb from, int flag), (from, flag))               \
  M(W, , void, connect_end, , (MeasurementCb to, int flag), (to, flag))                        \
  M(W, , void, disconnect_end, , (MeasurementCb from, int flag), (from, flag))                 \
  M(W, , void, start, _measurement, (Shared<Measurement> that), (that))                        \
  M(W, , void, pause, _measurement, (Shared<Measurement> that), (that))                        \
  M(W, , void, loop, , (Shared<Measurement> that), (that))

// Seventeen entries, the four of Object first. Those four are expanded again here, so
// Mirror<Device> has its own fn_name, fn_call and so on and shares nothing with Mirror<Object>;
// their call names start with "Device." too. value_at is listed only in its form with path and
// root; the using declaration passed along with this list keeps other overloads of the base
// visible. attach, detach and slot pass plain Device::Slot pointers, which the override forwards
// unchanged, without taking ownership. The two signal pairs differ in the slot's result: void for
// signal0, JSON::Value for signal1.
#define LYTH_DEVICE_METHODS(M, W)                                                              \
  LYTH_OBJECT_METHODS(M, W)                                                                    \
  M(W, const, std::string, driver_name, , (), ())                                              \
  M(W, const, DeviceStatus::id, status, , (), ())                                              \
  M(W, const, Shared<Value>, value_at, , (std::string const& path, ValueTree::root root),      \
    (path, root))                                                                              \
  M(W, const, JSON::Value, get, , (Key const& key), (key))                                     \
  M(W, const, JSON::Value, values, , (Key const& key), (key))                                  \
  M(W, , void, set, , (Key const& key, JSON::Value const& to), (key, to))                      \
  M(W, , Device::Slot*, attach, , (Key const& key, Device::Slot* observer, bool set),           \
    (key, observer, set))                                                                      \
  M(W, , void, detach, , (Device::Slot* observer), (observer))                                 \
  M(W, const, Device::Slot*, slot, , (Key const& key), (key))                                  \
  M(W, , bool, connect_signal0, , (Velk::Shared_Slot<void(JSON::Value)> to), (to))             \
  M(W, , bool, disconnect_signal0, , (Velk::Shared_Slot<void(JSON::Value)> from), (from))      \
  M(W, , bool, connect_signal1, , (Velk::Shared_Slot<JSON::Value(JSON::Value)> to), (to))      \
  M(W, , bool, disconnect_signal1, , (Velk::Shared_Slot<JSON::Value(JSON::Value)> from), (from))

// Has 28 entries: the four of Object and one for each of the 24 pure virtual methods of
// Measurement. document and set_observers are listed although their pointers make sense only
// inside one process, because without an override Mirror<Measurement> would remain abstract and
// could not be instantiated. configuration(2) runs fn_configuration_index and configuration("A")
// runs fn_configuration; the suffix only names the member and says nothing about order or about
// the call name, which is "Measurement.configuration" for both. MeasurementDocument may stay an
// incomplete type here, since only a pointer to it is passed.
#define LYTH_MEASUREMENT_METHODS(M, W)                                                         \
  LYTH_OBJECT_METHODS(M, W)                                                                    \
  M(W, const, MeasurementDocument*, document, , (), ())                                        \
  M(W, , void, set_observers, ,                                                                \
    (Measurement::Set_Stacks const* set_stacks, Measurement::Update_Stack const* update_stack), \
    (set_stacks, update_stack))                                                                \
  M(W, const, JSON::Value, parameters, , (std::string const& at), (at))                        \
  M(W, , void, set_parameters, , (std::string const& at, JSON::Value const& from), (at, from)) \
  M(W, const, OProp, parameters_, , (std::string const& at), (at))                             \
  M(W, , void, set_parameters_, , (std::string const& at, OProp const& from), (at, from))      \
  M(W, const, int, number_of_configurations, , (), ())                                         \
  M(W, const, std::vector<std::string>, configuration_names, , (), ())                         \
  M(W, const, Shared<Configuration>, active_configuration, , (), ())                           \
  M(W, const, Shared<Configuration>, configuration, _index, (int index), (index))              \
  M(W, const, Shared<Configuration>, configuration, , (std::string const& name), (name))       \
  M(W, , void, activate, , (Shared<Configuration> that), (that))                               \
  M(W, , Shared<Configuration>, clone, , (Shared<Configuration> that), (that))                 \
  M(W, , void, remove, , (Shared<Configuration> that), (that))                                 \
  M(W, const, std::size_t, number_of_stacks, , (), ())                                         \
  M(W, const, std::vector<std::string>, stack_names, , (), ())                                 \
  M(W, const, Shared<Stack>, stack, _index, (std::size_t index), (index))                      \
  M(W, const, Shared<Stack>, stack, , (std::string const& name), (name))                       \
  M(W, , Shared<Stack>, create_stack, ,                                                        \
    (Type type, std::vector<std::size_t> const& sizes, bool noview), (type, sizes, noview))    \
  M(W, , void, update, , (), ())                                                               \
  M(W, , void, save_as, , (std::string const& path, bool compression), (path, compression))   \
  M(W, , void, save, , (bool compression), (compression))                                      \
  M(W, , std::string, path, , (), ())                                                          \
  M(W, , void, show, , (bool b_show), (b_show))

// Repeats several entries of the Measurement list word for word, but the call names stay apart
// through the class part: "Configuration.stack" against "Measurement.stack". With the four of
// Object this makes 14 entries. Parameter types have to match the interface exactly: writing int
// for the std::size_t of stack(index) would leave the override with nothing to override, and the
// cast in the visit would find no such method. Parameter names are free, as long as the argument
// field uses the same ones.
#define LYTH_CONFIGURATION_METHODS(M, W)                                                       \
  LYTH_OBJECT_METHODS(M, W)                                                                    \
  M(W, const, int, id, , (), ())                                                               \
  M(W, , void, set_name, , (std::string const& name), (name))                                  \
  M(W, const, JSON::Value, parameters, , (std::string const& at), (at))                        \
  M(W, , void, set_parameters, , (std::string const& at, JSON::Value const& from), (at, from)) \
  M(W, const, OProp, parameters_, , (std::string const& at), (at))                             \
  M(W, , void, set_parameters_, , (std::string const& at, OProp const& from), (at, from))      \
  M(W, const, std::size_t, number_of_stacks, , (), ())                                         \
  M(W, const, std::vector<std::string>, stack_names, , (), ())                                 \
  M(W, const, Shared<Stack>, stack, _index, (std::size_t index), (index))                      \
  M(W, const, Shared<Stack>, stack, , (std::string const& name), (name))

// array() is not a remote method: Stack implements it over share().
#define LYTH_STACK_METHODS(M, W)                                                               \
  LYTH_OBJECT_METHODS(M, W)                                                                    \
  M(W, , void, set_name, , (std::string const& to), (to))                                      \
  M(W, const, std::string, description, , (), ())                                             \
  M(W, , void, set_description, , (std::string const& to), (to))                               \
  M(W, const, Type, type, , (), ())                                                            \
  M(W, const, std::size_t, number_of_elements, , (), ())                                       \
  M(W, const, std::vector<std::size_t>, shape, , (), ())                                       \
  M(W, const, std::string, label, , (int dimension), (dimension))                              \
  M(W, , void, set_label, , (int dimension, std::string const& to), (dimension, to))           \
  M(W, const, std::vector<std::string>, labels, , (), ())                                      \
  M(W, , void, set_labels, , (std::vector<std::string> const& to), (to))                       \
  M(W, const, double, length, , (int dimension), (dimension))                                  \
  M(W, , void, set_length, , (int dimension, double to), (dimension, to))                      \
  M(W, const, std::vector<double>, lengths, , (), ())                                          \
  M(W, , void, set_lengths, , (std::vector<double> const& to), (to))                           \
  M(W, const, double, offset, , (int dimension), (dimension))                                  \
  M(W, , void, set_offset, , (int dimension, double to), (dimension, to))                      \
  M(W, const, std::vector<double>, offsets, , (), ())                                          \
  M(W, , void, set_offsets, , (std::vector<double> const& to), (to))                           \
  M(W, const, std::vector<std::string>, col_labels, , (std::size_t ax), (ax))                  \
  M(W, , void, set_col_labels, , (std::size_t ax, std::vector<std::string> const& labels),     \
    (ax, labels))                                                                              \
  M(W, const, std::vector<double>, col_positions, , (std::size_t ax), (ax))                    \
  M(W, , void, set_col_positions, , (std::size_t ax, std::vector<double> const& pos), (ax, pos)) \
  M(W, const, std::vector<XYPosition>, xy_col_positions, , (std::size_t ax), (ax))             \
  M(W, , void, set_xy_col_positions, , (std::size_t ax, std::vector<XYPosition> const& pos),   \
    (ax, pos))                                                                                 \
  M(W, , void, set_tag, , (std::string const& key, JSON::Value const& to), (key, to))          \
  M(W, const, JSON::Value, tag, , (std::string const& key), (key))                             \
  M(W, , void, set_tag_, , (std::string const& key, OProp const& to), (key, to))               \
  M(W, const, OProp, tag_, , (std::string const& key), (key))                                  \
  M(W, , void, set_safe_tag, , (std::string const& key, JSON::Value const& to), (key, to))     \
  M(W, const, JSON::Value, safe_tag, , (std::string const& key), (key))                        \
  M(W, const, JSON::Value, parameters, , (std::string const& at), (at))                        \
  M(W, const, OProp, parameters_, , (std::string const& at), (at))                             \
  M(W, const, void, signal_data_changed, , (Velk::Array::Region const& at), (at))              \
  M(W, const, std::string, share, , (), ())                                                    \
  M(W, const, std::size_t, number_of_dimensions, , (), ())                                     \
  M(W, const, std::size_t, size, , (int ax), (ax))                                             \
  M(W, const, std::vector<std::size_t>, sizes, , (), ())

// Does not start with the Object methods, so this list gives Mirror<Value> no name, methods, call
// or connection_future; its 21 entries are all there is. Only path is const; caption, error and
// get are not, and the entries must say so because const is part of the signature. The names
// ending in an underscore are methods of their own that carry OProp, not suffixed overloads. Since
// a member is called fn_ plus name plus suffix, a suffix must not produce an existing name: get
// with the suffix _ would collide with get_.
#define LYTH_VALUE_METHODS(M, W)                                                               \
  M(W, , int, mode, , (), ())                                                                  \
  M(W, const, std::string, path, , (), ())                                                     \
  M(W, , std::string, caption, , (), ())                                                       \
  M(W, , std::string, error, , (), ())                                                         \
  M(W, , void, reconnect, , (), ())                                                            \
  M(W, , bool, try_reconnect, , (), ())                                                        \
  M(W, , void, enable_auto_reconnect, , (bool b_enable), (b_enable))                           \
  M(W, , bool, connect_notification_cb, , (ValueNotificationCb cb, ValueNotification::flags to), \
    (cb, to))                                                                                  \
  M(W, , bool, disconnect_notification_cb, , (ValueNotificationCb cb), (cb))                   \
  M(W, , void, notify, , (ValueNotifyReason::flags flags), (flags))                            \
  M(W, , Shared<Future>, trigger, , (), ())                                                    \
  M(W, , JSON::Value, get, , (), ())                                                           \
  M(W, , void, set, , (JSON::Value const& v), (v))                                             \
  M(W, , bool, set_quiet, , (JSON::Value const& v), (v))                                       \
  M(W, , Shared<Future>, set_async, , (JSON::Value const& v), (v))                             \
  M(W, , JSON::Value, traits, , (), ())                                                        \
  M(W, , OProp, get_, , (), ())                                                                \
  M(W, , void, set_, , (OProp const& v), (v))                                                  \
  M(W, , bool, set_quiet_, , (OProp const& v), (v))                                            \
  M(W, , Shared<Future>, set_async_, , (OProp const& v), (v))                                  \
  M(W, , Shared<Value>, value_at, , (std::string const& path), (path))

// A list of a single entry, again without the Object methods. The destructor is no entry, and
// destroying a Mirror<MeasurementGuiLock> only destroys its std::function member; nothing in
// Mirror calls unlock by itself. Code that relies on the lock being released when the object goes
// away has to make that call in a derived class or before the last handle is dropped.
#define LYTH_GUI_LOCK_METHODS(M, W) M(W, , void, unlock, , (), ())

// Both entries are const, so the overrides are const as well, and they can still call their
// members because the call operator of std::function is const. What the bound function does is not
// limited by this: it may wait, or change state that it captured. Application, Device and Value
// also have a method called get; "Future.get" is told apart from "Lyth.get" by the class part
// alone, so wire names must remain unique among the mirrors.
#define LYTH_FUTURE_METHODS(M, W)                                                              \
  M(W, const, JSON::Value, get, , (), ())                                                      \
  M(W, const, Future::Status, wait_for, , (int time_ms), (time_ms))

// get_future returns a Shared<Future>, whose own methods are described by the Future list and are
// not reachable through this one. A failure is handed over as a std::string, not as an exception
// object, so the type of an exception is lost unless the caller writes it into the text. The three
// entries become "Promise.get_future", "Promise.set_value" and "Promise.set_exception".
#define LYTH_PROMISE_METHODS(M, W)                                                             \
  M(W, , Shared<Future>, get_future, , (), ())                                                 \
  M(W, , void, set_value, , (JSON::Value const& v), (v))                                       \
  M(W, , void, set_exception, , (std::string const& error), (error))

// ---- the Mirror of one list -----------------------------------------------------------------

#define LYTH_MIRROR_MEMBER(W, Q, R, NAME, TAG, PARAMS, ARGS) std::function<R PARAMS> fn_##NAME##TAG;

// PARAMS and ARGS bring their own parentheses, so the entry for device becomes Shared<Device>
// device(std::string const& name) const override { return fn_device(name); }. The same text serves
// void methods, since C++ allows returning a void expression. The override keyword makes the
// compiler compare the entry with the interface, so a wrong name, parameter type or const is an
// error instead of a new, unrelated method. Arguments are passed on as lvalues: a handle taken by
// value, such as that in reset, is copied once more on its way into the std::function.
#define LYTH_MIRROR_OVERRIDE(W, Q, R, NAME, TAG, PARAMS, ARGS) \
  R NAME PARAMS Q override { return fn_##NAME##TAG ARGS; }

// The adjacent literals merge into one, "Lyth" "." "version" giving "Lyth.version". sizeof("Lyth")
// is 5, as it counts the terminating zero, and this equals the four letters plus the dot, so index
// 5 is the v of "version". Passing #NAME as a literal of its own would break call_name_, which
// steps back into the same text. The cast selects one overload by its full signature, and for a
// method inherited from Object it also turns the pointer into one to a member of X. Each expansion
// ends in a semicolon, so a list becomes a row of statements.
#define LYTH_MIRROR_VISIT(W, Q, R, NAME, TAG, PARAMS, ARGS)                         \
  detail::offer(visitor, &(W "." #NAME)[sizeof(W)],                                  \
                static_cast<R(Interface::*) PARAMS Q>(&Interface::NAME), &Mirror::fn_##NAME##TAG);

// Ignores its arguments and adds one per entry, so the Promise list gives 0 +1 +1 +1, that is 3,
// and a list that begins with the Object methods starts from 4. Overloads count separately, just
// as they are visited separately: the two forms of configuration add 2. The sum is a constant
// expression and can size an array or be checked in a static_assert.
#define LYTH_MIRROR_COUNT(W, Q, R, NAME, TAG, PARAMS, ARGS) +1

// LIST arrives as a bare macro name and is expanded only where parentheses follow it. W must be a
// string literal, because it is joined with other literals and measured with sizeof. call_name_
// subtracts the same length that the visit skipped, 5 for "Lyth", so it may only be given a name
// from accept_ of this very Mirror; "Device" would need 7. The members are private, yet a visitor
// can fill them through the member pointers it receives. Comments inside the macro need the block
// form: a line comment would swallow all the continued lines after it.
#define LYTH_DEFINE_MIRROR(X, W, LIST, ...)                                                    \
  template <>                                                                                  \
  class Mirror<X> : public X {                                                                 \
   public:                                                                                     \
    using Interface = X;                                                                       \
    /* The class part of every call name of X. */                                              \
    static constexpr char wire_name_[] = W;                                                    \
    /* The number of methods in the list (and of visits by accept_). */                        \
    static constexpr int method_count_ = 0 LIST(LYTH_MIRROR_COUNT, W);                         \
                                                                                               \
    /* The static call name "Wire.method" of a name that accept_ handed out. */                \
    static constexpr char const* call_name_(char const* name) noexcept {                        \
      return name - sizeof(wire_name_);                                                        \
    }                                                                                          \
                                                                                               \
    template <class Visitor>                                                                   \
    static void accept_(Visitor visitor) {                                                     \
      LIST(LYTH_MIRROR_VISIT, W)                                                               \
    }                                                                                          \
                                                                                               \
    __VA_ARGS__                                                                                \
    LIST(LYTH_MIRROR_OVERRIDE, W)                                                              \
                                                                                               \
   private:                                                                                    \
    LIST(LYTH_MIRROR_MEMBER, W)                                                                \
  };

// Only here does the wire name differ from the class name: calls on Application are "Lyth.", not
// "Application.". An override hides every base method of the same name, so the using declaration
// brings back the overloads of value_at that the list does not contain; Device needs it too.
// PhotonStream and Object share one list but remain separate classes with separate call names,
// such as "PhotonStream.call" and "Object.call". X must be a complete type at its line, as it
// becomes the base class. A new interface has to be added above the #undef lines, since the macros
// end there.
LYTH_DEFINE_MIRROR(Application, "Lyth", LYTH_APPLICATION_METHODS, using Application::value_at;)
LYTH_DEFINE_MIRROR(Device, "Device", LYTH_DEVICE_METHODS, using Device::value_at;)
LYTH_DEFINE_MIRROR(Measurement, "Measurement", LYTH_MEASUREMENT_METHODS)
LYTH_DEFINE_MIRROR(Configuration, "Configuration", LYTH_CONFIGURATION_METHODS)
LYTH_DEFINE_MIRROR(Stack, "Stack", LYTH_STACK_METHODS)
LYTH_DEFINE_MIRROR(PhotonStream, "PhotonStream", LYTH_OBJECT_METHODS)
LYTH_DEFINE_MIRROR(Object, "Object", LYTH_OBJECT_METHODS)
LYTH_DEFINE_MIRROR(Value, "Value", LYTH_VALUE_METHODS)
LYTH_DEFINE_MIRROR(MeasurementGuiLock, "MeasurementGuiLock", LYTH_GUI_LOCK_METHODS)
LYTH_DEFINE_MIRROR(Future, "Future", LYTH_FUTURE_METHODS)
LYTH_DEFINE_MIRROR(Promise, "Promise", LYTH_PROMISE_METHODS)

#undef LYTH_DEFINE_MIRROR
#undef LYTH_MIRROR_COUNT
#undef LYTH_MIRROR_VISIT
#undef LYTH_MIRROR_OVERRIDE
#undef LYTH_MIRROR_MEMBER
#undef LYTH_PROMISE_METHODS
#undef LYTH_FUTURE_METHODS
#undef LYTH_GUI_LOCK_METHODS
#undef LYTH_VALUE_METHODS
#undef LYTH_STACK_METHODS
#undef LYTH_CONFIGURATION_METHODS
#undef LYTH_MEASUREMENT_METHODS
#undef LYTH_DEVICE_METHODS
#undef LYTH_APPLICATION_METHODS
#undef LYTH_OBJECT_METHODS

}  // namespace Remote

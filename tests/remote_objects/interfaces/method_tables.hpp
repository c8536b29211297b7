// The method names of every remote interface in declaration (virtual table) order, and in
// registration (wire) order where that differs: the contract the mirror and layout tests
// hold the code to.
#pragma once

#include <string>
#include <vector>

namespace tables {

using Names = std::vector<std::string>;

// `a` is taken by value, so the shared base list passed in is copied and stays unchanged; `b`
// follows it in order.
inline Names join(Names a, Names const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Must stay above the lists that join it: they are initialized in order of definition, and join
// would otherwise read a vector not yet constructed. These four names take slots 2 to 5 after the
// destructors, so a joined interface's own methods begin at slot 6.
inline const Names object = {"connection_future", "name", "methods", "call"};

// A name appears once per overload, and each appearance takes a slot, so repeats must not be
// merged. The two `start` entries are far apart, at slots 33 and 77. Inserting a name anywhere but
// at the end shifts all later slots, and with them the numbers in OverloadsKeepTheirSlots.
inline const Names application_slots = join(object, {
    "version", "power_status", "power_up", "power_down", "get", "set", "device_drivers",
    "device_names", "devices", "device", "reset", "initialize", "value_at",
    "photon_stream_names", "photon_stream", "measurement_names", "active_measurement",
    "measurement", "create_measurement", "create_measurement", "clone_measurement",
    "clone_measurement", "open", "open", "activate", "close", "set_observer", "start", "pause",
    "enable_loop", "loop_enabled", "active_stack", "connect_measurement_cb",
    "connect_measurement_cb", "connect_measurement_notification_cb", "connect_query_cb",
    "connect_query_cb", "connect_error_notification_cb", "disconnect_measurement_cb",
    "disconnect_measurement_notification_cb", "disconnect_query_cb",
    "disconnect_error_notification_cb", "log", "query", "report_error", "path_to",
    "acquire_measurement_gui_lock", "hardware_status", "connect_hook_cb", "disconnect_hook_cb",
    "call_hook", "create_promise", "system_info", "connect_trevix", "disconnect_trevix", "stack",
    "photon_stream_server", "parameters", "set_parameters", "parameters_", "set_parameters_",
    "state", "set_state", "state_", "set_state_", "connect", "disconnect", "connect_begin",
    "disconnect_begin", "connect_end", "disconnect_end", "start", "loop", "pause"});

// Holds the same 78 names as application_slots, moved around. For example, the parameters and
// state groups come right after "initialize" here but near the end there, and the last two names
// are "pause", "loop" instead of "loop", "pause". A method added to one list belongs in the other
// too, at its own position.
inline const Names application_registration = join(object, {
    "version", "power_status", "power_up", "power_down", "get", "set", "device_drivers",
    "device_names", "devices", "device", "reset", "initialize",
    "parameters", "set_parameters", "parameters_", "set_parameters_", "state", "set_state",
    "state_", "set_state_",
    "value_at", "photon_stream_names", "photon_stream", "measurement_names",
    "active_measurement", "measurement", "create_measurement", "create_measurement",
    "clone_measurement", "clone_measurement", "open", "open",
    "system_info",
    "activate", "close", "set_observer", "start", "pause", "enable_loop", "loop_enabled",
    "active_stack",
    "stack",
    "connect_measurement_cb", "connect_measurement_cb", "connect_measurement_notification_cb",
    "connect_error_notification_cb", "connect_query_cb", "connect_query_cb",
    "disconnect_measurement_cb", "disconnect_measurement_notification_cb",
    "disconnect_error_notification_cb", "disconnect_query_cb",
    "query", "log",
    "report_error", "path_to", "acquire_measurement_gui_lock", "hardware_status",
    "connect_hook_cb", "disconnect_hook_cb", "call_hook", "create_promise",
    "connect_trevix", "disconnect_trevix",
    "photon_stream_server",
    "connect", "disconnect", "connect_begin", "disconnect_begin", "connect_end",
    "disconnect_end", "start",
    "pause", "loop"});

// Four object names and thirteen of its own, so with the destructors the table has 19 slots,
// "driver_name" being slot 6.
inline const Names device = join(object, {
    "driver_name", "status", "value_at", "get", "values", "set", "attach", "detach", "slot",
    "connect_signal0", "disconnect_signal0", "connect_signal1", "disconnect_signal1"});

// "configuration" and "stack" are listed twice, by index and then by name, at slots 15 and 16 and
// slots 22 and 23. The names alone cannot tell the two apart, so their order is checked through
// member pointers.
inline const Names measurement = join(object, {
    "document", "set_observers", "parameters", "set_parameters", "parameters_",
    "set_parameters_", "number_of_configurations", "configuration_names",
    "active_configuration", "configuration", "configuration", "activate", "clone", "remove",
    "number_of_stacks", "stack_names", "stack", "stack", "create_stack", "update", "save_as",
    "save", "path", "show"});

// The "stack" pair takes slots 14 and 15 here, again with the index overload first.
inline const Names configuration = join(object, {
    "id", "set_name", "parameters", "set_parameters", "parameters_", "set_parameters_",
    "number_of_stacks", "stack_names", "stack", "stack"});

// Without array(), which is the interface's own and never remote.
inline const Names stack = join(object, {
    "set_name", "description", "set_description", "type", "number_of_elements", "shape",
    "label", "set_label", "labels", "set_labels", "length", "set_length", "lengths",
    "set_lengths", "offset", "set_offset", "offsets", "set_offsets", "col_labels",
    "set_col_labels", "col_positions", "set_col_positions", "xy_col_positions",
    "set_xy_col_positions", "set_tag", "tag", "set_tag_", "tag_", "set_safe_tag", "safe_tag",
    "parameters", "parameters_", "signal_data_changed", "share", "number_of_dimensions", "size",
    "sizes"});

// Not joined with `object`: this interface has none of the four common methods, so "mode" directly
// follows the destructors at slot 2 and "value_at" ends the table at slot 22.
inline const Names value = {
    "mode", "path", "caption", "error", "reconnect", "try_reconnect", "enable_auto_reconnect",
    "connect_notification_cb", "disconnect_notification_cb", "notify", "trigger", "get", "set",
    "set_quiet", "set_async", "traits", "get_", "set_", "set_quiet_", "set_async_", "value_at"};

// This list and the next two also start at slot 2, without the object methods.
inline const Names gui_lock = {"unlock"};
// "get" is slot 2 and "wait_for" slot 3, so swapping them here would fail the layout test.
inline const Names future = {"get", "wait_for"};
// Three methods after two destructors make five slots, 2 to 4 being the ones named here.
inline const Names promise = {"get_future", "set_value", "set_exception"};

}  // namespace tables

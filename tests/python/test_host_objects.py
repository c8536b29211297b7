# The Device, Value, Measurement and Configuration classes against the test host in another
# process (conftest.TestHost): what each call sends (the host's journal), how results
# convert, the errors that stop a call before anything is sent, and the docstrings.
import sys
import time
import types

import numpy as np
import pytest

import _lythpy as m
from wrapper_texts import assert_refused, overloads, too_many

K = (1, "s")  # a device key


@pytest.fixture
def device(app):
    return app.device("cam")


@pytest.fixture
def value(device):
    return device.value_at("v")


def signal_slots(host, signal):
    return [c["slot"] for c in host.command(f"connected {signal}")]


# ---- Device ----------------------------------------------------------------------------------

VALUE_AT = overloads("Device_value_at", "Device", "value_at(std::string const &,Remote::ValueTree::root) const",
                     "value_at(std::string const &) const", "value_at(Remote::ValueTree::root)", "value_at()")
ATTACH = overloads("Device_attach", "Device", "attach(Remote::Key const &,Remote::Device::Slot *,bool)",
                   "attach(Remote::Key const &,Remote::Device::Slot *)")


@pytest.mark.parametrize("method,args,journal", [
    ("driver_name", (), []),
    ("status", (), []),
    ("value_at", (), ["", 2]),
    ("value_at", (0,), ["", 0]),
    ("value_at", (True,), ["", 1]),
    ("value_at", (7,), ["", 7]),
    ("value_at", ("p",), ["p", 2]),
    ("value_at", ("p", 1), ["p", 1]),
    ("get", (K,), [[1, "s"]]),
    ("get", ([1.0, "s"],), [[1, "s"]]),
    ("values", ((-2**31, ""),), [[-2**31, ""]]),
    ("set", (K, [1, 2]), [[1, "s"], [1, 2]]),
    ("slot", (K,), [[1, "s"]]),
])
def test_device_calls_reach_the_host(host, device, method, args, journal):
    getattr(device, method)(*args)
    assert host.sent("Device:cam")[-1] == (method, journal)


@pytest.mark.parametrize("method,args,error,text", [
    ("value_at", (2**40,), RuntimeError, "bad variant access"),
    ("value_at", (None,), RuntimeError, "bad variant access"),
    ("value_at", ("p", "q"), TypeError, VALUE_AT),
    ("value_at", (1, "q"), TypeError, VALUE_AT),
    ("value_at", (1, 2), RuntimeError, "bad variant access"),
    ("value_at", (1, 2, 3), TypeError, VALUE_AT),
    ("value_at", (1, 2, 3, 4), TypeError, too_many("Device_value_at", 3, 4, VALUE_AT)),
    ("get", ((1.5, "s"),), RuntimeError, "bad variant access"),
    ("get", ((True, "s"),), RuntimeError, "bad variant access"),
    ("get", (("s", 1),), RuntimeError, "bad variant access"),
    ("get", ((1, "s", 2),), RuntimeError, "bad variant access"),
    ("get", ((1, 2),), RuntimeError, "bad variant access"),
    ("values", ((2**31, "s"),), RuntimeError, "bad variant access"),
    ("set", (K,), TypeError, "Device_set expected 2 arguments, got 1"),
    ("set", (K, object()), RuntimeError, None),
    ("attach", (K, None, 0), TypeError, ATTACH),
    ("attach", (K, 5), TypeError, ATTACH),
    ("attach", (K,), TypeError, ATTACH),
    ("attach", (K, None, True, 1), TypeError, ATTACH),
    ("attach", (K, None, True, 1, 2), TypeError, too_many("Device_attach", 4, 5, ATTACH)),
    ("attach", (5, None), RuntimeError, "bad variant access"),
    ("detach", (5,), TypeError, "in method 'Device_detach', argument 2 of type 'Remote::Device::Slot *'"),
    ("slot", ("s",), RuntimeError, "bad variant access"),
    ("connect_signal0", (5,), RuntimeError, "Object not callable"),
    ("disconnect_signal0", (None,), RuntimeError, "Object not callable"),
    ("connect_signal1", (lambda: 0,), RuntimeError,
     "Signature mismatch: Callback expects less arguments than provided."),
    ("disconnect_signal1", (lambda a, b: 0,), RuntimeError, "Signature mismatch: Callback expects too many arguments."),
])
def test_device_argument_errors_send_nothing(host, device, method, args, error, text):
    assert_refused(host, device, "Device:cam", method, args, error, text)


def test_device_results(host, device):
    host.script("Device.driver_name", "drv")
    host.script("Device.status", m.DeviceStatus.PoweredOff)
    host.script("Device.get", {"a": [1, None]})
    host.script("Device.values", [1.5, "NaN"])
    assert device.driver_name() == "drv"
    assert device.status() == 5
    assert device.get(K) == {"a": [1, None]}
    assert device.values(K) == [1.5, "NaN"]
    assert device.set(K, 1) is None
    v = device.value_at("v")
    assert type(v) is m.Value and v is not device.value_at("v")  # a new instance each time
    host.script("Device.value_at", None)
    assert device.value_at() is None
    host.command("fail Device.get host says no")
    with pytest.raises(RuntimeError, match="^Internal error: host says no$"):
        device.get(K)


def test_observer_pointers_come_back_and_go_back_as_they_are(host, device):
    observer = device.slot(K)
    assert isinstance(observer, m.Value.__mro__[1]) and type(observer) is not m.Value  # a pointer object
    address = int(observer)
    assert device.attach(K, observer) is not None
    assert host.sent("Device:cam")[-1] == ("attach", [[1, "s"], address, True])
    device.detach(observer)
    assert host.sent("Device:cam")[-1] == ("detach", [address])
    host.script("Device.slot", 0)
    host.script("Device.attach", 0)
    assert device.slot(K) is None
    assert device.attach(K, observer) is None
    with pytest.raises(TypeError) as caught:
        device.detach(device.value_at("v"))  # a wrapped object is no observer
    assert str(caught.value) == "in method 'Device_detach', argument 2 of type 'Remote::Device::Slot *'"


def test_null_observers_pass_on_unchanged(monkeypatch, host, app, device):
    # Over a connection None travels as 0, and the host receives a null pointer.
    assert device.attach(K, None) is not None
    device.attach(K, None, False)
    device.detach(None)
    app.measurement("m").set_observers(None, None)
    app.set_observer(None)
    assert host.sent("Device:cam") == [("attach", [[1, "s"], 0, True]), ("attach", [[1, "s"], 0, False]),
                                       ("detach", [0])]
    assert host.sent("Measurement:m") == [("set_observers", [0, 0])]
    assert host.sent("Lyth")[-1] == ("set_observer", [0])
    # Inside the host the objects are its own, and the null pointers reach them the same way.
    import _lythpy_testing as testing
    bridge = types.ModuleType("bridge")
    bridge.get_application = testing.local_application
    monkeypatch.setitem(sys.modules, "bridge", bridge)
    testing.local_host("reset")
    app = m.get_application()
    local = app.device("cam")
    assert local.attach(K, None) is not None  # the host's own observer block
    local.attach(K, None, False)
    local.detach(None)
    app.measurement("m").set_observers(None, None)
    journal = [(c["object"], c["method"], c["args"]) for c in testing.local_host("journal")["result"]
               if c["object"] != "Lyth"]
    assert journal == [("Device:cam", "attach", [[1, "s"], 0, True]),
                            ("Device:cam", "attach", [[1, "s"], 0, False]),
                            ("Device:cam", "detach", [0]),
                            ("Measurement:m", "set_observers", [0, 0])]
    testing.local_host("reset")


def test_signal_callbacks_are_called_by_the_host_and_disconnected_by_the_same_function(host, device):
    got = []

    def on_signal0(v):
        got.append(v)

    class Owner:
        def on_signal1(self, v):
            return {"seen": v}

    owner = Owner()
    assert device.connect_signal0(on_signal0)
    assert device.connect_signal1(owner.on_signal1)
    assert host.command('fire signal0 [[1, "x"]]') == [{"result": None}]
    assert got == [[1, "x"]]
    assert host.command("fire signal1 [{\"a\": 2}]") == [{"result": {"seen": {"a": 2}}}]
    slot = signal_slots(host, "signal0")
    assert device.disconnect_signal0(on_signal0)
    assert not device.disconnect_signal0(on_signal0)
    assert host.sent("Device:cam")[-2:] == [("disconnect_signal0", slot), ("disconnect_signal0", slot)]
    assert device.disconnect_signal1(owner.on_signal1)
    assert signal_slots(host, "signal1") == []


# ---- Value -----------------------------------------------------------------------------------

EAR = overloads("Value_enable_auto_reconnect", "Value", "enable_auto_reconnect(bool)", "enable_auto_reconnect()")
NOTIFY = overloads("Value_notify", "Value", "notify(Remote::ValueNotifyReason::flags)", "notify()")
CNC = overloads("Value_connect_notification_cb", "Value",
                "connect_notification_cb(Remote::ValueNotificationCb,Remote::ValueNotification::flags)",
                "connect_notification_cb(Remote::ValueNotificationCb)")


@pytest.mark.parametrize("method,args,journal", [
    ("mode", (), []),
    ("path", (), []),
    ("caption", (), []),
    ("error", (), []),
    ("reconnect", (), []),
    ("try_reconnect", (), []),
    ("enable_auto_reconnect", (), [True]),
    ("enable_auto_reconnect", (False,), [False]),
    ("notify", (), [0]),
    ("notify", (5,), [5]),
    ("notify", (True,), [1]),
    ("trigger", (), []),
    ("get", (), []),
    ("set", ({"a": [1, 2.5]},), [{"a": [1, 2.5]}]),
    ("set_quiet", ("x",), ["x"]),
    ("set_async", (1j,), [{"": 0, "i": 1}]),
    ("traits", (), []),
    ("get_", (), []),
    ("set_", (1.5,), "ANY"),
    ("set_quiet_", (np.int16(3),), "ANY"),
    ("set_async_", ("t",), "ANY"),
    ("value_at", ("w",), ["w"]),
])
def test_value_calls_reach_the_host(host, value, method, args, journal):
    getattr(value, method)(*args)
    last = host.sent("Value:v")[-1]
    assert last[0] == method
    if journal == "ANY":  # a property tree, as its XML text
        assert len(last[1]) == 1 and isinstance(last[1][0], str)
    else:
        assert last[1] == journal


@pytest.mark.parametrize("method,args,error,text", [
    ("enable_auto_reconnect", (0,), TypeError, EAR),
    ("enable_auto_reconnect", (True, True), TypeError, EAR),
    ("enable_auto_reconnect", (True, True, True), TypeError, too_many("Value_enable_auto_reconnect", 2, 3, EAR)),
    ("notify", (1.0,), TypeError, NOTIFY),
    ("notify", (2**31,), TypeError, NOTIFY),
    ("notify", (1, 2), TypeError, NOTIFY),
    ("notify", (1, 2, 3), TypeError, too_many("Value_notify", 2, 3, NOTIFY)),
    ("connect_notification_cb", (), TypeError, CNC),
    ("connect_notification_cb", (5,), TypeError, CNC),
    ("connect_notification_cb", (print, 2**31), TypeError, CNC),
    ("connect_notification_cb", (print, 1, 2), TypeError, CNC),
    ("connect_notification_cb", (print, 1, 2, 3), TypeError, too_many("Value_connect_notification_cb", 3, 4, CNC)),
    ("connect_notification_cb", (lambda: 0,), RuntimeError,
     "Signature mismatch: Callback expects less arguments than provided."),
    ("connect_notification_cb", (lambda a, b: 0, 1), RuntimeError,
     "Signature mismatch: Callback expects too many arguments."),
    ("disconnect_notification_cb", (5,), RuntimeError, "Object not callable"),
    ("value_at", (3,), RuntimeError, "bad variant access"),
    ("set", (object(),), RuntimeError, None),
    ("set_quiet", (), TypeError, "Value.set_quiet() takes exactly one argument (0 given)"),
])
def test_value_argument_errors_send_nothing(host, value, method, args, error, text):
    assert_refused(host, value, "Value:v", method, args, error, text)


def test_value_results(host, value):
    for key, result in [("mode", 5), ("path", "a/b"), ("caption", "Cäption"), ("error", "bad"),
                        ("try_reconnect", True), ("set_quiet", True), ("traits", {"unit": "nm"}),
                        ("get", {"": 1, "i": -2})]:
        host.script("Value." + key, result)
    assert value.mode() == 5 and value.path() == "a/b" and value.caption() == "Cäption"
    assert value.error() == "bad" and value.try_reconnect() is True
    assert value.set_quiet(1) is True and value.traits() == {"unit": "nm"}
    assert value.get() == complex(1, -2)
    assert value.set(1) is None and value.set_(1) is None and value.reconnect() is None
    assert type(value.value_at("w")) is m.Value
    host.script("Value.set_async", {"value": 3})
    assert value.set_async(1).get() == 3
    host.script("Value.trigger", {"error": "no trigger"})
    with pytest.raises(RuntimeError, match="no trigger"):
        value.trigger().get()
    host.script("Value.value_at", None)
    assert value.value_at("w") is None
    host.script("Value.set_async_", None)  # no future travels as one ready with None
    assert value.set_async_(1).get() is None
    host.command("fail Value.caption gone")
    with pytest.raises(RuntimeError, match="^Internal error: gone$"):
        value.caption()
    for name in ("name", "methods", "call", "connection_future"):
        assert not hasattr(value, name)


def test_notification_callbacks_take_their_flags_and_disconnect_by_function(host, value):
    got = []

    def on_change(flags):
        got.append(flags)

    assert value.connect_notification_cb(on_change)
    assert value.connect_notification_cb(on_change, m.ValueNotification.All)
    assert value.connect_notification_cb(on_change, 8 | 16)
    connected = host.command("connected notification_cb")
    assert [c["args"] for c in connected] == [[1], [-1], [24]]
    assert len({c["slot"] for c in connected}) == 1  # one callback for the one function
    host.command("fire notification_cb [512]")  # notifications are not waited for
    end = time.monotonic() + 10
    while len(got) < 3 and time.monotonic() < end:
        time.sleep(0.01)
    assert got == [512, 512, 512]
    assert value.disconnect_notification_cb(on_change)
    assert host.sent("Value:v")[-1] == ("disconnect_notification_cb", [connected[0]["slot"]])


# ---- Measurement and Configuration ----------------------------------------------------------

@pytest.fixture
def measurement(app):
    return app.measurement("m")


@pytest.fixture
def configuration(measurement):
    return measurement.configuration("c")


SAVE = overloads("Measurement_save", "Measurement", "save(bool)", "save()")
SAVE_AS = overloads("Measurement_save_as", "Measurement", "save_as(std::string const &,bool)",
                    "save_as(std::string const &)")
CREATE_STACK = overloads("Measurement_create_stack", "Measurement",
                         "create_stack(Remote::Type,std::vector< std::size_t > const &,bool)",
                         "create_stack(Remote::Type,std::vector< std::size_t > const &)")
CONFIGURATION = overloads("Measurement_configuration", "Measurement", "configuration(int) const",
                          "configuration(std::string const &) const")


@pytest.mark.parametrize("method,args,journal", [
    ("document", (), []),
    ("parameters", ("a/b",), ["a/b"]),
    ("set_parameters", ("a", {"x": None}), ["a", {"x": None}]),
    ("parameters_", ("a",), ["a"]),
    ("set_parameters_", ("a", 1.5), "ANY"),
    ("number_of_configurations", (), []),
    ("configuration_names", (), []),
    ("active_configuration", (), []),
    ("configuration", (True,), [1]),
    ("configuration", (-2**31,), [-2**31]),
    ("configuration", ("c",), ["c"]),
    ("activate", ("C",), ["Configuration:c"]),
    ("clone", ("C",), ["Configuration:c"]),
    ("remove", ("C",), ["Configuration:c"]),
    ("number_of_stacks", (), []),
    ("stack_names", (), []),
    ("stack", (False,), [0]),
    ("stack", (2**64 - 1,), [2**64 - 1]),
    ("stack", ("x",), ["x"]),
    ("create_stack", (np.uint16, [4, 3]), [m.UInt16, [4, 3], False]),
    ("create_stack", ("float32", (2.0,), True), [m.Float32, [2], True]),
    ("create_stack", (complex, []), [m.Complex64, [], False]),
    ("update", (), []),
    ("save_as", ("f.vbf",), ["f.vbf", True]),
    ("save_as", ("f.vbf", False), ["f.vbf", False]),
    ("save", (), [True]),
    ("save", (False,), [False]),
    ("path", (), []),
    ("show", (True,), [True]),
])
def test_measurement_calls_reach_the_host(host, measurement, configuration, method, args, journal):
    args = tuple(configuration if a == "C" else a for a in args)
    getattr(measurement, method)(*args)
    last = host.sent("Measurement:m")[-1]
    assert last[0] == method
    if journal == "ANY":  # a property tree, as its XML text
        assert last[1][0] == "a" and isinstance(last[1][1], str)
    else:
        assert last[1] == journal


@pytest.mark.parametrize("method,args,error,text", [
    ("configuration", (2**31,), RuntimeError, "bad variant access"),
    ("configuration", (1.0,), RuntimeError, "bad variant access"),
    ("configuration", (None,), RuntimeError, "bad variant access"),
    ("configuration", (2**63,), RuntimeError, "Value conversion overflow."),
    ("configuration", (), TypeError, CONFIGURATION),
    ("stack", (-1,), RuntimeError, "bad variant access"),
    ("stack", (2**64,), RuntimeError, "Value conversion overflow."),
    ("save", (1,), TypeError, SAVE),
    ("save", (True, 2), TypeError, SAVE),
    ("save", (True, 2, 3), TypeError, too_many("Measurement_save", 2, 3, SAVE)),
    ("save_as", (), TypeError, SAVE_AS),
    ("save_as", ("f", 0), TypeError, SAVE_AS),
    ("save_as", (5,), RuntimeError, "bad variant access"),
    ("create_stack", (m.UInt16, [4, 3]), RuntimeError, "Unsupported stack type."),
    ("create_stack", (int, [4]), RuntimeError, "Unsupported stack type."),
    ("create_stack", ("float64", [2, -1]), RuntimeError, "bad variant access"),
    ("create_stack", ("float64", 5), RuntimeError, "bad variant access"),
    ("create_stack", ("float64", [2, 2], 1), TypeError, CREATE_STACK),
    ("create_stack", ("float64",), TypeError, CREATE_STACK),
    ("set_observers", (1, None), TypeError,
     "in method 'Measurement_set_observers', argument 2 of type 'Remote::Measurement::Set_Stacks const *'"),
    ("set_observers", (None, "x"), TypeError,
     "in method 'Measurement_set_observers', argument 3 of type 'Remote::Measurement::Update_Stack const *'"),
    ("show", (1,), TypeError, "in method 'Measurement_show', argument 2 of type 'bool'"),
    ("activate", (5,), TypeError,
     "in method 'Measurement_activate', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("clone", ("M",), TypeError,
     "in method 'Measurement_clone', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("remove", (None,), TypeError,
     "in method 'Measurement_remove', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("parameters", (1,), RuntimeError, "bad variant access"),
    ("set_parameters", ("a", object()), RuntimeError, None),
])
def test_measurement_argument_errors_send_nothing(host, measurement, method, args, error, text):
    args = tuple(measurement if a == "M" else a for a in args)
    assert_refused(host, measurement, "Measurement:m", method, args, error, text)


def test_measurement_results(host, measurement):
    for key, result in [("number_of_configurations", 3), ("configuration_names", ["a", "b"]),
                        ("number_of_stacks", 2), ("stack_names", ["s", "t"]), ("path", "/d/m.vbf"),
                        ("parameters", {"z": [1.5, "Infinity"]}), ("clone", "copy")]:
        host.script("Measurement." + key, result)
    assert measurement.number_of_configurations() == 3
    assert measurement.configuration_names() == ["a", "b"]
    assert measurement.number_of_stacks() == 2 and measurement.stack_names() == ["s", "t"]
    assert measurement.path() == "/d/m.vbf"
    assert measurement.parameters("a") == {"z": [1.5, "Infinity"]}
    active = measurement.active_configuration()
    assert type(active) is m.Configuration
    assert type(measurement.clone(active)) is m.Configuration
    assert host.sent("Measurement:m")[-1] == ("clone", ["Configuration:active_configuration"])
    stack = measurement.create_stack(np.uint16, [4, 3])
    assert type(stack) is m.Stack and type(measurement.stack(0)) is m.Stack
    for key in ("active_configuration", "configuration", "clone", "stack", "create_stack"):
        host.script("Measurement." + key, None)
    assert measurement.active_configuration() is None and measurement.configuration(0) is None
    assert measurement.clone(active) is None and measurement.stack("s") is None
    assert measurement.create_stack("int8", [1]) is None
    host.command("fail Measurement.save disk full")
    with pytest.raises(RuntimeError, match="^Internal error: disk full$"):
        measurement.save()


def test_the_document_pointer_is_an_address_that_owns_nothing(host, measurement):
    document = measurement.document()
    assert isinstance(document, m.Value.__mro__[1]) and int(document) != 0  # a pointer object
    assert measurement.document() is not None
    host.script("Measurement.document", 0)
    assert measurement.document() is None


@pytest.mark.parametrize("method,args,journal", [
    ("id", (), []),
    ("set_name", ("n",), ["n"]),
    ("parameters", ("p",), ["p"]),
    ("set_parameters", ("p", [1, "x"]), ["p", [1, "x"]]),
    ("parameters_", ("p",), ["p"]),
    ("number_of_stacks", (), []),
    ("stack_names", (), []),
    ("stack", (3,), [3]),
    ("stack", ("s",), ["s"]),
])
def test_configuration_calls_reach_the_host(host, configuration, method, args, journal):
    getattr(configuration, method)(*args)
    assert host.sent("Configuration:c")[-1] == (method, journal)


def test_configuration_results_and_errors(host, configuration):
    host.script("Configuration.id", 7)
    host.script("Configuration.parameters_", None)
    assert configuration.id() == 7
    assert configuration.set_parameters_("p", [1, 2]) is None
    assert host.sent("Configuration:c")[-1][0] == "set_parameters_"
    assert type(configuration.stack("s")) is m.Stack
    stack_overloads = overloads("Configuration_stack", "Configuration", "stack(std::size_t) const",
                                "stack(std::string const &) const")
    for args, error, text in [((-1,), RuntimeError, "bad variant access"), ((), TypeError, stack_overloads),
                              ((1, 2), TypeError, stack_overloads), ((None,), RuntimeError, "bad variant access")]:
        with pytest.raises(error) as caught:
            configuration.stack(*args)
        assert str(caught.value) == text
    for call, text in [(lambda: m.Configuration.id(m.Configuration.__new__(m.Configuration)),
                        "in method 'Configuration_id', argument 1 of type 'Remote::Configuration const *'"),
                       (lambda: m.Measurement.show(m.Measurement.__new__(m.Measurement), True),
                        "in method 'Measurement_show', argument 1 of type 'Remote::Measurement *'")]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == text + ": the object is empty"


# ---- self and docstrings -------------------------------------------------------------------

@pytest.mark.parametrize("cls,method,args,declared", [
    (m.Device, "get", (K,), "Remote::Device const *"),
    (m.Device, "set", (K, 1), "Remote::Device *"),
    (m.Device, "value_at", ("p",), "Remote::Device const *"),
    (m.Value, "path", (), "Remote::Value const *"),
    (m.Value, "get", (), "Remote::Value *"),
])
def test_self_that_holds_nothing_is_refused(cls, method, args, declared):
    with pytest.raises(RuntimeError) as caught:
        getattr(cls, method)(cls.__new__(cls), *args)
    assert str(caught.value) == (f"in method '{cls.__name__}_{method}', argument 1 of type '{declared}': "
                                 "the object is empty")


@pytest.mark.parametrize("cls,method,doc", [
    (m.Device, "driver_name", "driver_name(Device self) -> std::string"),
    (m.Device, "status", "status(Device self) -> Remote::DeviceStatus::id"),
    (m.Device, "value_at", "\nvalue_at(Device self, std::string const & path, Remote::ValueTree::root root=Measurement) "
     "-> Remote::Shared< Remote::Value >\nvalue_at(Device self, Remote::ValueTree::root root=Measurement) -> "
     "Remote::Shared< Remote::Value >\n"),
    (m.Device, "values", "values(Device self, Remote::Key const & key) -> JSON::Value"),
    (m.Device, "set", "set(Device self, Remote::Key const & key, JSON::Value const & to)"),
    (m.Device, "attach", "attach(Device self, Remote::Key const & key, Remote::Device::Slot * observer, "
     "bool set=True) -> Remote::Device::Slot *"),
    (m.Device, "detach", "detach(Device self, Remote::Device::Slot * observer)"),
    (m.Device, "slot", "slot(Device self, Remote::Key const & key) -> Remote::Device::Slot *"),
    (m.Device, "connect_signal0", "connect_signal0(Device self, Velk::Shared_Slot< void (JSON::Value) > to) -> bool"),
    (m.Device, "disconnect_signal1", "disconnect_signal1(Device self, Velk::Shared_Slot< JSON::Value "
     "(JSON::Value) > _from) -> bool"),
    (m.Value, "mode", "mode(Value self) -> int"),
    (m.Value, "enable_auto_reconnect", "enable_auto_reconnect(Value self, bool b_enable=True)"),
    (m.Value, "connect_notification_cb", "connect_notification_cb(Value self, Remote::ValueNotificationCb cb, "
     "Remote::ValueNotification::flags to=ValueChanged) -> bool"),
    (m.Value, "disconnect_notification_cb",
     "disconnect_notification_cb(Value self, Remote::ValueNotificationCb cb) -> bool"),
    (m.Value, "notify", "notify(Value self, Remote::ValueNotifyReason::flags flags=All)"),
    (m.Value, "trigger", "trigger(Value self) -> Remote::Shared< Remote::Future >"),
    (m.Value, "set_quiet", "set_quiet(Value self, JSON::Value const & v) -> bool"),
    (m.Value, "get_", "get_(Value self) -> OProp"),
    (m.Value, "set_async_", "set_async_(Value self, OProp const & v) -> Remote::Shared< Remote::Future >"),
    (m.Value, "value_at", "value_at(Value self, std::string const & path) -> Remote::Shared< Remote::Value >"),
    (m.Measurement, "set_observers", "set_observers(Measurement self, Remote::Measurement::Set_Stacks const * "
     "set_stacks, Remote::Measurement::Update_Stack const * update_stack)"),
    (m.Measurement, "document", "document(Measurement self) -> Remote::MeasurementDocument *"),
    (m.Measurement, "parameters", "parameters(Measurement self, std::string const & at) -> JSON::Value"),
    (m.Measurement, "set_parameters_", "set_parameters_(Measurement self, std::string const & at, "
     "OProp const & _from)"),
    (m.Measurement, "number_of_configurations", "number_of_configurations(Measurement self) -> int"),
    (m.Measurement, "configuration_names", "configuration_names(Measurement self) -> std::vector< std::string >"),
    (m.Measurement, "configuration", "\nconfiguration(Measurement self, int index) -> Remote::Shared< "
     "Remote::Configuration >\nconfiguration(Measurement self, std::string const & name) -> Remote::Shared< "
     "Remote::Configuration >\n"),
    (m.Measurement, "clone", "clone(Measurement self, Remote::Shared< Remote::Configuration > that) -> "
     "Remote::Shared< Remote::Configuration >"),
    (m.Measurement, "number_of_stacks", "number_of_stacks(Measurement self) -> std::size_t"),
    (m.Measurement, "stack", "\nstack(Measurement self, std::size_t index) -> Remote::Shared< Remote::Stack >\n"
     "stack(Measurement self, std::string const & name) -> Remote::Shared< Remote::Stack >\n"),
    (m.Measurement, "create_stack", "create_stack(Measurement self, Remote::Type type, std::vector< std::size_t > "
     "const & sizes, bool noview=False) -> Remote::Shared< Remote::Stack >"),
    (m.Measurement, "update", "update(Measurement self)"),
    (m.Measurement, "save_as", "save_as(Measurement self, std::string const & path, bool compression=True)"),
    (m.Measurement, "save", "save(Measurement self, bool compression=True)"),
    (m.Measurement, "path", "path(Measurement self) -> std::string"),
    (m.Measurement, "show", "show(Measurement self, bool b_show)"),
    (m.Configuration, "id", "id(Configuration self) -> int"),
    (m.Configuration, "set_name", "set_name(Configuration self, std::string const & name)"),
    (m.Configuration, "parameters_", "parameters_(Configuration self, std::string const & at) -> OProp"),
    (m.Configuration, "stack_names", "stack_names(Configuration self) -> std::vector< std::string >"),
    (m.Configuration, "stack", "\nstack(Configuration self, std::size_t index) -> Remote::Shared< Remote::Stack >\n"
     "stack(Configuration self, std::string const & name) -> Remote::Shared< Remote::Stack >\n"),
])
def test_docstrings_are_the_native_declarations(cls, method, doc):
    assert getattr(cls, method).__doc__ == doc

# The Application class against the test host in another process (conftest.TestHost):
# connecting, the methods, callbacks and hooks, run control and the deprecated aliases.
import ctypes
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import types
import warnings

import numpy as np
import pytest

import _lythpy as m


def wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "gave up waiting"
        time.sleep(0.01)


def overloads(name, *prototypes, function=False):
    where = name if function else f"Application_{name}"
    owner = "Remote::" if function else "Remote::Application::"
    return (f"Wrong number or type of arguments for overloaded function '{where}'.\n"
            "  Possible C/C++ prototypes are:\n"
            + "".join(f"    {owner}{p}\n" for p in prototypes))


def arg_text(method, number, declared):
    return f"in method 'Application_{method}', argument {number} of type '{declared}'"


# ---- the whole road -------------------------------------------------------------------------

def test_acceptance_connect_list_stack_data_callback_and_run(host, app, tmp_path):
    host.script("Lyth.measurement_names", ["first", "second"])
    assert app.measurement_names() == ["first", "second"]
    assert app.host() == "127.0.0.1"

    # A stack of the host whose samples live in the host's shared memory.
    segment = host.command("stack active_stack 4 5 3")
    stack = app.active_stack()
    assert stack.share() == segment
    data = stack.data()
    assert data.dtype == np.uint16 and data.shape == (3, 5)
    expected = (np.arange(30, dtype=np.uint32) % 251).astype(np.uint8).view(np.uint16).reshape(3, 5)
    assert np.array_equal(data, expected)
    again = stack.data()  # a second view of the same mapping: no copy in between
    data[2, 4] = 4242
    assert again[2, 4] == 4242

    # Written to a container file, compressed, and read back equal.
    path = str(tmp_path / "taken.vbf")
    written = m.File(path, m.File.Write)
    written.write(stack, True)
    del written
    reader = m.File(path, m.File.Read)
    read = reader.read(0)
    assert read.shape() == [5, 3] and np.array_equal(read.data(), data)

    # A measurement callback arrives on one of the client's I/O threads while run() waits.
    arrived = []

    def on_measurement():
        arrived.append(threading.current_thread())

    assert app.connect_measurement_cb(on_measurement, m.MeasurementSignal.end_measurement)
    host.script("Lyth.start", {"pending": "run"})
    measurement = app.measurement("first")
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(app.run(measurement)))
    runner.start()
    wait_until(lambda: host.calls("start"))
    assert host.calls("activate") == [["Measurement:first"]]
    assert host.calls("start") == [[0]]
    assert host.command("fire measurement_cb") == [{"result": None}]
    host.command("resolve run 0")
    runner.join(10)
    assert outcome == [0]
    assert len(arrived) == 1
    assert isinstance(arrived[0], threading._DummyThread)  # not a thread Python started
    assert arrived[0].ident not in (threading.main_thread().ident, runner.ident)


def test_threads_that_share_a_stack_never_find_it_unknown(host, app):
    # Each round takes the active stack, maps its samples and lets the stack go: one
    # thread's release of the last proxy meets another's request for the same stack.
    host.command("stack active_stack 4 8 6")
    start = threading.Barrier(4)
    failures = []

    def rounds():
        start.wait()
        for _ in range(1000):
            try:
                app.active_stack().data()
            except RuntimeError as e:
                failures.append(str(e))

    threads = [threading.Thread(target=rounds) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # Every proxy has gone and no call that could hand the stack out is outstanding: its
    # release has been sent, and the host has applied it before it reads the next request.
    host.command("release Stack:active_stack")
    app.version()
    assert host.command("alive Stack:active_stack") is False


@pytest.mark.parametrize("wait", ["run", "get"])
def test_a_killed_host_fails_the_waiting_call_and_every_later_one(host, app, capfd, wait):
    host.script("Lyth.start", {"pending": "never"})
    measurement = app.measurement("m")
    future = app.start() if wait == "get" else None
    failures = []

    def run():
        try:
            app.run(measurement) if wait == "run" else future.get()
        except RuntimeError as e:
            failures.append(str(e))

    runner = threading.Thread(target=run)
    runner.start()
    wait_until(lambda: host.calls("start"))
    time.sleep(0.2)  # well into the wait
    host.kill()
    runner.join(10)
    assert not runner.is_alive() and len(failures) == 1
    # The wait fails with why the connection ended, which the warning on standard error
    # tells with the host it was connected to: also when the connection went between two
    # of the wait's slices of the host's time (the next slice would be a call made on a
    # closed connection on its own).
    warning = capfd.readouterr().err.strip().splitlines()[-1]
    reason = warning.rpartition(": ")[2]
    assert reason in ("End of file", "Connection reset by peer")
    assert warning == f"RuntimeWarning: Connection to 127.0.0.1:{host.port} closed: {reason}"
    assert failures[0] == warning.partition(": ")[2]
    with pytest.raises(RuntimeError, match="Connection closed."):
        app.version()


def test_the_connection_future_is_ready_as_the_failure_is_reported(host, app):
    # The failure is printed through sys.excepthook, which holds the report here until the
    # test lets it end: the connection future is ready before it, so a report that waits
    # for it goes on, and a call made meanwhile is refused as on any closed connection.
    reporting, reported = threading.Event(), threading.Event()
    told, seen = [], []

    def held_report(kind, value, traceback):
        told.append(f"{kind.__name__}: {value}")
        seen.append(connection.wait_for(30000))
        reporting.set()
        reported.wait(60)

    connection = app.connection_future()
    assert connection.wait_for(0) == m.Future.Status_Timeout
    found = sys.excepthook
    sys.excepthook = held_report
    try:
        host.kill()
        assert reporting.wait(30)
        assert told[0].startswith(f"RuntimeWarning: Connection to 127.0.0.1:{host.port} closed: ")
        assert seen == [m.Future.Status_Ready]
        with pytest.raises(RuntimeError, match=r"^Connection closed\.$"):
            app.version()
    finally:
        reported.set()
        sys.excepthook = found
    assert connection.get() is None


def test_a_callback_calling_the_host_while_every_other_io_thread_waits_is_refused(host, app):
    # The module's client has 3 I/O threads.
    refused = ("No free I/O thread to receive the response: all 3 I/O threads would wait; "
               "configure more threads.")
    go = threading.Event()
    entered = []
    outcomes = []

    def on_measurement():
        entered.append(None)
        go.wait(30)
        try:
            outcomes.append(app.version())
        except RuntimeError as e:
            outcomes.append(str(e))

    app.connect_measurement_cb(on_measurement, 0)
    # One at a time, so that each request comes in a read of its own and runs at once on
    # the I/O thread that read it (requests read together run in their order).
    for n in range(1, 4):
        host.command("spawn fire measurement_cb")
        wait_until(lambda: len(entered) == n)
    # The host is stopped before the callbacks call it, so no reply comes until it goes on:
    # the first two calls still wait when the third is made, however fast the threads run.
    os.kill(host.process.pid, signal.SIGSTOP)
    try:
        os.waitpid(host.process.pid, os.WUNTRACED)  # every thread of it has stopped
        go.set()
        wait_until(lambda: len(outcomes) == 1)
        assert outcomes == [refused]
    finally:
        go.set()
        os.kill(host.process.pid, signal.SIGCONT)
    wait_until(lambda: len(outcomes) == 3)
    assert sorted(outcomes) == ["16.3", "16.3", refused]


# ---- connecting --------------------------------------------------------------------------

@pytest.mark.parametrize("version,warned", [("0.13", True), ("0.14", False), (" 16.3.2", False),
                                            ("1e-3", True), ("+0.1x", True), ("\t-2", True)])
def test_old_host_versions_are_warned_about(host, version, warned):
    host.script("Lyth.version", version)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert m.get_application("127.0.0.1", host.port) is not None
    texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert texts == (["Application.run(measurement) etc. will not work. Please use LythPy 1.1. "]
                     if warned else [])


@pytest.mark.parametrize("version", ["vers. 2", "", "+-1", ". 5", "1e999"])
def test_a_version_that_is_no_number_fails(host, version):
    host.script("Lyth.version", version)
    with pytest.raises(RuntimeError, match="^stod$"):
        m.get_application("127.0.0.1", host.port)


def test_defaults_use_localhost_and_the_port_variable(host, monkeypatch):
    monkeypatch.setenv("LYTH_SERVER_PORT", str(host.port))
    monkeypatch.delitem(sys.modules, "bridge", raising=False)
    for connect in (lambda: m.get_application(), lambda: m.get_application(""),
                    lambda: m.get_application("localhost"), lambda: m.get_application("", 0)):
        assert connect().host() == "localhost"
    with pytest.warns(RuntimeWarning) as caught:
        assert m.get_lyth().host() == "localhost"
        assert m.get_lyth("localhost").host() == "localhost"
    assert [str(w.message) for w in caught] == [
        "lythpy.Application() will be removed. Please use lythpy.get_application() instead. ",
        "lythpy.Application(host) will be removed. Please use lythpy.get_application(host) instead. "]
    assert len(host.calls("version")) == 6


def test_a_port_variable_beyond_the_ports_is_refused(monkeypatch):
    # Cut to 16 bits, 70000 would connect to port 4464, which nobody named.
    monkeypatch.setenv("LYTH_SERVER_PORT", "70000")
    monkeypatch.delitem(sys.modules, "bridge", raising=False)
    with pytest.raises(RuntimeError, match='^LYTH_SERVER_PORT "70000" names no port: ports run from 0 to 65535[.]$'):
        m.get_application()


@pytest.mark.parametrize("args,error,text", [
    ((1,), RuntimeError, "bad variant access"),
    (("h", "1"), TypeError, overloads("get_application", "get_application(std::string const &,int)",
                                      "get_application(std::string const &)", "get_application()",
                                      function=True)),
    (("h", 70000), OverflowError, "The port 70000 is outside 0 to 65535."),
    (("h", 65536), OverflowError, "The port 65536 is outside 0 to 65535."),
    (("h", -1), OverflowError, "The port -1 is outside 0 to 65535."),
])
def test_connecting_argument_errors(args, error, text):
    with pytest.raises(error) as caught:
        m.get_application(*args)
    assert str(caught.value) == text


def test_a_refused_connection_is_a_runtime_error(refusing_port):
    with pytest.raises(RuntimeError) as caught:
        m.get_application("127.0.0.1", refusing_port)
    assert str(caught.value) == (f"connect: cannot connect to 127.0.0.1:{refusing_port}: "
                                 "Connection refused")


# Connecting asks the host for its version: a connection that fails before the answer
# (the peer reset it, or closed it, once the request was in) fails the connecting with the
# host and port tried, as a refused one does, and the step that failed.
@pytest.mark.parametrize("reset,reason", [(True, "Connection reset by peer"), (False, "End of file")])
def test_a_connection_that_fails_before_the_version_names_the_host(reset, reason):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(60)
        port = listener.getsockname()[1]
        asked = []

        def serve():
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(60)
                text = b""
                while not asked:
                    chunk = peer.recv(4096)
                    if not chunk:
                        return
                    text += chunk
                    try:
                        asked.append(json.loads(text))
                    except ValueError:
                        continue
                if reset:  # a linger of no time: the close resets the connection
                    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        server = threading.Thread(target=serve)
        server.start()
        try:
            with pytest.raises(RuntimeError) as caught:
                m.get_application("127.0.0.1", port)
        finally:
            server.join(60)
    assert [a["method"] for a in asked] == ["Lyth.version"]
    assert str(caught.value) == f"version: cannot read the version of 127.0.0.1:{port}: {reason}"


def _named_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.c_void_p(8), b"other", None)


def _raises():
    raise ValueError("from the bridge")


@pytest.mark.parametrize("entries,error,text", [
    ({}, ImportError, "The module bridge is not the host application's: it has no get_application."),
    ({"get_application": 5}, TypeError, "bridge.get_application is not callable."),
    ({"get_application": lambda: 5}, TypeError,
     "bridge.get_application() did not return the host application's capsule."),
    ({"get_application": _named_capsule}, TypeError,
     "bridge.get_application() did not return the host application's capsule."),
    ({"get_application": _raises}, ValueError, "from the bridge"),
])
def test_a_bridge_module_that_is_not_the_hosts_is_refused(monkeypatch, entries, error, text):
    bridge = types.ModuleType("bridge")
    for name, value in entries.items():
        setattr(bridge, name, value)
    monkeypatch.setitem(sys.modules, "bridge", bridge)
    with pytest.raises(error) as caught:
        m.get_application()
    assert str(caught.value) == text
    monkeypatch.setitem(sys.modules, "bridge", 5)  # not even a module
    with pytest.raises(ImportError):
        m.get_application()


def test_inside_the_host_the_bridge_gives_the_hosts_own_application(monkeypatch):
    import _lythpy_testing as testing
    bridge = types.ModuleType("bridge")
    bridge.get_application = testing.local_application
    monkeypatch.setitem(sys.modules, "bridge", bridge)
    testing.local_host("reset")
    app = m.get_application()
    assert [c["method"] for c in testing.local_host("journal")["result"]] == []  # no version check

    # The host's own start() may give no future at all, which run() cannot wait for.
    testing.local_host("script Lyth.start null")
    with pytest.raises(RuntimeError) as caught:
        app.run(app.measurement("m"))
    assert str(caught.value) == "Application.start() gave no future to wait for."
    journal = testing.local_host("journal")["result"]
    assert [(c["method"], c["args"]) for c in journal] == [
        ("measurement", ["m"]), ("activate", ["Measurement:m"]), ("start", [0])]
    testing.local_host("reset")


# ---- the methods -----------------------------------------------------------------------------

VALUE_AT = overloads("value_at", "value_at(std::string const &,Remote::ValueTree::root) const",
                     "value_at(std::string const &) const", "value_at(Remote::ValueTree::root)",
                     "value_at()")


@pytest.mark.parametrize("method,args,journal", [
    ("value_at", (), ["", 2]),
    ("value_at", (1,), ["", 1]),
    ("value_at", (True,), ["", 1]),
    ("value_at", (5,), ["", 5]),
    ("value_at", ("x",), ["x", 2]),
    ("value_at", ("x", 0), ["x", 0]),
    ("create_measurement", (), []),
    ("create_measurement", (1,), [1]),
    ("acquire_measurement_gui_lock", (), [26]),
    ("acquire_measurement_gui_lock", (0,), [0]),
    ("open", ("f",), ["f"]),
    ("open", ("f", 1), ["f", 1]),
    ("log", (m.Log.INFO, "text"), [300, "text"]),
    ("set", ((0, "a"), {"x": [1, 2]}), [[0, "a"], {"x": [1, 2]}]),
    ("path_to", (m.Folder.Temp,), [8]),
    ("enable_loop", (True,), [True]),
])
def test_what_reaches_the_host(host, app, method, args, journal):
    getattr(app, method)(*args)
    assert host.calls(method)[-1] == journal


@pytest.mark.parametrize("method,args,error,text", [
    ("value_at", (1.5,), RuntimeError, "bad variant access"),
    ("value_at", (None,), RuntimeError, "bad variant access"),
    ("value_at", (2**40,), RuntimeError, "bad variant access"),
    ("value_at", ("x", "y"), TypeError, VALUE_AT),
    ("value_at", (1, 2, 3), TypeError, VALUE_AT),
    ("create_measurement", ("x",), TypeError,
     overloads("create_measurement", "create_measurement()",
               "create_measurement(Remote::MeasurementFlags::flags)")),
    ("open", (), TypeError, overloads("open", "open(std::string const &)",
                                      "open(std::string const &,Remote::MeasurementFlags::flags)")),
    ("open", (5,), RuntimeError, "bad variant access"),
    ("clone_measurement", (5,), TypeError,
     overloads("clone_measurement", "clone_measurement(Remote::Shared< Remote::Measurement >)",
               "clone_measurement(Remote::Shared< Remote::Measurement >,Remote::MeasurementFlags::flags)")),
    ("log", ("x", "text"), TypeError, arg_text("log", 2, "int")),
    ("path_to", ("x",), TypeError, arg_text("path_to", 2, "Remote::Folder::id")),
    ("enable_loop", (1,), TypeError, arg_text("enable_loop", 2, "bool")),
    ("reset", (None,), TypeError, arg_text("reset", 2, "Remote::Shared< Remote::Device >")),
    ("activate", (5,), TypeError, arg_text("activate", 2, "Remote::Shared< Remote::Measurement >")),
    ("report_error", (None,), TypeError,
     "invalid null reference in method 'Application_report_error', argument 2 of type 'Remote::Error const &'"),
    ("set_host", (5,), RuntimeError, "bad variant access"),
])
def test_argument_errors_send_nothing(host, app, method, args, error, text):
    with pytest.raises(error) as caught:
        getattr(app, method)(*args)
    assert str(caught.value) == text
    assert host.command("journal") == [{"object": "Lyth", "method": "version", "args": []}]


def test_results(host, app):
    assert app.devices() == []
    host.script("Lyth.devices", [["cam", "driver"], ["cam", "other"], ["a", "x"]])
    assert app.devices() == [["a", "x"], ["cam", "driver"], ["cam", "other"]]
    host.script("Lyth.get", {"x": [1, None]})
    assert app.get((0, "a")) == {"x": [1, None]}
    assert type(app.device("cam")).__name__ == "Device"
    host.script("Lyth.device", None)
    assert app.device("cam") is None
    host.command("fail Lyth.version host says no")
    with pytest.raises(RuntimeError, match="^Internal error: host says no$"):
        app.version()


def _hammer(write, read):
    """Two threads write and read one native text at once: it is only touched with the
    interpreter lock held, so every read gives one of the two whole values."""
    values = ("a" * 40, "b" * 40)

    def run(value):
        for _ in range(2000):
            write(value)
            assert read() in values

    threads = [threading.Thread(target=run, args=(v,)) for v in values]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_host_is_local_and_read_and_written_under_the_interpreter_lock(host, app):
    host.command("clear")
    app.set_host("h")
    assert app.host() == "h"
    assert host.command("journal") == []
    _hammer(app.set_host, app.host)


def test_record_fields_are_read_and_written_under_the_interpreter_lock():
    query = m.Query()
    _hammer(lambda v: setattr(query, "message_", v), lambda: query.message_)


# ---- callbacks and hooks ----------------------------------------------------------------------

def _measurement_cb():
    pass


def _query_cb(query):
    return "yes:" + query["id"]


@pytest.mark.parametrize("method,args,error,text", [
    ("connect_measurement_cb", (5, 0), TypeError,
     overloads("connect_measurement_cb",
               "connect_measurement_cb(Remote::MeasurementCb,Remote::MeasurementSignal::signal,int)",
               "connect_measurement_cb(Remote::MeasurementCb,Remote::MeasurementSignal::signal)")),
    ("connect_error_notification_cb", (42,), RuntimeError, "Object not callable"),
    ("connect_query_cb", (lambda: 1,), RuntimeError,
     "Signature mismatch: Callback expects less arguments than provided."),
    ("connect_query_cb", (lambda a, b: 1,), RuntimeError,
     "Signature mismatch: Callback expects too many arguments."),
    ("connect_query_cb", (_query_cb, 2**31), TypeError,
     overloads("connect_query_cb", "connect_query_cb(Remote::QueryCb,int)",
               "connect_query_cb(Remote::QueryCb)")),
    ("disconnect_hook_cb", (7, 5), RuntimeError, "bad variant access"),
    ("connect_hook_cb", (7, _measurement_cb), RuntimeError, "bad variant access"),
    ("connect_hook_cb", ("h", 5), TypeError,
     overloads("connect_hook_cb",
               "connect_hook_cb(std::string const &,Remote::HookCb,Remote::HookRegistrationFlags::value)",
               "connect_hook_cb(std::string const &,Remote::HookCb)")),
    ("connect_trevix", ("x", _measurement_cb), TypeError,
     arg_text("connect_trevix", 2, "Remote::Trevix::connection")),
    ("disconnect_measurement_cb", (_measurement_cb, "x"), TypeError,
     arg_text("disconnect_measurement_cb", 3, "Remote::MeasurementSignal::signal")),
    ("call_hook", ("h", 2**31, None), OverflowError, arg_text("call_hook", 3, "Remote::HookAction")),
])
def test_callback_argument_errors(host, app, method, args, error, text):
    with pytest.raises(error) as caught:
        getattr(app, method)(*args)
    assert str(caught.value) == text


QUERY = '{"message": "go?", "id": "q1", "type": 2, "tasks": {}, "buttons": ["yes", "no"]}'
ERROR = ('{"message": "hot", "id": 3, "type": 1, "device": "cam", "module": "", "file": "", '
         '"line": 0, "function": ""}')


def test_callbacks_reach_the_host_and_answer_it(host, app):
    class Owner:
        def on_query(self, query):
            return "bound:" + query["message"] + ":" + ",".join(query["buttons"])

    owner = Owner()
    assert app.connect_query_cb(owner.on_query, 500)
    assert app.connect_query_cb(_query_cb)
    assert [c["args"] for c in host.command("connected query_cb")] == [[500], []]  # no timeout sent
    assert host.command(f"fire query_cb [{QUERY}]") == [{"result": "bound:go?:yes,no"},
                                                          {"result": "yes:q1"}]

    errors = []
    assert app.connect_error_notification_cb(lambda e: errors.append(e))  # gone at once

    def on_error(error):
        errors.append(error)

    assert app.connect_error_notification_cb(on_error)
    # Notifications are not answered: the host cannot tell the vanished one.
    assert host.command(f"fire error_notification_cb [{ERROR}]") == [{"result": None}] * 2
    wait_until(lambda: errors)
    assert errors[0]["message"] == "hot" and errors[0]["device"] == "cam"

    def on_hook(action, params):
        assert params == {"p": 1}
        return app.start() if action == m.HookCbAction_Run else None

    assert app.connect_hook_cb("h", lambda action, params: None)  # gone at once as well
    assert app.connect_hook_cb("h", on_hook)
    assert app.connect_hook_cb("h", on_hook, 255)
    assert [c["args"] for c in host.command("connected hook_cb")] == [["h", 4], ["h", 4], ["h", 255]]
    host.script("Lyth.start", {"value": 7})
    assert host.command('fire hook_cb [5, {"p": 1}]') == [{"expired": True}, {"result": 7},
                                                          {"result": 7}]
    assert host.command('fire hook_cb [2, {"p": 1}]')[1] == {"result": None}

    # The same function again is the same callback, which disconnecting names.
    assert app.connect_measurement_cb(_measurement_cb, 0)
    assert app.connect_measurement_cb(_measurement_cb, 0, 100)
    slots = [c["slot"] for c in host.command("connected measurement_cb")]
    assert len(slots) == 2 and slots[0] == slots[1]
    assert app.disconnect_measurement_cb(_measurement_cb, 0)
    assert host.command("connected measurement_cb") == []
    assert app.disconnect_query_cb(_query_cb)
    assert not app.disconnect_query_cb(_query_cb)


def test_call_hook_gives_a_future_or_none(host, app):
    host.script("Lyth.call_hook", {"value": [1, 2]})
    assert app.call_hook("h", m.HookAction_Run, {"a": 1}).get() == [1, 2]
    assert host.calls("call_hook") == [["h", 5, {"a": 1}]]
    host.script("Lyth.call_hook", None)  # no future: the client makes a ready one of it
    assert app.call_hook("h", 0, None).get() is None


def test_trevix_callbacks_convert_values_both_ways(host, app):
    assert app.connect_trevix(m.Trevix.dataops, lambda v: {"got": v})
    assert host.command("connected trevix")[0]["args"] == [2]
    f = lambda v: v  # noqa: E731
    assert app.connect_trevix(0, f)
    assert host.command("fire trevix [[1, \"x\"]]")[1] == {"result": [1, "x"]}
    assert app.disconnect_trevix(0, f)


# ---- run control and the deprecated aliases -------------------------------------------------

START = overloads("start", "start(Remote::MeasurementStartFlags::flags)", "start()",
                  "start(Remote::Shared< Remote::Measurement >)")


def test_start_and_pause(host, app):
    assert type(app.start()).__name__ == "Future"
    app.start(2)
    assert host.calls("start") == [[0], [2]]
    measurement = app.measurement("m")
    with pytest.warns(RuntimeWarning, match=r"^Application.start\(m\) will be removed.\nPlease use "
                      r"Application.activate\(m\); Application.start\(\) instead.$"):
        assert app.start(measurement) is None
    assert host.calls("start")[-1] == ["Measurement:m"]
    for args in (("x",), (2**31,), (1, 2)):
        with pytest.raises(TypeError) as caught:
            app.start(*args)
        assert str(caught.value) == START
    with pytest.raises(TypeError) as caught:
        app.pause(1)
    assert str(caught.value) == overloads("pause", "pause()", "pause(Remote::Shared< Remote::Measurement >)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        app.pause()
    assert host.calls("pause") == [[]]


@pytest.mark.parametrize("value,result", [({"value": 1}, 1), ({"value": 1.0}, 1), ({"value": 1.5}, None),
                                          ({"value": "x"}, None), ({"error": "it broke"}, None),
                                          (None, None)])
def test_run_answers_the_futures_int(host, app, value, result):
    host.script("Lyth.start", value)
    measurement = app.measurement("m")
    if result is not None:
        assert app.run(measurement) == result
        return
    with pytest.raises(RuntimeError) as caught:
        app.run(measurement)
    expected = "Internal error: it broke" if value == {"error": "it broke"} else "bad variant access"
    assert str(caught.value) == expected
    assert host.calls("activate") == [["Measurement:m"]]


def _old(old, new):
    return f"{old} will be removed.\nPlease use {new} instead."


HW = "Application.value_at(at, lythpy.ValueTree.Hardware)"
ST = "Application.value_at(at, lythpy.ValueTree.Status)"
CB = "Application.connect_measurement_cb(...)"
DCB = "Application.disconnect_measurement_cb(...)"


@pytest.mark.parametrize("method,args,warning,operation,journal", [
    ("parameters", ("a",), _old("Application.parameters(at)", HW + ".get()"), "parameters", ["a"]),
    ("set_parameters", ("a", [1]), _old("Application.set_parameters(at, from)", HW + ".set(from)"),
     "set_parameters", ["a", [1]]),
    ("parameters_", ("a",), _old("Application.parameters_(at)", HW + ".get_()"), "parameters_", ["a"]),
    ("set_parameters_", ("a", 1.5), _old("Application.set_parameters_(at, from)", HW + ".set_(from)"),
     "set_parameters_", ["a", "ANY"]),
    ("state", ("a",), _old("Application.state(at)", ST + ".get()"), "state", ["a"]),
    ("set_state", ("a", None), _old("Application.set_state(at, from)", ST + ".set(from)"),
     "set_state", ["a", None]),
    ("state_", ("a",), _old("Application.state_(at)", ST + ".get_()"), "state_", ["a"]),
    ("set_state_", ("a", "t"), _old("Application.set_state_(at, from)", ST + ".set_(from)"),
     "set_state_", ["a", "ANY"]),
    ("loop", ("M",), _old("Application.loop(m)", "Application.enable_loop(m); "
                          "Application.activate(Measurement); Application.start()"),
     "loop", ["Measurement:m"]),
    ("pause", ("M",), _old("Application.pause(m)", "Application.pause()"), "pause", ["Measurement:m"]),
    ("connect", ("CB", 0), _old("Application.connect(...)", CB), "connect_measurement_cb", ["CB", 0, -1]),
    ("connect", ("CB", 0, 500), _old("Application.connect(...)", CB), "connect_measurement_cb",
     ["CB", 0, 500]),
    ("disconnect", ("CB", 3), _old("Application.disconnect(...)", DCB), "disconnect_measurement_cb",
     ["CB", 3]),
    ("connect_begin", ("CB", 1), _old("Application.connect_begin(...)", CB), "connect", ["CB", 0, -1]),
    ("connect_begin", ("CB", 0), _old("Application.connect_begin(...)", CB), "connect", ["CB", 15, -1]),
    ("connect_begin", ("CB", 5), _old("Application.connect_begin(...)", CB), "connect", None),
    ("connect_end", ("CB", 0), _old("Application.connect_end(...)", CB), "connect", ["CB", 14, -1]),
    ("connect_end", ("CB", 1), _old("Application.connect_end(...)", CB), "connect", ["CB", 2, -1]),
    ("disconnect_begin", ("CB", 0), _old("Application.disconnect_begin(...)", DCB), "disconnect",
     ["CB", 15]),
    ("disconnect_end", ("CB", 1), _old("Application.disconnect_end(...)", DCB), "disconnect", ["CB", 2]),
    ("disconnect_end", ("CB", 7), _old("Application.disconnect_end(...)", DCB), "disconnect", None),
])
def test_deprecated_aliases_warn_on_every_call_then_act(host, app, method, args, warning, operation, journal):
    measurement = app.measurement("m")
    args = tuple(measurement if a == "M" else _measurement_cb if a == "CB" else a for a in args)
    for _ in range(2):
        with pytest.warns(RuntimeWarning) as caught:
            getattr(app, method)(*args)
        assert [str(w.message) for w in caught] == [warning]
    calls = host.calls(operation)
    if journal is None:  # the flag selects no signal
        assert calls == []
        return
    slot = host.command("connected measurement_cb" if operation.endswith("_cb") else "connected connect")
    assert len(calls) == 2
    for got in calls:
        assert [e if e in ("CB", "ANY") else a for a, e in zip(got, journal)] == journal
        if "CB" in journal and operation in ("connect", "connect_measurement_cb"):
            assert got[journal.index("CB")] == slot[0]["slot"]


def test_deprecated_argument_errors(host, app):
    for method, args, error, text in [
            ("connect", (5, 0), TypeError,
             overloads("connect", "connect(Remote::MeasurementCb,Remote::MeasurementSignal::signal,int)",
                       "connect(Remote::MeasurementCb,Remote::MeasurementSignal::signal)")),
            ("disconnect", (_measurement_cb, "x"), TypeError,
             arg_text("disconnect", 3, "Remote::MeasurementSignal::signal")),
            ("connect_begin", (_measurement_cb, "x"), TypeError, arg_text("connect_begin", 3, "int")),
            ("disconnect_end", (_measurement_cb, 2**31), OverflowError, arg_text("disconnect_end", 3, "int")),
            ("run", (5,), TypeError, arg_text("run", 2, "Remote::Shared< Remote::Measurement >")),
            ("loop", (app,), TypeError, arg_text("loop", 2, "Remote::Shared< Remote::Measurement >")),
            ("parameters", (1,), RuntimeError, "bad variant access")]:
        with pytest.raises(error) as caught:
            getattr(app, method)(*args)
        assert str(caught.value) == text, method


def test_an_old_version_warning_made_an_error_fails_the_connection(host):
    host.script("Lyth.version", "0.1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Please use LythPy 1.1."):
            m.get_application("127.0.0.1", host.port)


@pytest.mark.parametrize("method,doc", [
    ("host", "host(Application self) -> std::string"),
    ("set_host", "set_host(Application self, std::string const & host)"),
    ("power_status", "power_status(Application self) -> Remote::PowerStatus"),
    ("get", "get(Application self, Remote::Key const & key) -> JSON::Value"),
    ("devices", "devices(Application self) -> Remote::Devices"),
    ("reset", "reset(Application self, Remote::Shared< Remote::Device > that) -> bool"),
    ("value_at", "\nvalue_at(Application self, std::string const & path, Remote::ValueTree::root root=Measurement)"
                 " -> Remote::Shared< Remote::Value >\nvalue_at(Application self, Remote::ValueTree::root "
                 "root=Measurement) -> Remote::Shared< Remote::Value >\n"),
    ("create_measurement", "\ncreate_measurement(Application self) -> Remote::Shared< Remote::Measurement >\n"
                           "create_measurement(Application self, Remote::MeasurementFlags::flags arg2) -> "
                           "Remote::Shared< Remote::Measurement >\n"),
    ("open", "\nopen(Application self, std::string const & path) -> Remote::Shared< Remote::Measurement >\n"
             "open(Application self, std::string const & path, Remote::MeasurementFlags::flags flags) -> "
             "Remote::Shared< Remote::Measurement >\n"),
    ("set_observer", "set_observer(Application self, Remote::Application::Is_Running const * is_running)"),
    ("log", "log(Application self, int const level, std::string const & message)"),
    ("query", "query(Application self, Query that) -> std::string"),
    ("path_to", "path_to(Application self, Remote::Folder::id arg2) -> std::string"),
    ("acquire_measurement_gui_lock", "acquire_measurement_gui_lock(Application self, "
     "Remote::MeasurementGuiLockFlags::flags flags=Default) -> Remote::Shared< Remote::MeasurementGuiLock >"),
    ("hardware_status", "hardware_status(Application self) -> Remote::HardwareStatus::flags"),
    ("connect_measurement_cb", "\nconnect_measurement_cb(Application self, Remote::MeasurementCb cb, "
     "Remote::MeasurementSignal::signal to, int timout_ms) -> bool\nconnect_measurement_cb(Application self, "
     "Remote::MeasurementCb cb, Remote::MeasurementSignal::signal to) -> bool\n"),
    ("connect_error_notification_cb",
     "connect_error_notification_cb(Application self, Remote::ErrorNotificationCb cb) -> bool"),
    ("connect_hook_cb", "connect_hook_cb(Application self, std::string const & id, Remote::HookCb cb, "
     "Remote::HookRegistrationFlags::value actions=Run) -> bool"),
    ("call_hook", "call_hook(Application self, std::string const & id, Remote::HookAction action, "
     "JSON::Value const & params) -> Remote::Shared< Remote::Future >"),
    ("disconnect_trevix", "disconnect_trevix(Application self, Remote::Trevix::connection con, "
     "Velk::Shared_Slot< Remote::Trevix::JSON_Signature > _from) -> bool"),
    ("run", "run(Application self, Remote::Shared< Remote::Measurement > that) -> int"),
    ("start", "\nstart(Application self, Remote::MeasurementStartFlags::flags flags=Default) -> "
     "Remote::Shared< Remote::Future >\nstart(Application self, Remote::Shared< Remote::Measurement > that)\n"),
    ("pause", "\npause(Application self)\npause(Application self, Remote::Shared< Remote::Measurement > that)\n"),
    ("parameters_", "parameters_(Application self, std::string const & at) -> OProp"),
    ("set_state", "set_state(Application self, std::string const & at, JSON::Value const & _from)"),
    ("connect", "connect(Application self, Remote::MeasurementCb cb, Remote::MeasurementSignal::signal to, "
     "int timeout_ms=infinite) -> bool"),
    ("disconnect_end", "disconnect_end(Application self, Remote::MeasurementCb _from, int flag)"),
])
def test_docstrings_are_the_native_declarations(method, doc):
    assert getattr(m.Application, method).__doc__ == doc

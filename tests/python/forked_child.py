# Run by test_waits.py in a process of its own (a child made by fork of the test run itself
# would run on into the tests):
#     python forked_child.py PORT OPERATION running|idle MODULE
# Connects to the test host on PORT and, with "running", has one of its callbacks run on an
# I/O thread: it writes the line "fire" and waits until the test has made the host fire the
# callback, which then waits until this script lets it end. Forks, and the child does
# OPERATION with the connection it inherits (see `child` below) and ends normally. The
# parent waits for the child (killing one that has not ended within CHILD_BOUND_S), lets
# the callback end, calls over its own connection and writes one line of JSON:
#     {"child": exit code or "hung", "version": ..., "status": ..., "future": ...}
# The child writes its faults on standard error. MODULE is the name of the module under test.
import gc
import importlib
import json
import os
import select
import signal
import socket
import sys
import threading
import warnings

FORK_ERROR = "The connection is the parent process's: a child made by fork connects anew."
CHILD_BOUND_S = 120  # only ends a child that hangs

port, operation, running = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "running"
m = importlib.import_module(sys.argv[4])
OPERATIONS = ("call", "connection future", "letting go", "sys.exit", "end of the script")
assert operation in OPERATIONS, operation


def connection_to(port):
    """The descriptor of this process's connection to `port` on loopback."""
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            with socket.fromfd(fd, socket.AF_INET, socket.SOCK_STREAM) as copy:
                if copy.getpeername()[1] == port:
                    return fd
        except OSError:
            pass
    raise AssertionError(f"no connection to port {port}")


app = m.get_application("127.0.0.1", port)
cam = app.device("cam")
connection = connection_to(port)
entered, go = threading.Event(), threading.Event()


def on_measurement():
    entered.set()
    go.wait()


if running:
    assert app.connect_measurement_cb(on_measurement, m.MeasurementSignal.end_measurement)
    print("fire", flush=True)
    assert entered.wait(CHILD_BOUND_S), "the host did not fire the callback"

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
    child = os.fork()

if child == 0:
    faults = []

    def refused(what, call):
        try:
            call()
            faults.append(f"{what} went through")
        except RuntimeError as e:
            if str(e) != FORK_ERROR:
                faults.append(f"{what} failed with {e}")

    if operation == "call":
        refused("version()", app.version)
        refused("a proxy's call", cam.status)
        refused("a call with a callback", lambda: app.connect_measurement_cb(
            lambda: None, m.MeasurementSignal.end_measurement))
    elif operation == "connection future":
        for future in (app.connection_future(), cam.connection_future()):
            if future.wait_for(0) != m.Future.Status_Ready:
                faults.append("the connection future is not ready")
            else:
                refused("the connection future's get()", future.get)
    elif operation == "letting go":
        del app, cam
        gc.collect()
        # A callback that ran as the child was made holds the connection too, on a thread
        # that the child does not have, so the child never lets go of it altogether: letting
        # go of its objects lets go of the socket.
        try:
            os.fstat(connection)
            faults.append("the child still holds its copy of the socket")
        except OSError:
            pass
    if faults:
        sys.exit("child: " + "; ".join(faults))
    if operation == "sys.exit":
        sys.exit(0)
    # Otherwise the child ends at the end of the script.
else:
    pidfd = os.pidfd_open(child)
    ended = select.select([pidfd], [], [], CHILD_BOUND_S)[0]
    os.close(pidfd)
    if not ended:
        os.kill(child, signal.SIGKILL)
    code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    go.set()
    outcome = {"child": code if ended else "hung"}
    for what, call in (("version", app.version), ("status", cam.status),
                       ("future", lambda: app.connection_future().wait_for(0))):
        try:
            outcome[what] = call()
        except RuntimeError as e:
            outcome[what] = str(e)
    print(json.dumps(outcome), flush=True)

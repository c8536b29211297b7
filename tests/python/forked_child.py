# Run by test_waits.py in a process of its own (a child made by fork of the test run itself
# would run on into the tests):
#     python forked_child.py PORT OPERATION MODE MODULE
# Connects to the test host on PORT, forks, and the child does OPERATION with the
# connection it inherits (see `child_runs` below) and ends normally. MODE is what goes on as
# the child is made:
#     idle     nothing;
#     running  one of the connection's callbacks runs on an I/O thread: the script writes
#              the line "fire" and waits until the test has made the host fire the callback,
#              which then waits until this script lets it end;
#     inside   the child is made inside that callback, on the I/O thread (the script writes
#              "fire" too, past the line PARENTS_LINE that it printed before and that stays
#              in its buffer, standard output being a pipe): the child prints CHILDS_LINE,
#              does OPERATION there and returns from the callback (which ends it, status 0),
#              or exits there;
#     closed   nothing; the child first closes what it inherited, connects anew and gives
#              every other number that was open to a file of its own: whatever it does with
#              the inherited connection must leave both alone, and write nothing into them.
# The parent waits for the child (killing one that has not ended within CHILD_BOUND_S), lets
# the callback end, calls over its own connection and writes one line of JSON, the last of
# its output:
#     {"child": exit code or "hung", "version": ..., "status": ..., "future": ...}
# The child writes its faults on standard error. MODULE is the name of the module under test.
import fcntl
import gc
import importlib
import json
import os
import select
import signal
import socket
import stat
import sys
import threading
import warnings

FORK_ERROR = "The connection is the parent process's: a child made by fork connects anew."
CHILD_BOUND_S = 120  # only ends a child that hangs

port, operation, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
m = importlib.import_module(sys.argv[4])
OPERATIONS = ("call", "connection future", "letting go", "sys.exit", "end of the script",
              # the calls of "call", after the child set a wakeup descriptor of its own (in
              # mode closed at the number of the module's), or took a signal that Python
              # handles
              "its own wakeup descriptor", "a signal first",
              # how a child made inside a callback ends: the status it asks for
              "sys.exit(3)", "sys.exit with a text", "an exception")
PARENTS_LINE, CHILDS_LINE = "the parent's line", "the child's line"
assert operation in OPERATIONS, operation
assert mode in ("idle", "running", "inside", "closed"), mode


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


def identity(fd):
    """The device, inode and size of the file that `fd` names (a byte written into one of
    the child's own files shows), None when it names none."""
    try:
        seen = os.fstat(fd)
    except OSError:
        return None
    return seen.st_dev, seen.st_ino, seen.st_size


def open_numbers():
    """The numbers open beyond standard error."""
    return [fd for fd in map(int, os.listdir("/proc/self/fd")) if fd > 2 and identity(fd)]


def wakeup_number():
    """In the child: the number of the module's wakeup descriptor, the one pipe beyond
    standard error that is open for writing alone and does not block. Programs that the
    child runs do not inherit it."""
    found = [fd for fd in open_numbers() if stat.S_ISFIFO(os.fstat(fd).st_mode) and
             fcntl.fcntl(fd, fcntl.F_GETFL) & (os.O_ACCMODE | os.O_NONBLOCK)
             == os.O_WRONLY | os.O_NONBLOCK]
    assert len(found) == 1, f"the module's wakeup descriptor is not one of {open_numbers()}"
    assert not os.get_inheritable(found[0]), "the module's wakeup descriptor is inheritable"
    return found[0]


def take_numbers(at_wakeup=None):
    """In the child: closes what it inherited (but standard input, output and error), puts
    the descriptor that at_wakeup() opens at the number of the module's wakeup descriptor
    (else a file of its own, empty), connects anew, and gives every other number that was
    open to a file of its own, empty. The new connection, every number that names a file of
    the child's with what identity() says of it, and the number of the module's wakeup
    descriptor."""
    numbers = open_numbers()
    wakeup = wakeup_number()
    os.closerange(3, max(numbers) + 1)
    os.dup2(at_wakeup() if at_wakeup else os.memfd_create("own", os.MFD_CLOEXEC), wakeup)
    own_app = m.get_application("127.0.0.1", port)
    own = os.memfd_create("own", os.MFD_CLOEXEC)
    for fd in numbers:
        if identity(fd) is None:  # not taken by the new connection
            os.dup2(own, fd)
    mine = identity(own)
    return own_app, [(fd, identity(fd)) for fd in numbers + [own]
                     if fd == wakeup or identity(fd) == mine], wakeup


app = m.get_application("127.0.0.1", port)
cam = app.device("cam")
connection = connection_to(port)
inherited_socket = identity(connection)
entered, go = threading.Event(), threading.Event()
made = []  # inside: the child that the callback made


def child_runs():
    """The child's part: OPERATION with the inherited connection. Exits on faults."""
    global app, cam
    faults = []
    own = None
    # A wakeup descriptor of the child's own, as asyncio's loop sets one: a socket, where
    # the child closed what it inherited at the number of the module's.
    own_wakeup = operation == "its own wakeup descriptor"
    pair = []

    def a_socket():
        pair.extend(socket.socketpair())
        pair[0].setblocking(False)
        return pair[0].fileno()

    wakeup = a_socket() if own_wakeup and mode != "closed" else None
    if mode == "closed":
        own, numbers, module_wakeup = take_numbers(a_socket if own_wakeup else None)
        wakeup = module_wakeup if own_wakeup else None
    if wakeup is not None:
        signal.set_wakeup_fd(wakeup)
    if operation == "a signal first":
        # Before the child's first call: CPython's own handler writes a byte to the wakeup
        # descriptor set as the child was made, if one still is.
        handled = []
        signal.signal(signal.SIGUSR1, lambda *_: handled.append(True))
        signal.raise_signal(signal.SIGUSR1)
        if not handled:
            faults.append("the child's handler of SIGUSR1 did not run")

    def refused(what, call):
        try:
            call()
            faults.append(f"{what} went through")
        except RuntimeError as e:
            if str(e) != FORK_ERROR:
                faults.append(f"{what} failed with {e}")

    if operation in ("call", "its own wakeup descriptor", "a signal first"):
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
        if mode != "closed":
            # A callback that ran as the child was made holds the connection too, on a
            # thread that the child does not have, so the child never lets go of it
            # altogether: its copy of the socket goes all the same. (Its number may name
            # another file of the child's by now.)
            if identity(connection) == inherited_socket:
                faults.append("the child still holds its copy of the socket")
    if own is not None:
        lost = [fd for fd, mine in numbers if identity(fd) != mine]
        if lost:
            faults.append(f"the child's own numbers {lost} were closed, changed or written to")
        try:
            if own.version() != "16.3":
                faults.append("the child's own connection answered another version")
        except RuntimeError as e:
            faults.append(f"the child's own connection failed: {e}")
    if wakeup is not None:
        found = signal.set_wakeup_fd(-1)
        if found != wakeup:
            faults.append(f"the wakeup descriptor is {found} after the child's calls, not its "
                          f"own {wakeup}")
    if faults:
        sys.exit("child: " + "; ".join(faults))
    if operation == "sys.exit":
        sys.exit(0)
    if operation == "sys.exit(3)":
        sys.exit(3)
    if operation == "sys.exit with a text":
        sys.exit("the child's last word")
    if operation == "an exception":
        raise ValueError("the child's own error")
    # Otherwise the child ends at the end of the script, or inside a callback as it returns.


def on_measurement():
    if mode == "inside":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
            child = os.fork()
        if child == 0:
            print(CHILDS_LINE)
            child_runs()
            return
        made.append(child)
        entered.set()
        return
    entered.set()
    go.wait()


if mode in ("running", "inside"):
    assert app.connect_measurement_cb(on_measurement, m.MeasurementSignal.end_measurement)
    if mode == "inside":
        print(PARENTS_LINE)
    os.write(sys.stdout.fileno(), b"fire\n")  # past what print() keeps in its buffer
    assert entered.wait(CHILD_BOUND_S), "the host did not fire the callback"

if mode == "inside":
    child = made[0]
else:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
        child = os.fork()
    if child == 0:
        child_runs()

if child != 0:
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

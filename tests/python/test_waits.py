# Blocking waits against the test host in another process: a future waits as long as the
# host needs, beyond the server's call time limit, and Ctrl-C (SIGINT) ends every blocking
# wait with KeyboardInterrupt while the host still keeps its answer back, leaving the
# connection usable.
import ctypes
import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import warnings

import pytest

import _lythpy as m
from conftest import TestHost

LIMIT_MS = 300  # the call time limit of the server in `limited_host`

# SIGINT comes this long after a wait has begun; the host answers (and so ends a wait that
# Ctrl-C did not end) a generous bound later, which leaves room for sanitizer builds on a
# busy machine.
INTERRUPT_AFTER_S = 0.3
ANSWER_AFTER_S = INTERRUPT_AFTER_S + 30


@pytest.fixture
def limited_host():
    h = TestHost('Lyth.version="16.3"', "--timeout", str(LIMIT_MS))
    yield h
    h.stop()


@pytest.fixture
def sigint_interrupts():
    """Python's own handler of SIGINT, which raises KeyboardInterrupt, for the test's
    length: a process may start with SIGINT ignored (a background job of a shell without
    job control) or handled otherwise. The handler it found is put back."""
    found = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, found)


@pytest.fixture
def later():
    """later(seconds, action): runs the action on a timer thread; every timer ends with the
    test, before the host stops."""
    timers = []

    def start(seconds, action):
        timer = threading.Timer(seconds, action)
        timers.append(timer)
        timer.start()
        return timer

    yield start
    for timer in timers:
        timer.join()


def test_futures_wait_beyond_the_servers_call_time_limit(limited_host, later):
    host = limited_host
    app = m.get_application("127.0.0.1", host.port)
    three_limits = 3 * LIMIT_MS / 1000

    promise = app.create_promise()
    later(three_limits, lambda: promise.set_value(None))
    assert promise.get_future().get() is None

    host.script("Lyth.start", {"pending": "started"})
    future = app.start()
    later(three_limits, lambda: host.command("resolve started 7"))
    assert future.get() == 7

    host.script("Lyth.start", {"pending": "run"})
    later(three_limits, lambda: host.command("resolve run 8"))
    assert app.run(app.measurement("m")) == 8

    # wait_for(ms) waits the whole ms, not the server's limit, and still times out.
    host.script("Lyth.start", {"pending": "waited"})
    waited = app.start()
    host.script("Lyth.start", {"pending": "never"})
    later(three_limits, lambda: host.command("resolve waited 9"))
    assert waited.wait_for(60_000) == m.Future.Status_Ready and waited.get() == 9
    assert app.start().wait_for(2 * LIMIT_MS) == m.Future.Status_Timeout


class _Silent:
    """A loopback port that completes connections and never answers; closing it resets
    them."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


def _outcome_of(call):
    """How the call ended, as a text; an interrupt that comes only once the call is over is
    caught here too, rather than in the test runner."""
    try:
        try:
            call()
            return "returned"
        except Exception as e:
            return repr(e)
    except KeyboardInterrupt:
        return "KeyboardInterrupt"


@pytest.mark.parametrize("wait", ["get", "run", "wait_for", "connect"])
def test_ctrl_c_ends_a_blocking_wait_and_the_connection_stays_usable(host, app, later, wait,
                                                                      sigint_interrupts):
    host.script("Lyth.start", {"pending": "held"})
    silent = _Silent()
    measurement = app.measurement("m")
    future = app.start() if wait in ("get", "wait_for") else None
    calls = {
        "get": lambda: future.get(),
        "run": lambda: app.run(measurement),
        "wait_for": lambda: future.wait_for(60_000),
        "connect": lambda: m.get_application("127.0.0.1", silent.port),
    }
    answered = []

    def answer():
        answered.append(True)
        silent.close()
        host.command("resolve held 1")

    guard = later(ANSWER_AFTER_S, answer)
    later(INTERRUPT_AFTER_S, lambda: os.kill(os.getpid(), signal.SIGINT))
    assert _outcome_of(calls[wait]) == "KeyboardInterrupt"
    guard.cancel()
    assert not answered, "the wait ended only when the host answered"

    # The host goes on; the client merely stopped waiting.
    assert app.version() == "16.3"
    if future is not None:
        assert future.wait_for(0) == m.Future.Status_Timeout
        host.command("resolve held 1")
        assert future.get() == 1
    assert m.get_application("127.0.0.1", host.port).version() == "16.3"
    silent.close()


# ---- plain calls to a host that does not answer ------------------------------------------

def _wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "gave up waiting"
        time.sleep(0.01)


def _unread_by(host):
    """Bytes that have reached the host's connections and that it has not read: a stopped
    host's requests wait there."""
    port = f"{host.port:04X}"
    unread = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "01" and fields[1].rpartition(":")[2] == port:  # established
                    unread += int(fields[4].partition(":")[2], 16)
    return unread


def _interrupt_once_sent(later, host, unread_before, go_on):
    """Sends SIGINT to this process once a request beyond `unread_before` bytes has reached
    the stopped host (the call waits, or is about to), and only then starts the guard: the
    host goes on (`go_on`) ANSWER_AFTER_S later, which ends a call that Ctrl-C did not end.
    The guard's time starts at the interrupt, so however long a busy machine takes to get
    there, the call is not answered before it. Returns `settle`: waits for the interrupt to
    be sent and cancels the guard."""
    guard = []

    def interrupt():
        try:
            _wait_until(lambda: _unread_by(host) > unread_before)
            os.kill(os.getpid(), signal.SIGINT)
        finally:
            guard.append(later(ANSWER_AFTER_S, go_on))  # also when the request never came

    interrupter = later(0, interrupt)

    def settle():
        interrupter.join()
        for timer in guard:
            timer.cancel()

    return settle


def _exit_code_of(child):
    """The exit code of child process `child`, which must end in a bound (one that does not,
    deadlocked in a fork of a process with threads, say, is killed and fails the test)."""
    pidfd = os.pidfd_open(child)
    try:
        ended = select.select([pidfd], [], [], ANSWER_AFTER_S + 60)[0]
    finally:
        os.close(pidfd)
    if not ended:
        # Where it hangs: the fault handler that pytest enables prints the child's Python
        # threads on the run's standard error as SIGABRT ends it.
        os.kill(child, signal.SIGABRT)
        pidfd = os.pidfd_open(child)
        try:
            select.select([pidfd], [], [], 30)
        finally:
            os.close(pidfd)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the child did not end")
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])


def _stopped(pid):
    """Whether every thread of process `pid` has stopped."""
    tasks = pathlib.Path(f"/proc/{pid}/task")
    return all((task / "stat").read_text().rpartition(")")[2].split()[0] == "T"
               for task in tasks.iterdir())


@pytest.fixture
def another_descriptor():
    """A wakeup descriptor of another program part's (asyncio's loops set one): a socket
    that nobody reads."""
    mine, other = socket.socketpair()
    with mine, other:
        mine.setblocking(False)
        yield mine.fileno()


@pytest.mark.parametrize("result", ["value", "object"])
@pytest.mark.parametrize("before", ["", "another module's call", "another's descriptor is set",
                                    "another's descriptor came and went"])
def test_ctrl_c_ends_a_call_that_the_host_does_not_answer(host, app, later, sigint_interrupts,
                                                          another_descriptor, result, before):
    # A host whose main thread is held (a modal dialog) answers nothing; so does a stopped
    # one. Ctrl-C ends the call that waits for it on the main thread, while a call on another
    # thread goes on waiting; the host answers both once it goes on, and the connection stays
    # usable. The reply that comes for the abandoned call is dropped, and an object it names
    # is released as a dropped proxy's is. Another extension module built on the same
    # wrappers (the test double here) watches signals for its own calls only: one of its
    # calls on the main thread before leaves this module's calls interruptible. Another
    # program part's wakeup descriptor stays as it is, and the call still ends on Ctrl-C (the
    # watcher looks at it every tenth of a second); one that came and went (asyncio's loop
    # set one and took it away, the module's own with it) leaves it so too.
    if before == "another module's call":
        testing = pytest.importorskip("_lythpy_testing")  # test builds alone have it
        assert testing.echo_key((1, "a")) == [1, "a"]
    cam = app.device("cam")
    if before.startswith("another's descriptor"):
        found = signal.set_wakeup_fd(another_descriptor)
        if before.endswith("came and went"):
            assert signal.set_wakeup_fd(-1) == another_descriptor
    calls = {"value": lambda: cam.status(), "object": lambda: app.device("late")}
    pid = host.process.pid
    continued = []

    def go_on():
        continued.append(True)
        os.kill(pid, signal.SIGCONT)

    os.kill(pid, signal.SIGSTOP)
    try:
        os.waitpid(pid, os.WUNTRACED)  # every thread of it has stopped
        other = []
        elsewhere = threading.Thread(target=lambda: other.append(app.version()))
        elsewhere.start()
        _wait_until(lambda: _unread_by(host) > 0)
        settle = _interrupt_once_sent(later, host, _unread_by(host), go_on)
        assert _outcome_of(calls[result]) == "KeyboardInterrupt"
        settle()
        assert not continued, "the call ended only when the host went on"
        assert elsewhere.is_alive() and other == []
    finally:
        os.kill(pid, signal.SIGCONT)
        if before == "another's descriptor is set":
            assert signal.set_wakeup_fd(found) == another_descriptor
    elsewhere.join(30)
    assert other == ["16.3"]
    assert app.version() == "16.3" and cam.status() == 0
    if result == "object":
        _wait_until(lambda: host.command("alive Device:late"))
        host.command("release Device:late")
        _wait_until(lambda: host.command("alive Device:late") is False)


def test_ctrl_c_ends_a_call_in_a_child_made_by_fork(host, app, later, sigint_interrupts):
    # The parent's watch of signals (its thread) is not in a child made by fork: the child's
    # calls are interrupted by a watch of its own, and the parent's still by the parent's.
    assert app.version() == "16.3"  # the parent's watch is there
    pid = host.process.pid
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
        child = os.fork()
    if child == 0:
        status = 1
        try:
            child_app = m.get_application("127.0.0.1", host.port)
            os.kill(pid, signal.SIGSTOP)
            _wait_until(lambda: _stopped(pid))
            settle = _interrupt_once_sent(later, host, _unread_by(host),
                                          lambda: os.kill(pid, signal.SIGCONT))
            outcome = _outcome_of(child_app.version)
            settle()
            # Ended while the host is still stopped, not once it went on.
            status = 0 if outcome == "KeyboardInterrupt" and _stopped(pid) else 2
            if status != 0:
                os.write(2, f"child: the call ended with {outcome}\n".encode())
        except BaseException:
            os.write(2, ("child: " + traceback.format_exc()).encode())
        finally:
            os.kill(pid, signal.SIGCONT)
            os._exit(status)
    assert _exit_code_of(child) == 0
    os.kill(pid, signal.SIGCONT)
    assert app.version() == "16.3"


# Whether the interpreter exports PySignal_SetWakeupFd: the module then sets its descriptor
# for each call; otherwise (Debian 12's 3.11) it keeps it set from the first call on.
SETS_DESCRIPTOR_PER_CALL = hasattr(ctypes.pythonapi, "PySignal_SetWakeupFd")


def test_a_call_leaves_another_wakeup_descriptor_as_it_found_it(app, another_descriptor):
    # The module sets its own descriptor for signals only while none is set: another's
    # (asyncio's loops set one) stays. Where the interpreter exports its setter, the
    # module's is set only while a call of the main thread runs; elsewhere it stays set from
    # the first call on.
    assert app.version() == "16.3"
    found = signal.set_wakeup_fd(-1)
    if SETS_DESCRIPTOR_PER_CALL:
        assert found == -1
    else:
        assert found >= 0
    signal.set_wakeup_fd(another_descriptor)
    try:
        assert app.version() == "16.3"
    finally:
        assert signal.set_wakeup_fd(found) == another_descriptor
    assert app.version() == "16.3"
    assert signal.set_wakeup_fd(found) == found


def _file_of(fd):
    """The file that descriptor `fd` leads to (its device and inode), None when it is closed."""
    try:
        status = os.fstat(fd)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _wakeup_descriptor():
    """The wakeup descriptor set now (-1: none) and the file it leads to; it stays set."""
    fd = signal.set_wakeup_fd(-1)
    file = _file_of(fd) if fd >= 0 else None
    if file is not None:
        signal.set_wakeup_fd(fd)
    return fd, file


def _in_a_child(check):
    """Runs check() in a child made by fork, which ends once it has run: the faults that it
    returns (a list of texts) or the error it raises fail the test, as the child writes
    them on standard error."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
        child = os.fork()
    if child == 0:
        faults = []
        try:
            faults = check()
        except BaseException:
            faults = [traceback.format_exc()]
        finally:
            os.write(2, "".join(f"child: {fault}\n" for fault in faults).encode())
            os._exit(1 if faults else 0)
    assert _exit_code_of(child) == 0


def test_a_child_made_by_fork_has_a_wakeup_descriptor_of_its_own(host, app):
    # A signal's byte in a child made by fork goes to a descriptor of the child's: never to
    # the parent's (kept set where the module keeps its descriptor), which would wake the
    # parent's watcher, and the number the child finds set never leads to another file
    # later (a socket of the child's, say), where Python code that put it back would send
    # the signals' bytes.
    assert app.version() == "16.3"  # the parent's watch is there
    parent = _wakeup_descriptor()
    if SETS_DESCRIPTOR_PER_CALL:
        assert parent[0] == -1
    else:
        assert parent[1] is not None

    def check():
        faults = []
        found, file = _wakeup_descriptor()
        if found >= 0 and file == parent[1]:
            faults.append(f"the child's wakeup descriptor {found} is the parent's")
        # The child's first call starts its watch, which sets the child's descriptor.
        assert m.get_application("127.0.0.1", host.port).version() == "16.3"
        if found >= 0 and _file_of(found) != file:
            faults.append(f"the descriptor {found} that the child found set leads to "
                          f"{_file_of(found)} after its first call, not to {file}")
        return faults

    _in_a_child(check)


FORKED_CHILD = pathlib.Path(__file__).with_name("forked_child.py")


@pytest.mark.parametrize("mode", ["idle", "running", "inside", "closed"],
                         ids=["idle", "callback running", "inside a callback",
                              "after closing what it inherited"])
@pytest.mark.parametrize("operation", ["call", "connection future", "letting go", "sys.exit",
                                       "end of the script", "its own wakeup descriptor",
                                       "a signal first"])
def test_a_child_made_by_fork_leaves_the_parents_connection_alone(host, operation, mode):
    # A child made by fork inherits the parent's connections without the threads that serve
    # them, also while one of them runs a callback, or inside that callback (on the I/O
    # thread, which the child ends with as the callback returns or exits). A call on one
    # fails there at once, its connection future is ready with that failure, and what the
    # child lets go of sends nothing, shuts nothing down, closes no number that may be the
    # child's own file by then and waits for no thread, nor does the child's normal end: the
    # parent goes on with its connection. The script forks, not the test run itself (its
    # child would run on into the tests); it tells the outcome (forked_child.py).
    #
    # The module's wakeup descriptor as the child was made is not the child's: a signal that
    # the child takes before its first call writes into no file of the child's that has the
    # number now, and a wakeup descriptor that the child sets itself, at that number too,
    # stays set across its calls. What the parent printed before a callback that forks is
    # written once, and what the child prints there reaches the output.
    outcome, err, printed = _forked_child(host, operation, mode)
    assert outcome == {"child": 0, "version": "16.3", "status": 0, "future": 0}, err
    assert "Connection to" not in err  # the parent's connection reported no failure
    assert sorted(printed) == _PRINTED[mode]


# What forked_child.py prints before its outcome, sorted: the parent's line, which its
# sys.stdout buffers as the callback forks, is written by the parent, and the child's may
# come first.
_PRINTED = {"idle": [], "running": [], "closed": [],
            "inside": sorted(["the parent's line", "the child's line"])}


def _forked_child(host, operation, mode):
    """forked_child.py's outcome, what it wrote on standard error, and the lines it printed
    before its outcome."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("PYTHONUNBUFFERED", None)  # print() keeps what it writes to a pipe in its buffer
    script = subprocess.Popen(
        [sys.executable, str(FORKED_CHILD), str(host.port), operation, mode, m.__name__],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if mode in ("running", "inside"):
            assert script.stdout.readline() == "fire\n"
            host.command("spawn fire measurement_cb")
        out, err = script.communicate(timeout=300)
    finally:
        if script.poll() is None:
            script.kill()
            script.communicate()
    assert script.returncode == 0, err
    *printed, outcome = out.splitlines()
    return json.loads(outcome), err, printed


FORK_AT_CONSOLE = pathlib.Path(__file__).with_name("fork_at_console.py")


def test_a_fork_in_a_callback_waits_for_no_console(host):
    # The script's main thread waits at input() on a terminal, and the C library holds
    # standard input for as long as it waits for the line. A callback that forks meanwhile
    # goes on before the line comes: the fork waits for no other thread's stream. What the
    # parent printed before the fork is written once, and what the child printed before it
    # ended reaches the terminal (fork_at_console.py).
    master, slave = os.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = subprocess.Popen([sys.executable, str(FORK_AT_CONSOLE), str(host.port), m.__name__],
                              stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    said, printed = [], bytearray()

    def read_said():
        for line in script.stderr:
            said.append(line.decode())

    def read_printed():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side is closed
                return
            if not chunk:
                return
            printed.extend(chunk)

    readers = [threading.Thread(target=f, daemon=True) for f in (read_said, read_printed)]
    for reader in readers:
        reader.start()

    def said_within(seconds, count):
        end = time.monotonic() + seconds
        while len(said) < count and time.monotonic() < end and script.poll() is None:
            time.sleep(0.01)
        return said[count - 1] if len(said) >= count else None

    try:
        assert said_within(300, 1) == "fire\n", said
        host.command("spawn fire measurement_cb")
        forked = said_within(30, 2)
        os.write(master, b"line\n")
        assert forked == "forked\n", "the fork waited for the console"
        script.wait(timeout=300)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        readers[0].join()
        readers[1].join(timeout=30)  # the terminal's other side closes as the script ends
        os.close(master)
    assert script.returncode == 0, said
    assert json.loads(said[-1]) == {"child": 0, "line": "line"}
    text = printed.decode(errors="replace")
    assert text.count("the parent's line") == 1, text
    assert text.count("the child's line") == 1, text


FORK_BESIDE_WRITERS = pathlib.Path(__file__).with_name("fork_beside_writers.py")
FORKS_BESIDE_A_PRINTER = 24


def _fork_beside_writers(host, tmp_path, mode, argument=None, unbuffered=False):
    """Runs fork_beside_writers.py in `mode` (with `argument`) against `host`, firing the
    callback as the mode asks, with PYTHONUNBUFFERED=1 where `unbuffered` says so (else
    sys.stdout buffers what it writes to a file or pipe). Returns the script's outcome (its
    last report), and what it wrote to standard output and to standard error. Standard
    output is a pipe in mode held, a file otherwise; standard error is a file, in modes
    ends and tee the same one as standard output (so the order of their lines shows)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    told_r, told_w = os.pipe()
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        script = subprocess.Popen(
            [sys.executable, str(FORK_BESIDE_WRITERS), str(host.port), m.__name__, mode,
             str(told_w), *([argument] if argument else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE if mode == "held" else out,
            stderr=out if mode in ("ends", "tee") else err, pass_fds=(told_w,), env=env)
    os.close(told_w)
    pending = bytearray()
    held_out = bytearray()
    reader = threading.Thread(target=lambda: held_out.extend(script.stdout.read()),
                              daemon=True)

    def said(seconds):
        """The script's next line on REPORT; None when none came within `seconds`, or the
        script closed it."""
        end = time.monotonic() + seconds
        while b"\n" not in pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([told_r], [], [], left)[0]:
                return None
            chunk = os.read(told_r, 4096)
            if not chunk:
                return None
            pending.extend(chunk)
        line, _, rest = bytes(pending).partition(b"\n")
        pending[:] = rest
        return line.decode()

    try:
        assert said(300) == "fire"
        if mode in ("steady", "logging"):
            host.command(f"repeat {FORKS_BESIDE_A_PRINTER} fire measurement_cb")
            script.stdin.write(b"done\n")
            script.stdin.flush()
        else:
            host.command("spawn fire measurement_cb")
            forked = said(120)
            if mode == "held":
                reader.start()  # the writer's write goes on
            assert forked == "forked", "the fork waited for another thread's stream"
        outcome = None
        while (line := said(300)) is not None:
            if line.startswith("{"):
                outcome = json.loads(line)
        script.wait(timeout=300)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        if reader.ident is not None:
            reader.join(timeout=300)
        os.close(told_r)
        script.stdin.close()
    assert script.returncode == 0, err_path.read_text()[-2000:]
    out_text = held_out.decode() if mode == "held" else out_path.read_text()
    return outcome, out_text, err_path.read_text()


def _children_ended(outcome, forks):
    """Fails unless each of the `forks` children in the script's outcome ended with status 0."""
    ends = outcome["children"]
    assert ends == [0] * forks, f"{ends.count('hung')} of {forks} children hung: {ends}"


# Whether fork_beside_writers.py runs with PYTHONUNBUFFERED=1 (python -u, as containers and CI
# often run Python), where the interpreter's sys.stdout and sys.stderr write each text at
# once to their descriptors, without a buffer between.
_UNBUFFERED = [False, True]
_UNBUFFERED_IDS = ["buffered", "PYTHONUNBUFFERED=1"]


@pytest.mark.parametrize("unbuffered", _UNBUFFERED, ids=_UNBUFFERED_IDS)
@pytest.mark.parametrize("mode", ["steady", "held"],
                         ids=["a thread printing steadily", "a thread held up by a full pipe"])
def test_a_fork_in_a_callback_waits_for_no_writing_thread(host, tmp_path, mode, unbuffered):
    # Another thread of the script writes to sys.stdout and sys.stderr while callbacks fork
    # (fork_beside_writers.py): the fork waits for no stream of that thread's, even one
    # whose write a full pipe holds up, and each child ends by itself, with status 0, after
    # writing its line, however the thread held the streams as it was made. What the
    # parent's streams held is written once, by the parent, and each line whole: every
    # write of the script is a whole line, which keeps them whole unbuffered too.
    outcome, out, err = _fork_beside_writers(host, tmp_path, mode, unbuffered=unbuffered)
    forks = FORKS_BESIDE_A_PRINTER if mode == "steady" else 1
    _children_ended(outcome, forks)
    printed = outcome["printed"]
    if mode == "steady":
        expected = {f"p {n:08d}" for n in range(printed)} | {f"c {k:08d}" for k in range(forks)}
        for name, text in (("out", out), ("err", err)):
            assert _faults_of_lines(text.splitlines(), expected) == [], name
    else:
        childs = "c 00000000\n"
        assert out.count(childs) == 1, "the child's line is not there once"
        # The child's write is one that the pipe takes whole, wherever it came between the
        # parent's.
        assert out.replace(childs, "") == "".join(f"w {n:08d}\n" for n in range(printed))
        assert err == childs


# The standard stream that logging.basicConfig()'s handler writes to in fork_beside_writers.py,
# and which of the script's outputs that is.
_LOGGED_TO = {"stderr": "err", "stdout": "out", "__stdout__": "out"}
_LOGGED_TO_IDS = ["basicConfig()", "basicConfig(stream=sys.stdout)",
                  "basicConfig(stream=sys.__stdout__), sys.stdout redirected"]


@pytest.mark.parametrize("unbuffered", _UNBUFFERED, ids=_UNBUFFERED_IDS)
@pytest.mark.parametrize("stream", list(_LOGGED_TO), ids=_LOGGED_TO_IDS)
def test_a_child_made_in_a_callback_logs_through_streams_of_its_own(host, tmp_path, stream,
                                                                    unbuffered):
    # Another thread of the script logs steadily through the handler that
    # logging.basicConfig() made over a standard stream while callbacks fork, and each child
    # logs its own line through it (fork_beside_writers.py). The handler's stream is the
    # parent's object, which that thread may have held as the child was made: the child's
    # handler writes to the child's own stream instead. So each child ends by itself, with
    # status 0, its line reaches the file, and each of the parent's lines is written once,
    # by the parent, and whole (a handler writes each record in one write).
    outcome, out, err = _fork_beside_writers(host, tmp_path, "logging", stream, unbuffered)
    _children_ended(outcome, FORKS_BESIDE_A_PRINTER)
    expected = ({f"p {n:08d}" for n in range(outcome["printed"])} |
                {f"c {k:08d}" for k in range(FORKS_BESIDE_A_PRINTER)})
    logged, other = (err, out) if _LOGGED_TO[stream] == "err" else (out, err)
    assert _faults_of_lines(logged.splitlines(), expected) == []
    assert other == ""


@pytest.mark.parametrize("stream", list(_LOGGED_TO), ids=_LOGGED_TO_IDS)
def test_a_child_that_logs_leaves_the_parents_buffered_text_to_the_parent(host, tmp_path,
                                                                          stream):
    # No other thread: the parent has written a line without its end to the stream that
    # logging.basicConfig()'s handler writes to, which keeps it in its buffer (standard
    # output and standard error are files), and a callback forks. The child logs its line
    # through the handler: it reaches the file, and the parent's text is written once, by
    # the parent, as it ends its line after the fork.
    outcome, out, err = _fork_beside_writers(host, tmp_path, "once", stream)
    _children_ended(outcome, 1)
    logged, other = (err, out) if _LOGGED_TO[stream] == "err" else (out, err)
    assert sorted(logged.splitlines()) == ["the child's line", "the parent's line"], logged
    assert other == ""


# What fork_beside_writers.py prints in modes ends and tee: the parent's line, before the
# fork, and the child's three, the second to standard error.
_PARENTS_LINE = "the parent's line"
_CHILDS_LINES = ["the child's first line", "the child's line on standard error",
                 "the child's last line"]


@pytest.mark.parametrize("unbuffered", _UNBUFFERED, ids=_UNBUFFERED_IDS)
@pytest.mark.parametrize("ending", ["return", "os._exit", "exec"])
def test_a_child_made_in_a_callback_writes_as_the_parents_streams_write(host, tmp_path, ending,
                                                                        unbuffered):
    # A child made in a callback prints a line, writes one to sys.stderr and prints another,
    # and ends: it returns from the callback, or calls os._exit(0), or execs a program
    # (fork_beside_writers.py). Its streams write as the parent's do, as a child made by a
    # plain fork finds them: unbuffered, each line reaches the file as it is written, in
    # order, with nothing held back for the child's end (where os._exit or exec would lose
    # it); buffered, sys.stderr writes each line at once and sys.stdout what the child
    # flushes, or what it holds as the callback returns. Standard output and standard error
    # are one file. Each line comes out once: the parent's, which its sys.stdout buffers
    # unless unbuffered, is written by the parent alone.
    outcome, out, _ = _fork_beside_writers(host, tmp_path, "ends", ending, unbuffered)
    _children_ended(outcome, 1)
    if unbuffered:
        expected = [_PARENTS_LINE, *_CHILDS_LINES]
    else:
        expected = [_CHILDS_LINES[1], _CHILDS_LINES[0], _CHILDS_LINES[2], _PARENTS_LINE]
    assert out.splitlines() == expected


@pytest.mark.parametrize("unbuffered", _UNBUFFERED, ids=_UNBUFFERED_IDS)
def test_a_child_made_in_a_callback_keeps_the_programs_own_stdout(host, tmp_path, unbuffered):
    # sys.stdout is the program's own subclass of io.TextIOWrapper, a tee that writes each
    # text to standard output and to a file of its own, and logging.basicConfig()'s handler
    # writes to it (fork_beside_writers.py): a child made in a callback prints and logs
    # through it as the parent does, so its lines reach both, once. sys.stderr, the
    # interpreter's, is the child's own there.
    copy = tmp_path / "copy"
    outcome, out, _ = _fork_beside_writers(host, tmp_path, "tee", str(copy), unbuffered)
    _children_ended(outcome, 1)
    logged = "the child's logged line"
    assert out.splitlines() == [_PARENTS_LINE, *_CHILDS_LINES, logged]
    assert copy.read_text().splitlines() == [_PARENTS_LINE, _CHILDS_LINES[0], _CHILDS_LINES[2],
                                             logged]


def _faults_of_lines(lines, expected):
    """What is wrong with `lines` against the set `expected`: lines there more than once,
    lines that are not expected (broken ones), expected lines that are missing."""
    seen = {}
    for line in lines:
        seen[line] = seen.get(line, 0) + 1
    faults = []
    twice = [line for line, count in seen.items() if count > 1 and line in expected]
    if twice:
        faults.append(f"{len(twice)} lines written more than once, such as {twice[0]!r}")
    broken = [line for line in seen if line not in expected]
    if broken:
        faults.append(f"{len(broken)} broken lines, such as {broken[0]!r}")
    missing = expected.difference(seen)
    if missing:
        faults.append(f"{len(missing)} lines missing, such as {min(missing)!r}")
    return faults


@pytest.mark.parametrize("operation, status, told", [
    ("sys.exit(3)", 3, None),
    ("sys.exit with a text", 1, "the child's last word"),
    ("an exception", 1, "ValueError: the child's own error"),
])
def test_a_child_made_inside_a_callback_ends_with_the_status_it_asks_for(host, operation,
                                                                         status, told):
    # The child has only the I/O thread that ran the callback, whose loop is the parent's:
    # it ends as the callback ends, as a script's end would end it (forked_child.py).
    outcome, err, printed = _forked_child(host, operation, "inside")
    assert outcome == {"child": status, "version": "16.3", "status": 0, "future": 0}, err
    if told:
        assert told in err
    assert "Connection to" not in err
    assert sorted(printed) == _PRINTED["inside"]


@pytest.mark.parametrize("how", ["test_call_callable", "json_value"])
def test_a_wrapper_that_waits_for_no_host_sets_nothing_up(app, how):
    # Module functions, constructors, conversions and records cannot wait for the host: they
    # leave the main thread's wakeup descriptor alone, which the Python code that such a
    # call runs sees.
    kept = signal.set_wakeup_fd(-1)
    seen = []

    def look():
        seen.append(signal.set_wakeup_fd(-1))
        return 1

    class Looking:
        """A sequence of one item, which Python code gives."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i != 0:
                raise IndexError(i)
            return look()

    try:
        if how == "test_call_callable":
            assert m.test_call_callable(look) == 1
        else:
            assert m.json_value(Looking()) == [1]
    finally:
        signal.set_wakeup_fd(kept)
    assert seen == [-1]

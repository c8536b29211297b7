# The test host program as a user meets it: its usage, the answers of the unscripted host,
# how it ends, and the session that the README walks through against it; the Python
# demonstration that drives it; and the host example, a host program of the user's own.
import contextlib
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import lythpy
import room_limits
from conftest import HOST_PROGRAM, TestHost
from test_stacks import ASSIGNMENTS, case_name, rows_unlike_a_plain_arrays

COMMANDS = ["script", "fail", "unscript", "stack", "fire", "connected", "resolve", "reject",
            "journal", "clear", "record", "alive", "release", "reset", "status", "spawn",
            "repeat", "quit"]


def run(*args):
    return subprocess.run([str(HOST_PROGRAM), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def unscripted():
    h = TestHost()
    yield h
    h.stop()


def test_help_names_every_command_and_how_to_keep_the_host_running():
    done = run("--help")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith(
        "usage: lyth_test_host PORT [--threads N] [--timeout MS] [Wire.method=JSON ...]\n")
    described = [line.split()[0] for line in done.stdout.splitlines() if line.startswith("  ")
                 and not line.startswith("   ")]
    assert [c for c in COMMANDS if c not in described] == []
    assert "sleep infinity | lyth_test_host 12345 &" in done.stdout


@pytest.mark.parametrize("args,why", [
    ([], "no PORT"),
    (["abc"], 'the port is a number from 0 to 65535, not "abc"'),
    (["12a"], 'the port is a number from 0 to 65535, not "12a"'),
    (["-1"], 'the port is a number from 0 to 65535, not "-1"'),
    (["65536"], 'the port is a number from 0 to 65535, not "65536"'),
    (["0", "--threads"], "--threads takes a number from 1 to 256"),
    (["0", "--threads", "0"], "--threads takes a number from 1 to 256"),
    (["0", "--threads", "99999999999999999999"], "--threads takes a number from 1 to 256"),
    (["0", "--timeout", "-5"], "--timeout takes a number of milliseconds"),
    (["0", "--verbose"], 'neither an option nor Wire.method=JSON: "--verbose"'),
    (["0", "--threads=2"], 'neither an option nor Wire.method=JSON: "--threads=2"'),
    (["0", "Lyth.version"], 'neither an option nor Wire.method=JSON: "Lyth.version"'),
])
def test_bad_arguments_print_the_usage_and_fail(args, why):
    done = run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"lyth_test_host: {why}\nusage: lyth_test_host PORT ")


def test_a_script_that_is_no_json_prints_the_usage_and_fails():
    done = run("0", "Lyth.version=16.3.2")
    assert done.returncode == 2 and done.stdout == ""
    first, second = done.stderr.splitlines()[:2]
    assert first.startswith("lyth_test_host: Lyth.version=16.3.2: ") and second.startswith("usage:")


def test_a_script_of_a_method_the_host_lacks_names_the_methods_and_fails():
    done = run("0", "Lyth.nonsense=1")
    assert done.returncode == 2 and done.stdout == ""
    first, second = done.stderr.splitlines()[:2]
    assert first.startswith("lyth_test_host: Lyth.nonsense=1: Lyth has no method nonsense; its methods: ")
    assert "measurement_names" in first and second.startswith("usage:")


# An unknown command is refused with every command that the program takes, those it
# handles itself as well as those of the host it publishes.
def test_an_unknown_command_lists_the_commands(unscripted):
    with pytest.raises(RuntimeError) as caught:
        unscripted.command("help")
    text = str(caught.value)
    assert text.startswith("Unknown command: help; the commands: ") and text.endswith(".")
    assert sorted(text[len("Unknown command: help; the commands: "):-1].split(", ")) == sorted(COMMANDS)


HOST_COMMANDS = ("script, fail, unscript, journal, clear, connected, fire, resolve, reject, alive, "
                 "release, reset")
NO_COUNT = "is not a whole number from 1 to 1000000; usage: repeat N COMMAND"

# Lines as a user or a careless script may type them, and the answer each must get: the
# whole answer (a dict), or a text that its error contains. Bytes that are no UTF-8, and
# control bytes, are quoted as escapes (\xFF).
ANSWERS = [
    # a count that is no whole number from 1 to the bound, or no command to repeat
    (b"repeat -1 status", f"The count -1 {NO_COUNT}"),
    (b"repeat 99999999999999999999 status", f"The count 99999999999999999999 {NO_COUNT}"),
    (b"repeat abc status", f"The count abc {NO_COUNT}"),
    (b"repeat 0 journal", f"The count 0 {NO_COUNT}"),
    (b"repeat +2 journal", f"The count +2 {NO_COUNT}"),
    (b"repeat 1000001 clear", f"The count 1000001 {NO_COUNT}"),
    (b"repeat 3", {"error": "usage: repeat N COMMAND"}),
    (b"repeat 3   ", {"error": "usage: repeat N COMMAND"}),
    (b"repeat  2  journal ", {"result": []}),
    # repeat and spawn run the host's commands, which the refusal lists
    (b"repeat 2 status", {"error": f"repeat takes one of the host's commands ({HOST_COMMANDS}), "
                                   "not status; usage: repeat N COMMAND"}),
    (b"repeat 2 repeat 2 clear", "not repeat; usage: repeat N COMMAND"),
    (b"spawn quit", {"error": f"spawn takes one of the host's commands ({HOST_COMMANDS}), not quit; "
                              "usage: spawn COMMAND"}),
    (b"spawn wh\xffat", "not wh\\xFFat; usage: spawn COMMAND"),
    # a JSON argument that does not read, or text after it
    (b"script Lyth.version notjson",
     {"error": "JSON that does not read: notjson (Unexpected 'o' character in 'null' value.); "
               "usage: script KEY JSON"}),
    (b"fire measurement_cb notalist",
     {"error": "JSON-LIST that does not read: notalist (Unexpected 'o' character in 'null' "
               "value.); usage: fire SIGNAL [JSON-LIST]"}),
    (b'script Lyth.measurement_names ["a"] trailing words',
     {"error": 'Text after the JSON ["a"]: trailing words; usage: script KEY JSON'}),
    (b'fire measurement_cb [1]]', {"error": "Text after the JSON-LIST [1]: ]; "
                                            "usage: fire SIGNAL [JSON-LIST]"}),
    (b"resolve f 1x", {"error": "Text after the JSON 1: x; usage: resolve LABEL JSON"}),
    (b'fire measurement_cb {"a": 1}',
     {"error": 'JSON-LIST that is no list: {"a": 1}; usage: fire SIGNAL [JSON-LIST]'}),
    (b"script Lyth.version [1, 2",
     {"error": "JSON that does not read: [1, 2 (it ends before its value does); "
               "usage: script KEY JSON"}),
    (b"script Lyth.version \x1b[31m",
     "JSON that does not read: \\x1B[31m (Unexpected '\\x1B' character in value.)"),
    (b'script Lyth.measurement_names ["a"]  ', {"result": None}),
    (b"script Lyth.measurement_names []\r", {"result": None}),
    # bytes that are no UTF-8 in what a refusal quotes
    (b"wh\xffat", "Unknown command: wh\\xFFat; the commands: script, "),
    (b"script Lyth.\xfe 1", "Lyth has no method \\xFE; its methods: "),
    (b"fire \xc3_cb", "No signal \\xC3_cb; the signals: "),
    (b"resolve \xe2\x82 1", 'No future is scripted {"pending": "\\xE2\\x82"}; the pending labels: f.'),
    (b"stack s \xff 4", "No stack type \\xFF; the types: "),
    (b"stack s 4 3 \xff", "The size \\xFF is not a whole number from 1."),
    (b"stack s 4 2 99999999999999999999 \x07", "The sizes 2 99999999999999999999 \\x07 of uint16 "),
    (b"caf\xc3\xa9", "Unknown command: caf\u00e9; "),  # well-formed UTF-8 stays as it is
    # blanks around a command
    (b" status", {"result": {"running": True, "created": True, "connections": []}}),
    (b"\tstatus \r", {"result": {"running": True, "created": True, "connections": []}}),
    (b"  record off ", {"result": None}),
    (b" unscript Lyth.version\t", {"result": None}),
    (b" reset ", {"result": None}),
    (b"   ", {"result": None}),
    (b"\r", {"result": None}),
    (b"", {"result": None}),
]


# Each line gets its answer, one line of JSON in UTF-8, and the host still hears "quit"
# after the bad ones.
def test_every_line_gets_one_line_of_json():
    lines = [line for line, _ in ANSWERS]
    assert not any(b"\n" in line for line in lines)
    host = subprocess.Popen([str(HOST_PROGRAM), "0", 'Lyth.start={"pending": "f"}'],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        # Bounds only a host that never answers (a command that does not end).
        out, _ = host.communicate(b"\n".join(lines + [b"quit"]) + b"\n", timeout=120)
    except subprocess.TimeoutExpired:
        host.kill()
        out, _ = host.communicate()
        pytest.fail(f"the host has not ended; its answers until then: {out!r}")
    printed = out.split(b"\n")
    assert printed[-1] == b"" and json.loads(printed[0]).keys() == {"port"}
    answers = [json.loads(a.decode("utf-8")) for a in printed[1:-1]]
    wrong = []
    for (line, expected), answer in zip(ANSWERS, answers):
        if (answer != expected if isinstance(expected, dict)
                else expected not in answer.get("error", "")):
            wrong.append((line, answer))
    assert wrong == []
    assert answers[len(ANSWERS):] == [{"result": None}]  # quit
    assert host.wait() == 0


# Spawned commands run at once at most this many; spawn refuses one more.
MAX_SPAWNED = 256
SPAWN_REFUSED = (f"Spawned commands run at most {MAX_SPAWNED} at once; spawn again once one "
                 "has ended.")


def wait_until(condition, seconds=60):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "gave up waiting"
        time.sleep(0.01)


# However many spawn lines come, each is answered (the command spawned, or refused while
# the bound of them run), the host hears the next command after them, and it keeps none
# of the threads whose commands have ended: its threads and memory mappings stay few.
def test_many_spawned_commands_are_answered_and_leave_no_threads_behind():
    count = 40000
    host = subprocess.Popen([str(HOST_PROGRAM), "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        assert json.loads(host.stdout.readline()).keys() == {"port"}
        printed = []

        def read():
            while len(printed) < count + 1 and (line := host.stdout.readline()):
                printed.append(line)

        def write():
            try:
                host.stdin.write(b"spawn alive Device:cam\n" * count + b"alive Device:cam\n")
                host.stdin.flush()
            except BrokenPipeError:
                pass  # the host has ended: the answers tell

        reader = threading.Thread(target=read, daemon=True)
        writer = threading.Thread(target=write, daemon=True)
        reader.start()
        writer.start()
        # Bounds only a host that stops answering.
        reader.join(300)
        assert not reader.is_alive(), f"{len(printed)} of {count + 1} lines answered"
        writer.join(60)
        assert len(printed) == count + 1, f"{len(printed)} of {count + 1} lines answered"
        assert all(line.endswith(b"\n") for line in printed)
        answers = [json.loads(line) for line in printed]
        assert [a for a in answers[:count]
                if a not in ({"result": None}, {"error": SPAWN_REFUSED})] == []
        assert answers[count] == {"result": False}

        status = pathlib.Path(f"/proc/{host.pid}/status").read_text()
        threads = int(re.search(r"^Threads:\s+(\d+)$", status, re.M).group(1))
        assert threads < MAX_SPAWNED + 32
        # Each thread kept holds two mappings (its stack and guard page); the program has some
        # 200 besides, and had 60,000 at 30,000 spawned commands while it kept their threads.
        mappings = len(pathlib.Path(f"/proc/{host.pid}/maps").read_text().splitlines())
        assert mappings < 4000

        out, _ = host.communicate(b"quit\n", timeout=60)
        assert [json.loads(line) for line in out.splitlines()] == [{"result": None}]
        assert host.returncode == 0
    finally:
        if host.poll() is None:
            host.kill()
        host.communicate()


# The bound counts the spawned commands that run: callbacks that the client holds, which
# the host waits for without a time limit (--timeout 0), keep their commands running, and
# one more is refused. Once they end, spawn takes commands again; or quit ends the host
# while they still run, since its server stops first and fails the callbacks that wait.
@pytest.mark.parametrize("then", ["the callbacks return", "quit"])
def test_spawn_refuses_beyond_the_commands_that_run_at_once(then):
    host = TestHost("--timeout", "0")
    go = threading.Event()
    try:
        app = lythpy.get_application("127.0.0.1", host.port)

        def on_end():  # held here: the client drops a callback that nothing else holds
            go.wait(300)

        assert app.connect_measurement_cb(on_end, lythpy.MeasurementSignal.end_measurement)
        for _ in range(MAX_SPAWNED):
            assert host.command("spawn fire measurement_cb") is None
        for line in ("spawn fire measurement_cb", "spawn alive Device:cam"):
            with pytest.raises(RuntimeError) as caught:
                host.command(line)
            assert str(caught.value) == SPAWN_REFUSED
        assert host.command("alive Device:cam") is False  # an ordinary command runs

        if then == "quit":
            assert host.command("quit") is None
            assert host.process.wait(timeout=60) == 0
        else:
            go.set()

            def spawned():
                try:
                    return host.command("spawn alive Device:cam") is None
                except RuntimeError as e:
                    assert str(e) == SPAWN_REFUSED
                    return False

            wait_until(spawned)
    finally:
        go.set()
        host.stop()


def test_the_unscripted_host_has_a_version_that_reads_as_a_number(unscripted):
    app = lythpy.get_application("127.0.0.1", unscripted.port)  # reads the version as a number
    assert app.version() == "16.3"
    unscripted.command('script Lyth.version "2.4"')
    assert app.version() == "2.4"
    unscripted.command("reset")
    assert app.version() == "16.3"


def test_stacks_answer_after_a_reset(unscripted):
    before = unscripted.command("stack before 4 5 3")
    unscripted.command("reset")
    after = unscripted.command("stack after 1 2 2")
    app = lythpy.get_application("127.0.0.1", unscripted.port)
    for label, segment, dtype, shape in (("before", before, np.uint16, [5, 3]),
                                         ("after", after, np.uint8, [2, 2])):
        stack = app.stack(label)
        assert (stack.type(), stack.shape(), stack.share()) == (dtype, shape, segment)
        assert stack.data().shape == tuple(reversed(shape))


# A host whose /dev/shm has less room than a stack's samples (room_limits.py): the command
# that makes the stack, and each client's share() and data() of it, are answered with an
# error that gives the size and the system's reason, and the host goes on serving; a stack
# that fits shares as ever. (The client, outside the host's mount namespace, sees the
# segment's name, not the segment.)
def test_a_host_whose_shared_memory_has_no_room_for_a_stack():
    no_room = ("Cannot make a shared memory segment of 4000000 bytes in /dev/shm: "
               "No space left on device.")
    host = TestHost(wrapper=room_limits.prefix("1m"))
    try:
        with pytest.raises(RuntimeError) as made:
            host.command("stack big 1 4000000")
        assert str(made.value) == no_room
        app = lythpy.get_application("127.0.0.1", host.port)
        big = app.stack("big")
        assert (big.type(), big.shape()) == (np.uint8, [4000000])
        for ask in (big.share, big.data):
            with pytest.raises(RuntimeError) as asked:
                ask()
            assert str(asked.value) == "Internal error: " + no_room  # the server's words
        assert app.version() == "16.3"
        small = host.command("stack small 1 1000")
        assert app.stack("small").share() == small
    finally:
        host.stop()
    assert host.process.returncode == 0


# Clients ask a stack's type, shape, segment and samples without pause while the host's
# console gives its label new samples, again and again, beside a /dev/shm of the host's own
# that fills (another stack takes nearly all the room left) and frees again: each answer is
# the old stack's or the new one's, or an error that says why (no room for the samples, a
# segment gone before the client mapped it), and the host outlives it all and serves on.
REPLACEMENTS = 300
READERS = 8


def test_clients_read_a_stack_that_the_console_replaces_beside_a_shared_memory_that_fills():
    host = TestHost(wrapper=room_limits.prefix("8m"))
    rows = [16, 64, 256]  # of 2048 uint16 samples: 64 KiB to 1 MiB
    shapes = [[r, 2048] for r in rows]
    try:
        host.command(f"stack active 4 {rows[0]} 2048")
        started = threading.Semaphore(0)
        done = threading.Event()
        wrong = []

        def read():
            try:
                app = lythpy.get_application("127.0.0.1", host.port)
            except Exception as e:
                wrong.append(f"connecting: {e}")
                return
            finally:
                started.release()
            while not done.is_set():
                stack = app.stack("active")
                for ask, fits in ((stack.type, lambda t: t == np.uint16),
                                  (stack.shape, lambda s: s in shapes),
                                  (stack.share, lambda n: isinstance(n, str) and len(n) == 36),
                                  (stack.data, lambda a: list(reversed(a.shape)) in shapes)):
                    try:
                        answer = ask()
                    except RuntimeError as e:
                        text = str(e)
                        # The host's own reason, or a segment that this process cannot see
                        # (it lives in the host's /dev/shm) or that went meanwhile.
                        if "Cannot make a shared memory segment" in text or ask == stack.data:
                            continue
                        wrong.append(f"{ask.__name__}: {text}")
                        return
                    if not fits(answer):
                        wrong.append(f"{ask.__name__} answered {answer!r}")
                        return

        with readers_running(read, READERS, started, done) as readers:
            for i in range(REPLACEMENTS):
                try:
                    host.command(f"stack active 4 {rows[i % len(rows)]} 2048")
                except RuntimeError as e:
                    assert "Cannot make a shared memory segment" in str(e)
                if i % 10 == 3:  # fills: what room is left but about 1 MiB
                    try:
                        host.command("stack filler 1 6500000")
                    except RuntimeError as e:
                        assert "No space left on device" in str(e)
                elif i % 10 == 7:  # frees
                    host.command("stack filler 1 1")
        assert wrong == []
        assert not any(reader.is_alive() for reader in readers)
        assert host.command("status")["running"]
        assert lythpy.get_application("127.0.0.1", host.port).version() == "16.3"
    finally:
        host.stop()
    assert host.process.returncode == 0


# Views of a host's stack are one memory, as those of a local stack are (test_stacks.py):
# NumPy sees their overlap, and an assignment between them gives what it gives on a plain
# array.
@pytest.mark.parametrize("assign,shape", ASSIGNMENTS, ids=case_name)
def test_an_assignment_between_views_of_a_hosts_stack_gives_what_it_gives_on_a_plain_array(
        unscripted, assign, shape):
    unscripted.command(f"stack views 4 {shape[0]} {shape[1]}")
    stack = lythpy.get_application("127.0.0.1", unscripted.port).stack("views")
    assert rows_unlike_a_plain_arrays(stack, assign) == []
    assert np.shares_memory(stack.data(), stack.data())


def mapping_under(array):
    """(start, end) of the mapping of this process that holds the array's first byte, and
    the file mapped there."""
    address = array.ctypes.data
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                return start, end, fields[5].strip() if len(fields) > 5 else ""
    return None


# Clients ask for a stack's samples without pause while the host's console gives its label
# a stack of another size, again and again: each array is one stack's shape over that
# stack's samples, the whole of its segment (the host's segments hold their samples exactly,
# byte i holding i % 251), or data() raises an error that says why; never the old shape over
# the new stack's segment. Once the console is done, data() gives the last stack.
REPLACED_ROWS = [16, 256]  # of 2048 uint16 samples


def test_data_of_a_stack_that_the_console_replaces_is_one_stacks_shape_over_its_samples():
    host = TestHost()
    page = os.sysconf("SC_PAGE_SIZE")
    shapes = [[r, 2048] for r in REPLACED_ROWS]
    final = shapes[REPLACEMENTS % 2]  # the console's last stack
    try:
        host.command(f"stack active 4 {REPLACED_ROWS[0]} 2048")
        started = threading.Semaphore(0)
        done = threading.Event()
        wrong, answers = [], []
        asked = threading.Condition()  # counts the calls of data(), which the console paces
        calls = 0

        def wrong_in(array):
            if array.dtype != np.uint16 or list(reversed(array.shape)) not in shapes:
                return f"an array of {array.dtype}, shape {array.shape}"
            start, end, path = mapping_under(array) or (0, 0, "")
            whole = -(-array.nbytes // page) * page
            if (start, end - start) != (array.ctypes.data, whole) or not path.startswith("/dev/shm/"):
                return (f"an array of shape {array.shape} ({array.nbytes} bytes) over "
                        f"{end - start} bytes at +{array.ctypes.data - start} of {path!r}")
            tail = array.view(np.uint8).reshape(-1)[-502:]
            if (tail != np.arange(array.nbytes - 502, array.nbytes) % 251).any():
                return f"an array of shape {array.shape} whose samples are not the stack's"
            return None

        def read():
            try:
                stack = lythpy.get_application("127.0.0.1", host.port).stack("active")
            except Exception as e:
                wrong.append(f"connecting: {e}")
                return
            finally:
                started.release()
            nonlocal calls
            count = 0
            try:
                while not done.is_set():
                    try:
                        array = stack.data()
                    except RuntimeError as e:
                        array = None
                        if "stack changed while data() asked for it" not in str(e):
                            wrong.append(f"the error {e}")
                    with asked:
                        calls += 1
                        asked.notify_all()
                    if array is None:
                        continue
                    count += 1
                    if problem := wrong_in(array):
                        wrong.append(problem)
                    if wrong:
                        return
                try:
                    last = stack.data()
                except RuntimeError as e:
                    wrong.append(f"after the console: the error {e}")
                    return
                problem = wrong_in(last)
                if problem or list(reversed(last.shape)) != final:
                    wrong.append(f"after the console: {problem or last.shape}")
            finally:
                answers.append(count)

        with readers_running(read, READERS, started, done) as readers:
            for i in range(REPLACEMENTS):
                host.command(f"stack active 4 {REPLACED_ROWS[(i + 1) % 2]} 2048")
                # The readers call data() a few times before the next replacement (the
                # bound only ends a hang; the test holds however many calls came).
                with asked:
                    mark = calls
                    asked.wait_for(lambda: calls >= mark + READERS or wrong, timeout=60)
        assert not any(reader.is_alive() for reader in readers)
        assert wrong == [], f"{len(wrong)} wrong of {sum(answers)} answers: {wrong[:3]}"
    finally:
        host.stop()
    assert host.process.returncode == 0


@contextlib.contextmanager
def readers_running(read, count, started, done):
    """Runs `count` threads of `read`, each of which releases `started` as it begins, and
    waits (within a bound) until all have; as the block ends, sets `done` and joins them
    (within a bound: the caller asserts that none is alive)."""
    readers = [threading.Thread(target=read) for _ in range(count)]
    for reader in readers:
        reader.start()
    try:
        for _ in readers:
            started.acquire(timeout=300)
        yield readers
    finally:
        done.set()
        for reader in readers:
            reader.join(timeout=300)


# Tests drive the host from several threads at once (a timer thread resolves a wait while
# the main thread scripts the next answer): each command gets its own answer.
def test_commands_from_several_threads_each_get_their_own_answer(unscripted):
    wrong = []
    start = threading.Barrier(2)

    def ask(command, is_its_answer):
        start.wait()
        for _ in range(300):
            answer = unscripted.command(command)
            if not is_its_answer(answer):
                wrong.append((command, answer))

    other = threading.Thread(target=ask, args=("status", lambda a: isinstance(a, dict)))
    other.start()
    ask("journal", lambda a: isinstance(a, list))
    other.join()
    assert wrong == []


# The host ended by TERM (kill %1), INT (Ctrl-C) or HUP (its terminal closed) ends as at
# "quit", and then by that signal, as its parent expects of it: its server stops first,
# which fails the callback that a spawned command waits for (--timeout 0: the client holds
# it until the host has ended), and every shared-memory segment of its stacks goes. The
# signal comes as it waits in its console for the next line, or as it runs a repeat, which
# the signal cuts short once the callback of the current run returns. (env gives it the
# default actions: in a background job of a shell INT starts ignored, and would stay so.)
@pytest.mark.parametrize("where", ["console", "repeat"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["TERM", "INT", "HUP"])
def test_an_end_signal_stops_the_host_as_quit_does(number, where):
    host = TestHost("--timeout", "0", wrapper=["env", "--default-signal=TERM,INT,HUP"])
    first_call, go = threading.Event(), threading.Event()
    segments = []
    try:
        segments += [host.command("stack active_stack 4 64 64"), host.command("stack other 1 1000")]
        segments.append(host.command("stack other 2 500"))  # in place of the last
        app = lythpy.get_application("127.0.0.1", host.port)
        assert app.active_stack().data().shape == (64, 64)  # mapped here too

        def on_end():  # held until the signal has been sent
            first_call.set()
            go.wait(300)

        assert app.connect_measurement_cb(on_end, lythpy.MeasurementSignal.end_measurement)
        assert [shm(s).exists() for s in segments] == [True, False, True]
        if where == "console":
            assert host.command("spawn fire measurement_cb") is None
        else:
            host.process.stdin.write("repeat 1000000 fire measurement_cb\n")
            host.process.stdin.flush()
        assert first_call.wait(120)
        host.process.send_signal(number)
        if where == "repeat":
            go.set()  # the run of the command ends; the console's callback is failed instead
        assert host.process.wait(timeout=120) == -number
        assert [s for s in segments if shm(s).exists()] == []
    finally:
        go.set()
        if host.process.poll() is None:
            host.kill()
        host.stop()
        for s in segments:  # what a host that died of the signal left
            shm(s).unlink(missing_ok=True)


def shm(segment):
    return pathlib.Path("/dev/shm") / segment


def caught(pid, number):
    """Whether the process `pid` has a handler of its own for signal `number`."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return bool(int(re.search(r"^SigCgt:\s+([0-9a-f]+)$", status, re.M).group(1), 16)
                & (1 << (number - 1)))


# A second end signal ends the host at once, in whatever it waits for: here a callback of
# the console's own fire, which its client holds (--timeout 0). The first has been taken
# once its handler has put the default actions back (the signal is no longer caught); the
# second, any of the three, ends the host as it stands, its segments left behind.
def test_a_second_end_signal_ends_the_host_at_once():
    host = TestHost("--timeout", "0", wrapper=["env", "--default-signal=TERM,INT,HUP"])
    first_call, go = threading.Event(), threading.Event()
    segment = None
    try:
        segment = host.command("stack s 1 100")
        app = lythpy.get_application("127.0.0.1", host.port)

        def on_end():
            first_call.set()
            go.wait(300)

        assert app.connect_measurement_cb(on_end, lythpy.MeasurementSignal.end_measurement)
        assert all(caught(host.process.pid, n) for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
        host.process.stdin.write("fire measurement_cb\n")
        host.process.stdin.flush()
        assert first_call.wait(120)
        host.process.send_signal(signal.SIGTERM)
        wait_until(lambda: not caught(host.process.pid, signal.SIGINT), 120)
        host.process.send_signal(signal.SIGINT)
        assert host.process.wait(timeout=120) == -signal.SIGINT
        assert shm(segment).exists()
    finally:
        go.set()
        if host.process.poll() is None:
            host.kill()
        host.stop()
        if segment:
            shm(segment).unlink(missing_ok=True)


# A signal that the host started with ignored stays ignored, as nohup's HUP: the host
# serves on, and ends at quit.
def test_an_end_signal_ignored_at_the_start_stays_ignored():
    host = TestHost(wrapper=["env", "--default-signal=TERM,INT", "--ignore-signal=HUP"])
    try:
        assert not caught(host.process.pid, signal.SIGHUP)
        assert caught(host.process.pid, signal.SIGTERM)
        host.process.send_signal(signal.SIGHUP)
        assert host.command("status")["running"]
        assert host.command("quit") is None
        assert host.process.wait(timeout=120) == 0
    finally:
        host.stop()


# Clients come and go while the host fires their callbacks, from spawned commands too: a
# callback found expired (its client gone) is dropped by the fire that found it so, and the
# list of callbacks keeps only those that did not expire, however many clients came before.
# (A connection that its client has closed answers "Connection closed." until the server
# has let it go, which a busy machine may delay; then its callback expires.) One client
# stays connected throughout, and its callback is called by every fire.
CHURN_ROUNDS = 60


def test_fire_drops_the_callbacks_that_expired_as_clients_come_and_go(unscripted):
    end = lythpy.MeasurementSignal.end_measurement
    calls = []

    def on_end():
        calls.append(None)

    stays = lythpy.get_application("127.0.0.1", unscripted.port)
    assert stays.connect_measurement_cb(on_end, end)
    fired = 0
    for _ in range(CHURN_ROUNDS):
        goes = lythpy.get_application("127.0.0.1", unscripted.port)
        assert goes.connect_measurement_cb(on_end, end)
        for _ in range(2):
            assert unscripted.command("spawn fire measurement_cb") is None
        del goes  # its client closes the connection
        outcomes = unscripted.command("fire measurement_cb")
        fired += 1
        assert [o for o in outcomes if o not in ({"result": None}, {"expired": True},
                                                 {"error": "Connection closed."})] == []
        left = unscripted.command("connected measurement_cb")
        assert len(left) <= len(outcomes) - outcomes.count({"expired": True}), outcomes
    assert len(calls) >= fired

    def only_the_one_that_stays():
        return unscripted.command("fire measurement_cb") == [{"result": None}]

    wait_until(only_the_one_that_stays, 120)
    assert len(unscripted.command("connected measurement_cb")) == 1


# The README's session ("Trying it against the test host"), in its order: the host started
# without scripts and told what to answer through its input, the port found as
# get_application() finds it.
def test_the_readme_session(unscripted, monkeypatch):
    monkeypatch.setenv("LYTH_SERVER_PORT", str(unscripted.port))
    app = lythpy.get_application()
    assert app.version() == "16.3"
    assert app.measurement_names() == []

    unscripted.command('script Lyth.measurement_names ["overview", "z-stack"]')
    unscripted.command("stack active_stack 4 640 480")
    unscripted.command('script Lyth.start {"value": 0}')

    assert app.measurement_names() == ["overview", "z-stack"]
    data = app.active_stack().data()
    assert data.dtype == np.uint16 and data.shape == (480, 640)
    ended = threading.Event()

    def on_end():
        ended.set()

    assert app.connect_measurement_cb(on_end, lythpy.MeasurementSignal.end_measurement)
    assert app.run(app.measurement("overview")) == 0

    assert unscripted.command("fire measurement_cb") == [{"result": None}]
    assert ended.wait(10)


def readme_block(first_line):
    """The README's Python block that begins with `first_line`, as it stands."""
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    for block in re.findall(r"^```python\n(.*?)^```$", readme, re.S | re.M):
        if block.startswith(first_line):
            return block
    raise AssertionError(f"no Python block of the README begins with {first_line!r}")


# The README's way to wait for the printed failure of a connection, which comes after its
# future is ready: once the block is through, the line is out.
def test_the_readme_wait_for_the_printed_failure(capfd, monkeypatch):
    host = TestHost()
    app = lythpy.get_application("127.0.0.1", host.port)
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)  # put back after the test

    class Ending:
        """The application, whose host ends as the block asks for the future (its hook is
        set by then)."""

        def connection_future(self):
            host.kill()
            return app.connection_future()

    exec(readme_block("told = threading.Event()"), {"app": Ending(), "sys": sys,
                                                    "threading": threading})
    assert re.search(r"RuntimeWarning: Connection to 127\.0\.0\.1:\d+ closed: ",
                     capfd.readouterr().err)
    host.stop()


# The README's examples of device keys, stacks and their files, and numbers on the wire,
# run as they stand against the unscripted host; what their comments say is checked here.
def test_the_readme_examples_of_keys_stacks_and_numbers(unscripted, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)                       # where the example writes its file
    app = lythpy.get_application("127.0.0.1", unscripted.port)
    names = {"app": app, "lythpy": lythpy}
    exec(readme_block("import numpy\ncam = app.device("), names)

    # A key is a pair; a name or a number alone is refused before anything is sent.
    cam = names["cam"]
    assert unscripted.sent("Device:cam") == [("set", [[0, "exposure_ms"], 12.5]),
                                             ("get", [[0, "exposure_ms"]])]
    for key in ("exposure_ms", 0, ("exposure_ms", 0)):
        with pytest.raises(RuntimeError, match="^bad variant access$"):
            cam.set(key, 12.5)
    assert len(unscripted.sent("Device:cam")) == 2

    # A NumPy dtype makes a stack; the module's type constants are codes, and make none.
    stack = names["stack"]
    assert stack.type() is np.uint16 and stack.data().shape == (2, 3, 4)
    with pytest.raises(RuntimeError, match=r"^Unsupported stack type\.$"):
        lythpy.Stack(lythpy.UInt16, [4, 3, 2])

    # The lengths are metres in the file's OME metadata: the voxel size is length / samples.
    pixels = names["pixels"]
    assert names["size"] == (5e-07, "m")
    assert [(pixels[f"PhysicalSize{a}"], pixels[f"PhysicalSize{a}Unit"]) for a in "YZ"] == [
        (5e-07, "m"), (5e-07, "m")]
    back = names["back"]
    assert names["count"] == 1
    assert back.read(0).lengths() == [2e-6, 1.5e-6, 1e-6]
    assert (back.read(0).data() == np.arange(24).reshape(2, 3, 4)).all()

    # A whole-number double is written as an integer; a reader that expects a double takes it
    # as one again, a JSON value keeps the integer.
    assert names["text"] == "[20,12.5]"
    unscripted.command("stack active_stack 4 4 3")
    unscripted.command("script Stack.lengths [20, 1.5]")
    lengths = app.active_stack().lengths()
    assert lengths == [20.0, 1.5] and all(type(x) is float for x in lengths)
    unscripted.command("script Device.get 20.0")
    got = cam.get((0, "exposure_ms"))
    assert got == 20 and type(got) is int


DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "lyth_python_demo.py"


# The demonstration needs the test host program: without it, or asked for help, it says
# so as the client example does, on standard error with status 2.
@pytest.mark.parametrize("args", [[], ["--help"], ["lyth_test_host", "more"]])
def test_the_demo_without_its_one_argument_prints_its_usage(args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(DEMO), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("usage: lyth_python_demo.py LYTH_TEST_HOST\n")


HOST_DEMO = HOST_PROGRAM.parent / "lyth_host_demo"


# The host example (examples/lyth_host_demo.cpp) as a client meets it: what it serves
# answers, every other method fails with a text that names it, and SIGTERM ends it with
# status 0, its stack's segment removed.
def test_the_host_example_serves_its_methods_and_names_those_it_does_not():
    host = subprocess.Popen([str(HOST_DEMO), "0"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True)
    try:
        assert select.select([host.stdout], [], [], 120)[0], "the host example did not start"
        app = lythpy.get_application("127.0.0.1", json.loads(host.stdout.readline())["port"])
        assert app.version() == "1.0"
        stack = app.active_stack()
        data = stack.data()
        assert data.dtype == np.uint16 and data.shape == (480, 640)
        assert (data.ravel() == np.arange(640 * 480) % 4096).all()
        segment = stack.share()
        assert shm(segment).exists()

        hardware = lythpy.ValueTree.Hardware
        x = app.value_at("stage/x_um", hardware)
        assert (x.path(), x.get()) == ("stage/x_um", 12.5)
        x.set(20.25)
        assert app.value_at("stage", hardware).get_() == {"x_um": 20.25, "y_um": -3.5}
        assert app.value_at("", hardware).value_at("laser/on").get() is False

        for call, text in [(app.power_up, "This host does not serve Lyth.power_up."),
                           (app.measurement_names, "This host does not serve Lyth.measurement_names."),
                           (stack.description, "This host does not serve Stack.description."),
                           (x.caption, "This host does not serve Value.caption."),
                           (lambda: app.value_at("stage/x_um"), "This host serves the hardware tree alone."),
                           (lambda: app.value_at("stage/z_um", hardware).get(), "No property 'stage/z_um'")]:
            with pytest.raises(RuntimeError) as caught:
                call()
            assert str(caught.value) == "Internal error: " + text
        assert app.version() == "1.0"

        host.send_signal(signal.SIGTERM)
        assert host.wait(timeout=120) == 0
        assert not shm(segment).exists()
    finally:
        if host.poll() is None:
            host.kill()
        host.wait()
        host.stdout.close()

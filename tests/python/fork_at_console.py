# Run by test_waits.py with its standard input and output a terminal:
#     python fork_at_console.py PORT MODULE
# The main thread waits at input() for a line of the terminal, and the C library holds
# standard input's stream for as long as it waits (input() reads a terminal through it).
# Meanwhile a callback forks on an I/O thread of the connection to the test host on PORT:
# the parent prints PARENTS_LINE before the fork (it stays in the buffer of sys.stdout,
# which buffers whole blocks here) and writes "forked" on standard error once the fork has
# returned; the child prints CHILDS_LINE and returns from the callback, which ends it.
# The script writes, on standard error:
#     fire       once the main thread holds standard input: the test makes the host fire
#                the callback, then types a line once it has read "forked" (or given up);
#     forked     once the callback's fork has returned in the parent;
#     {"child": exit code or "hung", "line": what input() read}, the last line.
# MODULE is the name of the module under test.
import ctypes
import importlib
import json
import os
import select
import signal
import sys
import threading
import time
import warnings

BOUND_S = 120  # only ends a wait for something that does not come
PARENTS_LINE, CHILDS_LINE = "the parent's line", "the child's line"

port = int(sys.argv[1])
m = importlib.import_module(sys.argv[2])
libc = ctypes.CDLL(None)
c_stdin = ctypes.c_void_p.in_dll(libc, "stdin")
# The terminal, buffered by the block: what is printed stays in the buffer until a flush.
sys.stdout = open(sys.stdout.fileno(), "w", buffering=65536, closefd=False)


def tell(text):
    os.write(sys.stderr.fileno(), (text + "\n").encode())


def stdin_held():
    """Whether another thread holds the C library's standard input (the main thread in
    input(), reading the terminal)."""
    if libc.ftrylockfile(c_stdin) != 0:
        return True
    libc.funlockfile(c_stdin)
    return False


made = []


def on_measurement():
    print(PARENTS_LINE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
        child = os.fork()
    if child == 0:
        print(CHILDS_LINE)
        return
    made.append(child)
    tell("forked")


app = m.get_application("127.0.0.1", port)
assert app.connect_measurement_cb(on_measurement, m.MeasurementSignal.end_measurement)


def fire_once_input_waits():
    end = time.monotonic() + BOUND_S
    while not stdin_held() and time.monotonic() < end:
        time.sleep(0.001)
    tell("fire")


threading.Thread(target=fire_once_input_waits, daemon=True).start()
line = input()
code = "hung"
if made:
    pidfd = os.pidfd_open(made[0])
    ended = select.select([pidfd], [], [], BOUND_S)[0]
    os.close(pidfd)
    if not ended:
        os.kill(made[0], signal.SIGKILL)
    status = os.waitstatus_to_exitcode(os.waitpid(made[0], 0)[1])
    code = status if ended else "hung"
tell(json.dumps({"child": code, "line": line}))

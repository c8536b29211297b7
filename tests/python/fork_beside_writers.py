# Run by test_waits.py:
#     python fork_beside_writers.py PORT MODULE MODE REPORT [ARGUMENT]
# A callback of the connection to the test host on PORT forks on an I/O thread each time
# the host fires it, while another thread of the script writes to sys.stdout and
# sys.stderr, or logs; the child writes or logs its own line and returns from the callback,
# which ends it. MODE is what that thread does:
#     steady  it prints "p N" (N counting from 0) to sys.stdout and to sys.stderr, line by
#             line, without pause (both are files, which buffer whole blocks or lines), until
#             the test writes a line to the script's standard input; each child writes
#             "c K" to both (K counting the forks from 0);
#     held    it writes a text of many lines, "w N", to sys.stdout at once and flushes it,
#             and standard output is a pipe that the test does not read until the fork has
#             returned: the write is held up with the stream's lock; the child writes
#             "c 00000000" to sys.stdout and to sys.stderr;
#     logging it logs "p N" through the handler that logging.basicConfig() made over STREAM,
#             without pause, until the test writes a line to the script's standard input;
#             each child logs "c K" through it;
#     once    there is no such thread: the script writes PARENTS_TEXT, a line without its
#             end, to STREAM, which keeps it in its buffer, before the test fires the
#             callback, and ends the line once the fork has returned; the child logs
#             CHILDS_LINE through logging.basicConfig()'s handler over STREAM;
#     ends    there is no such thread: the script prints PARENTS_TEXT before the test fires
#             the callback (sys.stdout keeps it in its buffer unless the script runs with
#             PYTHONUNBUFFERED=1); the child prints CHILDS_LINES[0], writes CHILDS_LINES[1]
#             to sys.stderr, prints CHILDS_LINES[2] and ends by ENDING: "return" (it
#             returns from the callback), "os._exit" (os._exit(0)) or "exec" (os.execv() of
#             /bin/true), having flushed sys.stdout and sys.stderr before os._exit or exec
#             where they buffer (without PYTHONUNBUFFERED), as a program must;
#     tee     as ends with ENDING "return", sys.stdout being the program's own subclass of
#             io.TextIOWrapper, which writes each text to standard output and to the file
#             COPY too (line-buffered both), and logging.basicConfig()'s handler writing to
#             it: the child logs CHILDS_LOGGED_LINE through that handler before it returns.
# ARGUMENT is STREAM (logging and once), ENDING (ends) or COPY (tee). STREAM is the standard
# stream that the handler writes to: stderr (basicConfig()), stdout
# (basicConfig(stream=sys.stdout)), or __stdout__ (basicConfig(stream=sys.__stdout__), with
# sys.stdout replaced by the program's own io.StringIO: a handler made before a program
# redirected sys.stdout).
# The script tells the test what happens on the descriptor REPORT, one line each:
#     fire       the writing thread writes (held: it is held up; once and ends: the text is
#                in the stream's buffer, where it buffers): the test fires the callback
#                (steady and logging: as often as it likes);
#     forked     a fork of the callback has returned in the parent;
#     {"children": [exit code or "hung" of each child], "printed": lines of the writer},
#                the last line, once the writer has ended.
# MODULE is the name of the module under test.
import fcntl
import importlib
import io
import json
import logging
import os
import select
import signal
import sys
import termios
import threading
import time
import warnings

BOUND_S = 120  # only ends a wait for something that does not come

port, mode, report = int(sys.argv[1]), sys.argv[3], int(sys.argv[4])
m = importlib.import_module(sys.argv[2])
assert mode in ("steady", "held", "logging", "once", "ends", "tee"), mode
PARENTS_TEXT, CHILDS_LINE = "the parent's line", "the child's line"
CHILDS_LINES = ("the child's first line", "the child's line on standard error",
                "the child's last line")
CHILDS_LOGGED_LINE = "the child's logged line"
if mode in ("logging", "once"):
    stream = sys.argv[5]
    assert stream in ("stderr", "stdout", "__stdout__"), stream
    if stream == "stderr":
        logging.basicConfig(format="%(message)s", level=logging.INFO)
    else:
        logging.basicConfig(format="%(message)s", level=logging.INFO,
                            stream=getattr(sys, stream))
    if stream == "__stdout__":
        sys.stdout = io.StringIO()
    logged_to = logging.getLogger().handlers[0].stream
ending = sys.argv[5] if mode == "ends" else "return"
assert ending in ("return", "os._exit", "exec"), ending
if mode == "tee":

    class Tee(io.TextIOWrapper):
        """The program's own sys.stdout: writes each text to standard output and to the
        file `copy`."""

        def __init__(self, copy):
            super().__init__(open(sys.stdout.fileno(), "wb", closefd=False),
                             encoding="utf-8", line_buffering=True)
            self.copy = open(copy, "w", encoding="utf-8", buffering=1)

        def write(self, text):
            self.copy.write(text)
            return super().write(text)

    sys.stdout = Tee(sys.argv[5])
    logging.basicConfig(format="%(message)s", level=logging.INFO, stream=sys.stdout)


def tell(text):
    os.write(report, (text + "\n").encode())


def label(who, n):
    return f"{who} {n:08d}"


def line(who, n):
    return label(who, n) + "\n"


made = []


def on_measurement():
    k = len(made)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
        child = os.fork()
    if child == 0:
        if mode == "once":
            logging.info(CHILDS_LINE)
        elif mode == "logging":
            logging.info(label("c", k))
        elif mode in ("ends", "tee"):
            print(CHILDS_LINES[0])
            sys.stderr.write(CHILDS_LINES[1] + "\n")
            print(CHILDS_LINES[2])
            if ending != "return" and not os.environ.get("PYTHONUNBUFFERED"):
                sys.stdout.flush()
                sys.stderr.flush()
            if ending == "os._exit":
                os._exit(0)
            elif ending == "exec":
                os.execv("/bin/true", ["true"])
            if mode == "tee":
                logging.info(CHILDS_LOGGED_LINE)
        else:
            sys.stdout.write(line("c", k))
            sys.stderr.write(line("c", k))
        return
    made.append(child)
    tell("forked")
    forked.set()


app = m.get_application("127.0.0.1", port)
assert app.connect_measurement_cb(on_measurement, m.MeasurementSignal.end_measurement)

printed = 0
writing = threading.Event()
stop = threading.Event()
forked = threading.Event()


def steady():
    global printed
    while not stop.is_set():
        # One write a line: every write of the streams is whole lines.
        sys.stdout.write(line("p", printed))
        sys.stderr.write(line("p", printed))
        printed += 1
        writing.set()


def logs():
    global printed
    while not stop.is_set():
        logging.info(label("p", printed))
        printed += 1
        writing.set()


def held():
    global printed
    lines = 4 * fcntl.fcntl(1, fcntl.F_GETPIPE_SZ) // len(line("w", 0))  # 4 pipes full
    sys.stdout.write("".join(line("w", n) for n in range(lines)))
    sys.stdout.flush()
    printed = lines


def pipe_full():
    """Whether standard output, a pipe, holds all it can: the writer waits in its write."""
    waiting = bytearray(4)
    fcntl.ioctl(1, termios.FIONREAD, waiting)
    return int.from_bytes(waiting, sys.byteorder) >= fcntl.fcntl(1, fcntl.F_GETPIPE_SZ)


if mode == "once":
    logged_to.write(PARENTS_TEXT)
    tell("fire")
    forked.wait(BOUND_S)
    logged_to.write("\n")
elif mode in ("ends", "tee"):
    print(PARENTS_TEXT)
    tell("fire")
    forked.wait(BOUND_S)
else:
    writer = threading.Thread(target={"steady": steady, "held": held, "logging": logs}[mode])
    writer.start()
    end = time.monotonic() + BOUND_S
    if mode == "held":
        while not pipe_full() and time.monotonic() < end:
            time.sleep(0.001)
    else:
        writing.wait(BOUND_S)
    tell("fire")
    if mode != "held":
        sys.stdin.readline()
        stop.set()
    writer.join()

# Every child, with one bound for all of them.
end = time.monotonic() + BOUND_S
children = []
for child in made:
    pidfd = os.pidfd_open(child)
    ended = select.select([pidfd], [], [], max(0, end - time.monotonic()))[0]
    os.close(pidfd)
    if not ended:
        os.kill(child, signal.SIGKILL)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    children.append(status if ended else "hung")
tell(json.dumps({"children": children, "printed": printed}))

# What the module does where a resource runs out: the Python rows of the table whose C++
# rows are tests/remote_objects/limits. Each cell runs in a child made by fork (by a cell
# server of one thread, see _SERVER), which sets the limit up (a mount namespace of its own
# for a small file system, a resource limit), runs the row, lifts the limit and runs the
# row once more, and reports both outcomes through a pipe; no limit or mount reaches the
# test run's own process. A cell passes when the child ended by exit (no signal), the run
# under the limit raised with the system's reason in its text, nothing passed for written
# that does not read back whole, and the run with the limit lifted succeeded.
import gc
import json
import os
import pathlib
import resource
import select
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest

import _lythpy as m
import room_limits

# A bound that only ends a hang, under the sanitizers on a busy machine too.
CHILD_LIMIT_S = 120

SMALL_DISK = 64 << 10       # a small tmpfs
FILE_SIZE = 32 << 10        # RLIMIT_FSIZE
FILE_BYTES = 256 << 10      # what a row writes where any write fails

REASONS = {
    "full_device": "No space left on device",
    "small_disk": "No space left on device",
    "small_shm": "No space left on device",
    "file_size": "File too large",
    "descriptors": "Too many open files",
    "address_space": "Out of memory",
}
MEMORY_ROOM = 4 << 20       # RLIMIT_AS: what the process has mapped, and this much more
# What a row makes in memory: beyond the 64 MiB that the allocator reserves for each arena
# of other threads, which it fills without a new mapping (and so past the limit).
MEMORY_BYTES = 72 << 20

# ---- the limits ---------------------------------------------------------------------------

Refused = room_limits.Refused


def _set_up(column, folder):
    """Sets the limit up in the child; gives what lifts it."""
    if column == "full_device":
        if not os.access("/dev/full", os.W_OK):
            raise Refused("no /dev/full to write")
        return lambda: None
    if column == "small_disk":
        return room_limits.small_tmpfs(folder, SMALL_DISK)
    if column == "small_shm":
        if not os.path.isdir("/dev/shm"):
            raise Refused("no /dev/shm here")
        return room_limits.small_tmpfs("/dev/shm", SMALL_DISK)
    if column == "file_size":
        return room_limits.limit_file_size(FILE_SIZE)
    if column == "descriptors":
        # The lowest free number is where the next descriptor would go: none may.
        lowest = os.open("/dev/null", os.O_RDONLY)
        os.close(lowest)
        return room_limits.soft_limit(resource.RLIMIT_NOFILE, lowest)
    if column == "address_space":
        return room_limits.soft_limit(resource.RLIMIT_AS, _mapped_bytes() + MEMORY_ROOM)
    raise AssertionError(column)


def _mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmSize")


def _unbuildable(column):
    """Why the column cannot run with this module, or None."""
    with open("/proc/self/maps") as maps:
        loaded = maps.read()
    if column == "address_space" and ("libasan" in loaded or "libtsan" in loaded):
        return ("a sanitizer maps far more address space than any limit leaves; this column runs "
                "on a module built without sanitizers (the wheel stage)")
    # UndefinedBehaviorSanitizer checks an object's dynamic type through a pipe of its own the
    # first time it meets the type: with no descriptor left it reports sound objects as ones
    # with an invalid vptr, and ends the process.
    if column == "descriptors" and "libubsan" in loaded:
        return ("UndefinedBehaviorSanitizer's check of dynamic types needs descriptors of its own, "
                "which this limit leaves none of; this column runs on a module built without it "
                "(the wheel stage)")
    return None


# ---- the rows -----------------------------------------------------------------------------
# A row is made (before the limit) from its place and gives its run: run(attempt) returns
# "" when it succeeded and what it wrote reads back whole, else the failure's text.

def _failure(call):
    try:
        call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return ""


def _outcome(run, attempt):
    try:
        return run(attempt)
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def _not_whole(what, why=""):
    return f"PASSED FOR WRITTEN but does not read back whole: {what}" + (f": {why}" if why else "")


class Place:
    def __init__(self, column, scratch):
        self.column = column
        self.folder = scratch / "out"
        self.work = scratch / "work"
        self.folder.mkdir()
        self.work.mkdir()
        self.file_limit = {"small_disk": SMALL_DISK, "file_size": FILE_SIZE}.get(column, 0)

    def file(self, name, attempt):
        if self.column == "full_device" and attempt == 0:
            return "/dev/full"
        return str(self.folder / f"{attempt}-{name}")


def _samples_for(place):
    """How many uint16 samples a file's one stack holds. Where files have a size limit, the
    stack takes all but a little of it, and the bytes that only closing writes (the tag
    section with the OME document) cross it: the failure comes as the file is closed."""
    if not place.file_limit:
        return FILE_BYTES // 2
    probe = str(place.work / "probe.vbf")
    f = m.File(probe, m.File.Write)
    f.write(m.Stack(np.arange(512, dtype=np.uint16)), False)
    del f
    data = pathlib.Path(probe).read_bytes()
    tags = struct.unpack_from("<Q", data, 26)[0]  # the header's position of the tag section
    head, tail = tags - 1024, len(data) - tags
    return (place.file_limit - head - tail // 2) // 2


def file_row(how):
    """A File written with one stack and closed `how`: "close" (close()), "with" (the end
    of a with block) or "del" (let go: its failure is reported as Python reports what a
    finaliser raises, through sys.unraisablehook)."""
    def make(place):
        samples = np.arange(_samples_for(place), dtype=np.uint16) * 7 + 3

        def run(attempt):
            path = place.file("stack.vbf", attempt)
            stack = m.Stack(samples)
            told = []
            hook, sys.unraisablehook = sys.unraisablehook, lambda u: told.append(
                f"{type(u.exc_value).__name__}: {u.exc_value}")
            try:
                def write():
                    if how == "with":
                        with m.File(path, m.File.Write) as f:
                            f.write(stack, False)
                        return
                    f = m.File(path, m.File.Write)
                    f.write(stack, False)
                    if how == "close":
                        f.close()
                    del f
                    gc.collect()
                failure = _failure(write)
            finally:
                sys.unraisablehook = hook
            if failure or told:
                return failure or "\n".join(told)
            if path == "/dev/full":
                return _not_whole(path)

            def read():
                back = m.File(path, m.File.Read)
                data = back.read(0).data()
                if back.number_of_stacks() != 1 or not np.array_equal(data, samples):
                    raise ValueError("other samples")
            why = _failure(read)
            return _not_whole(path, why) if why else ""
        return run
    return make


def stack_row(place):
    """A stack made from a NumPy array (before the limit), its samples then moved into a
    shared-memory segment for data()."""
    samples = (np.arange(_segment_bytes(place.column)) % 251).astype(np.uint8)
    stack = m.Stack(samples)

    def run(attempt):
        data = None

        def share():
            nonlocal data
            data = stack.data()
        failure = _failure(share)
        if failure:
            return failure
        return "" if np.array_equal(data, samples) else _not_whole("the segment")
    return run


def _segment_bytes(column):
    """The bytes of the segment that the stack row makes: beyond the room above the mapped
    address space under RLIMIT_AS."""
    return MEMORY_BYTES if column == "address_space" else FILE_BYTES


def large_stack_row(place):
    """A stack of a type and sizes, its samples made in the module."""
    samples = MEMORY_BYTES // 2

    def run(attempt):
        stack = None

        def make():
            nonlocal stack
            stack = m.Stack(np.uint16, [samples])
        failure = _failure(make)
        if failure:
            return failure
        return "" if stack.number_of_elements() == samples else "another size"
    return run


# ---- the cells ----------------------------------------------------------------------------

def _run_cell(column, row, scratch):
    place = Place(column, scratch)
    try:
        run = row(place)
    except Exception as e:
        return {"limited": f"the row could not be made before the limit: {e}", "lifted": ""}
    try:
        lift = _set_up(column, place.folder)
    except Refused as why:
        return {"skipped": str(why)}
    limited = _outcome(run, 0)
    lift()
    lifted = _outcome(run, 1)
    return {"limited": limited, "lifted": lifted}


def _in_child(column, row, scratch):
    """Runs the cell in a child made by fork: how it ended, and its report. Called in the
    cell server (serve), a process of one thread."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            nowhere = os.open(os.devnull, os.O_WRONLY)
            os.dup2(nowhere, 1)  # the server's answers go there
            try:
                report = _run_cell(column, ROWS[row], pathlib.Path(scratch))
            except BaseException as e:
                report = {"limited": f"the cell could not run: {type(e).__name__}: {e}",
                          "lifted": ""}
            data = json.dumps(report).encode()
            while data:
                data = data[os.write(write_end, data):]
        finally:
            os._exit(0)
    os.close(write_end)
    received, ended = b"", False
    with os.fdopen(read_end, "rb", buffering=0) as reader:
        while select.select([reader], [], [], CHILD_LIMIT_S)[0]:
            chunk = reader.read(65536)
            if not chunk:
                ended = True  # the child's end closed the pipe
                break
            received += chunk
    if not ended:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return "hung", {}
    status = os.waitpid(child, 0)[1]
    ended = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
             else f"exit {os.WEXITSTATUS(status)}")
    return ended, json.loads(received) if received else {}


def serve():
    """The cell server: runs the cell of each line of its input ({"row", "column",
    "scratch"}) in a child made by fork and answers each with one line ({"ended",
    "report"})."""
    for line in sys.stdin:
        asked = json.loads(line)
        ended, report = _in_child(asked["column"], asked["row"], asked["scratch"])
        sys.stdout.write(json.dumps({"ended": ended, "report": report}) + "\n")
        sys.stdout.flush()


# The cells are made by fork in a process of one thread that has imported the module: a
# child made by fork in the test run, whose other threads (the watchdogs of conftest.py)
# may hold a lock of the allocator as it forks, could find it held for good (the
# sanitizers' allocator is not made safe across fork). The server sees the module as the
# test run does, through the same sys.path.
_SERVER = """
import json, os, sys
sys.path[:0] = json.loads(os.environ["LYTH_LIMITS_PATH"])
if os.environ.get("LYTHPY_INSTALLED"):
    import importlib
    sys.modules["_lythpy"] = importlib.import_module("lythpy._lythpy")
import test_limits
test_limits.serve()
"""


@pytest.fixture(scope="module")
def cell_server():
    # NumPy's BLAS would start threads of its own as it loads.
    server = subprocess.Popen(
        [sys.executable, "-c", _SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "LYTH_LIMITS_PATH": json.dumps(sys.path), "OPENBLAS_NUM_THREADS": "1",
             "OMP_NUM_THREADS": "1"})

    def run(row, column, scratch):
        asked = {"row": row, "column": column, "scratch": str(scratch)}
        server.stdin.write(json.dumps(asked) + "\n")
        server.stdin.flush()
        # A bound that only ends a hang: the server bounds each child's time itself.
        if not select.select([server.stdout], [], [], 2 * CHILD_LIMIT_S)[0]:
            return "server hung", {}
        answer = server.stdout.readline()
        if not answer:
            return f"the cell server ended (status {server.wait()})", {}
        answer = json.loads(answer)
        return answer["ended"], answer["report"]
    yield run
    server.stdin.close()
    server.wait(timeout=CHILD_LIMIT_S)
    server.stdout.close()


ROWS = {"file_closed": file_row("close"), "file_with": file_row("with"),
        "file_let_go": file_row("del"), "stack_data": stack_row, "large_stack": large_stack_row}
CELLS = [(row, column) for row in ("file_closed", "file_with", "file_let_go")
         for column in ("full_device", "small_disk", "file_size", "descriptors")]
CELLS += [("stack_data", "small_shm"), ("stack_data", "descriptors"), ("stack_data", "address_space"),
          ("large_stack", "address_space")]
# A segment that cannot be made says so, with its size, whatever the system refused.
SEGMENT_REASONS = {"small_shm": "No space left on device", "descriptors": "Too many open files",
                   "address_space": "Cannot allocate memory"}


@pytest.mark.parametrize("row,column", CELLS, ids=[f"{r}-{c}" for r, c in CELLS])
def test_a_limit_fails_with_the_systems_reason_and_loses_nothing(row, column, tmp_path,
                                                                 cell_server):
    why = _unbuildable(column)
    if why:
        pytest.skip(f"{row} x {column}: {why}")
    ended, report = cell_server(row, column, tmp_path)
    if "skipped" in report:
        pytest.skip(f"{row} x {column}: {report['skipped']}")
    limited = report.get("limited", "<no report from the child>")
    assert ended == "exit 0", f"the child did not end by itself; under the limit: {limited}"
    if row == "stack_data":
        expected = (f"RuntimeError: Cannot make a shared memory segment of {_segment_bytes(column)} bytes "
                    f"in /dev/shm: {SEGMENT_REASONS[column]}.")
        assert limited == expected, f"under the limit: {limited!r}"
    else:
        assert REASONS[column] in limited, f"under the limit: {limited!r}"
    assert report["lifted"] == "", "with the limit lifted"

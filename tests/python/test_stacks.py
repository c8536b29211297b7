# Local stacks made by the Stack constructors: their samples as NumPy arrays in and out,
# the refusals of the constructors, and the metadata operations on a real stack.
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import _lythpy as m
import room_limits

NEW_STACK_OVERLOADS = ("Wrong number or type of arguments for overloaded function 'new_Stack'.\n"
                       "  Possible C/C++ prototypes are:\n"
                       "    Remote::Stack::Stack(Remote::Type,std::vector< std::size_t > const &)\n"
                       "    Remote::Stack::Stack(Remote::Data)\n")

ZERO_DIMENSIONS = ("A stack needs an array of 1 or more dimensions; this one has 0 (shape ()). "
                   "numpy.atleast_1d(array) makes it a stack of one sample.")


@pytest.mark.parametrize("array", [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.arange(24, dtype=np.int8).reshape(2, 3, 4) - 12,
    np.array([1 + 2j, -3.5j], dtype=np.complex128),
    np.array([[0, 65535]], dtype=np.uint16),
    # layouts other than C order, native byte order: the array's values, not its bytes
    np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)),
    np.arange(12, dtype=np.float64).reshape(3, 4)[:, ::-2],
    np.arange(6, dtype=">u4").reshape(3, 2),
    np.arange(6, dtype=np.int16).reshape(2, 3).T,
])
def test_a_stack_from_an_array_holds_a_copy_of_its_samples(array):
    s = m.Stack(array)
    assert s.shape() == list(reversed(array.shape))
    assert s.type() is array.dtype.newbyteorder("=").type
    assert s.number_of_elements() == array.size
    before = array.copy()
    array[...] = 7                        # the stack keeps its own copy
    data = s.data()
    assert data.shape == before.shape and data.dtype == before.dtype.newbyteorder("=")
    assert (data == before).all()


def test_a_stack_of_a_type_and_sizes_is_zero():
    s = m.Stack(np.uint16, [4, 3])
    assert s.data().shape == (3, 4) and not s.data().any() and s.number_of_elements() == 12
    assert m.Stack(np.dtype("f8"), (4.0, 3)).shape() == [4, 3]
    assert m.Stack("complex64", []).type() is np.complex64
    # no sizes: no samples, and so no array
    with pytest.raises(RuntimeError) as raised:
        m.Stack(np.uint8, []).data()
    assert str(raised.value) == "A stack without axes (shape []) holds no samples: it has no array."
    # each axis spans its samples, centred on them
    assert (s.labels(), s.lengths(), s.offsets()) == (["", ""], [4.0, 3.0], [-0.5, -0.5])


@pytest.mark.parametrize("args,error,text", [
    ((m.UInt16, [4, 3]), RuntimeError, "Unsupported stack type."),
    ((np.int64, [2]), RuntimeError, "Unsupported stack type."),
    ((np.zeros(2, np.int64),), RuntimeError, "Unsupported stack type."),
    ((np.zeros(2, bool),), RuntimeError, "Unsupported stack type."),
    ((np.uint16, [4, -1]), RuntimeError, "bad variant access"),
    ((np.uint16, 4), RuntimeError, "bad variant access"),
    ((np.uint8, [2**62, 4]), RuntimeError, "The product exceeds the maximum size."),
    ((np.uint8, [2**40, 2**40]), RuntimeError, "The product exceeds the maximum size."),
    ((np.float64, [2**61]), RuntimeError, "Invalid stack size: Larger than the addressable memory."),
    # a stack has axes: a 0-d array's one sample would find no place in it
    ((np.array(7, np.uint8),), RuntimeError, ZERO_DIMENSIONS),
    ((np.array(2.5, np.float32),), RuntimeError, ZERO_DIMENSIONS),
    (([1, 2, 3],), TypeError, NEW_STACK_OVERLOADS),
    ((np.uint16,), TypeError, NEW_STACK_OVERLOADS),
    ((), TypeError, NEW_STACK_OVERLOADS),
    ((np.uint16, [1], 3), TypeError,
     "new_Stack expected at most 2 arguments, got 3\nAdditional information:\n" + NEW_STACK_OVERLOADS),
])
def test_refused_constructions(args, error, text):
    with pytest.raises(error) as raised:
        m.Stack(*args)
    assert str(raised.value) == text


def test_keyword_arguments_are_refused():
    with pytest.raises(TypeError) as raised:
        m.Stack(np.uint8, sizes=[1])
    assert str(raised.value) == ("new_Stack() does not take keyword arguments\n"
                                 "Additional information:\n" + NEW_STACK_OVERLOADS)


def test_data_is_a_view_of_the_samples_that_outlives_the_stack():
    s = m.Stack(np.zeros((3, 4), np.float32))
    a = s.data()
    assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
    a[2, 1] = 7.5
    assert s.data()[2, 1] == 7.5
    s.share()                             # the view stays on the samples after sharing
    a[0, 0] = -1
    assert s.data()[0, 0] == -1
    assert s.share() == s.share()
    del s
    assert a.sum() == 6.5


def test_metadata_of_a_local_stack():
    s = m.Stack(np.uint8, [4, 3])
    s.set_name("n")
    s.set_description("d")
    s.set_label(1, "y")
    s.set_labels(("x", "y"))
    s.set_lengths([1.0, "NaN"])
    s.set_offset(0, -2)
    s.set_col_labels(0, ["a", "b", "c", "d"])
    s.set_col_positions(1, [0.5, 1, "Infinity"])
    s.set_xy_col_positions(0, [(1, 2), (3.5, 4), (5, 6), (7, 8)])
    s.set_tag("t", {"a": [1, None, True]})
    s.set_tag_("p", {"b": np.arange(3, dtype=np.int16)})
    s.set_safe_tag("g", "v")
    assert (s.name(), s.description(), s.labels(), s.label(0)) == ("n", "d", ["x", "y"], "x")
    assert s.lengths() == [1.0, "NaN"] and math.isnan(s.length(1))
    assert s.offsets() == [-2.0, -0.5] and s.offset(0) == -2.0
    assert s.col_labels(0) == ["a", "b", "c", "d"] and s.col_positions(1) == [0.5, 1.0, "Infinity"]
    assert s.xy_col_positions(0) == [[1.0, 2.0], [3.5, 4.0], [5.0, 6.0], [7.0, 8.0]]
    assert s.tag("t") == {"a": [1, None, True]} and s.safe_tag("g") == "v"
    assert list(s.tag_("p")["b"]) == [0, 1, 2]
    s.signal_data_changed()
    s.signal_data_changed([(0, 2)])


@pytest.mark.parametrize("call,text", [
    (lambda s: s.label(-1), "Invalid axis specified."),
    (lambda s: s.set_length(2, 1.0), "Invalid axis specified."),
    (lambda s: s.col_labels(2), "Invalid axis specified."),
    (lambda s: s.set_xy_col_positions(7, [(1, 2)]), "Invalid axis specified."),
    (lambda s: s.set_col_positions(0, [1.0] * 5), "Wrong number of positions."),
    (lambda s: s.set_xy_col_positions(1, [(1, 2)] * 4), "Wrong number of positions."),
    (lambda s: s.tag("missing"), "std::get: wrong index for variant"),
    (lambda s: s.safe_tag("missing"), "map::at"),
    (lambda s: s.set_tag("a/b", 1),
     "Access to tag 'a', path 'b': Not implemented yet. Read and write whole tags at a time."),
])
def test_axes_and_positions_out_of_range_are_refused(call, text):
    s = m.Stack(np.uint8, [4, 3])
    with pytest.raises(RuntimeError) as raised:
        call(s)
    assert str(raised.value) == text
    assert s.labels() == ["", ""] and s.lengths() == [4.0, 3.0] and s.col_positions(0) == [0.0, 1.0, 2.0, 3.0]


# ---- a /dev/shm with less room than the samples ---------------------------------------------
# data() moves a local stack's samples into shared memory. Where /dev/shm has too little
# room that fails with the size and the system's reason, leaves no segment behind, and the
# interpreter goes on: a segment only sized, not reserved, would end it by a SIGBUS
# ("Bus error") as the samples were copied in. Each case runs in an interpreter of its own,
# under a /dev/shm of 1 MiB (room_limits.py).
_NO_ROOM = ("RuntimeError: Cannot make a shared memory segment of 4000000 bytes in /dev/shm: "
            "No space left on device.")


@pytest.mark.parametrize("make,shape", [
    ("s = m.Stack(np.uint8, [4_000_000])\ns.data()[:] = 1", [4_000_000]),
    ("s = m.Stack(np.full((1000, 1000), 7, np.float32))\ns.data()", [1000, 1000]),
], ids=["data() of a stack of a type and sizes", "Stack(array).data()"])
def test_a_stack_whose_samples_find_no_room_in_shared_memory(make, shape):
    snippet = (
        "import os\nimport numpy as np\n"
        "try:\n" + "".join("    " + line + "\n" for line in make.splitlines()) +
        "except RuntimeError as e:\n    print('RuntimeError:', e)\nelse:\n    print('shared')\n"
        "print('left:', os.listdir('/dev/shm'))\n"
        "print('stack:', s.shape())\n"
        "small = m.Stack(np.arange(1000, dtype=np.uint16))\n"
        "print('small:', small.data().tolist() == list(range(1000)))\n")
    done = room_limits.run_python(snippet)
    expected = f"{_NO_ROOM}\nleft: []\nstack: {shape}\nsmall: True\n"
    assert (done.returncode, done.stdout) == (0, expected), done.stderr


# ---- views of one stack are one memory -------------------------------------------------------
# Every data() of a stack views the one mapping of its samples while a view of them lives, so
# that NumPy sees where two of them overlap and copies first where it must: an assignment
# from one view of a stack to another gives what it gives on a plain array. Two mappings of
# one segment would look like two memories to NumPy, which would copy row by row over rows
# that it still had to read.
def reverse(data):
    data()[:] = data()[::-1]


def transpose(data):
    data()[:] = data().T


def shift(data):
    data()[1:] = data()[:-1]


# Each assignment with the shape of the stack that shows the fault (the array's reversed):
# NumPy's plain copy of a row that overlaps itself moves it right, so rows must be long for
# the shift; the transposition needs a square.
ASSIGNMENTS = [(reverse, [1000, 6]), (transpose, [6, 6]), (shift, [1000, 6])]


def case_name(argument):
    return argument.__name__ if callable(argument) else "x".join(map(str, argument))


def rows_unlike_a_plain_arrays(stack, assign):
    """The rows of the stack's array that `assign`, through views of data(), leaves other
    than it leaves those of a plain array of the same samples."""
    plain = stack.data().copy()
    assign(lambda: plain)
    assign(stack.data)
    return [i for i, row in enumerate(stack.data()) if (row != plain[i]).any()]


def read_back(tmp_path, stack):
    """The stack written into a file and read from it, and the file, which must live while
    the stack's samples are read."""
    path = str(tmp_path / "views.vbf")
    f = m.File(path, m.File.Write)
    f.write(stack)
    f.close()
    f = m.File(path, m.File.Read)
    return f.read(0), f


@pytest.mark.parametrize("assign,shape", ASSIGNMENTS, ids=case_name)
@pytest.mark.parametrize("kind", ["made", "read from a file"])
def test_an_assignment_between_views_of_one_stack_gives_what_it_gives_on_a_plain_array(
        tmp_path, kind, assign, shape):
    stack = m.Stack(np.arange(shape[0] * shape[1], dtype=np.float64).reshape(shape[::-1]))
    keep = None
    if kind == "read from a file":
        stack, keep = read_back(tmp_path, stack)
    assert rows_unlike_a_plain_arrays(stack, assign) == []
    del keep


def test_views_of_one_stack_share_their_memory(tmp_path):
    made = m.Stack(np.arange(24, dtype=np.int32).reshape(4, 6))
    read, f = read_back(tmp_path, made)
    for stack in (made, read):
        a, b = stack.data(), stack.data()
        assert np.shares_memory(a, b) and a.ctypes.data == b.ctypes.data
        assert np.shares_memory(a[1:], stack.data()[2])
        assert not np.shares_memory(a[:2], stack.data()[2:])
    # the stack read back holds a copy of the samples: its views are not the made stack's
    assert not np.shares_memory(made.data(), read.data())
    assert not np.shares_memory(made.data(), m.Stack(np.int32, [6, 4]).data())
    # once the views are gone, the next one maps the samples again, as they are
    made.data()[0, 0] = 99
    del a, b
    assert made.data()[0, 0] == 99 and (made.data().ravel()[1:] == np.arange(1, 24)).all()
    del f


# A child made by fork while other threads of the parent ask for arrays (one of them may be
# inside the table of mappings as the process forks) maps the samples of a stack in a table
# of its own: its arrays are views of one memory too, and it never waits for a thread that
# it does not have. Each child names its fault or "y"; "h" is a child that hung.
_FORK_BESIDE_ASKING = """
import importlib, os, select, signal, sys, threading, warnings
import numpy as np
m = importlib.import_module(sys.argv[1])
asked = m.Stack(np.arange(64, dtype=np.uint8))
childs = m.Stack(np.arange(64, dtype=np.uint8))
childs.share()  # the child makes no segment, which its end would leave behind
stop = threading.Event()

def ask():
    while not stop.is_set():
        asked.data()

threads = [threading.Thread(target=ask) for _ in range(4)]
for t in threads:
    t.start()
warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads, as meant
outcomes = []
for _ in range(int(sys.argv[2])):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            a, b = childs.data(), childs.data()
            os.write(w, b"y" if np.shares_memory(a, b) and a[5] == 5 else b"n")
        finally:
            os._exit(0)
    os.close(w)
    answer = os.read(r, 1) if select.select([r], [], [], 60)[0] else b"h"  # bounds a hang
    os.close(r)
    if answer == b"h":
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    outcomes.append(answer.decode() or "e")
stop.set()
for t in threads:
    t.join()
print("".join(outcomes))
"""
FORKS = 50


def test_a_child_made_by_fork_while_threads_ask_for_arrays_maps_the_samples_itself():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _FORK_BESIDE_ASKING, m.__name__, str(FORKS)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                          timeout=3600)
    assert (done.returncode, done.stdout) == (0, "y" * FORKS + "\n"), done.stderr

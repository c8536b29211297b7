# Container files on the local disk: stacks written (compressed or not) and read back,
# the constructor's and methods' refusals, archived directory trees, closing and files
# that run out of room.
import json
import os
import pathlib
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import _lythpy as m
import room_limits

WRITE_OVERLOADS = ("Wrong number or type of arguments for overloaded function 'File_write'.\n"
                   "  Possible C/C++ prototypes are:\n"
                   "    Remote::File::write(Remote::Shared< Remote::Stack >,bool const)\n"
                   "    Remote::File::write(Remote::Shared< Remote::Stack >)\n")


def described_stack(array, labels, lengths, offsets):
    s = m.Stack(array)
    s.set_labels(labels)
    s.set_lengths(lengths)
    s.set_offsets(offsets)
    return s


STACKS = [
    (np.arange(12, dtype=np.float32).reshape(3, 4), ["x", "y"], [1.5, 2.5], [0.5, -1.0]),
    (np.arange(-30, 30, dtype=np.int16).reshape(3, 4, 5), ["x", "y", "z"], [1.0, 2.0, 3.0], [0.0, 0.0, 9.0]),
    (np.array([[1 + 2j, 3j]], dtype=np.complex64), ["re", "im"], [1.0, 1.0], [0.0, 0.0]),
    (np.full((2, 2), 255, dtype=np.uint8), ["", "t"], [1.0, 1e300], [0.0, -0.25]),
]


@pytest.mark.parametrize("compressed", [True, False])
def test_stacks_round_trip(tmp_path, compressed):
    path = str(tmp_path / "x.vbf")
    f = m.File(path, m.File.Write)
    f.set_description("round trip")
    for array, labels, lengths, offsets in STACKS:
        f.write(described_stack(array, labels, lengths, offsets), compressed)
    del f                                  # releasing the instance closes the file
    f = m.File(path, m.File.Read)
    assert f.number_of_stacks() == len(STACKS) and f.description() == "round trip"
    for index, (array, labels, lengths, offsets) in enumerate(STACKS):
        s = f.read(index)
        assert type(s) is m.Stack
        assert s.shape() == list(reversed(array.shape)) and s.type() is array.dtype.type
        assert (s.labels(), s.lengths(), s.offsets()) == (labels, lengths, offsets)
        data = s.data()
        assert data.dtype == array.dtype and (data == array).all()
    assert "OME" in f.metadata()


def test_compression_reaches_the_file(tmp_path):
    s = m.Stack(np.zeros((256, 256), np.float64))
    sizes = {}
    for compressed in (True, False):
        path = tmp_path / f"{compressed}.vbf"
        f = m.File(str(path), True)       # True is the mode Write
        f.write(s) if compressed else f.write(s, False)
        del f
        sizes[compressed] = path.stat().st_size
    assert sizes[True] * 10 < sizes[False]


def test_samples_changed_through_the_array_are_written(tmp_path):
    s = m.Stack(np.uint16, [4, 3])
    s.data()[2, 3] = 9
    f = m.File(str(tmp_path / "x.vbf"), m.File.Write)
    f.write(s)
    del f
    f = m.File(str(tmp_path / "x.vbf"), m.File.Read)
    assert f.read(0).data()[2, 3] == 9 and f.read(0).data().sum() == 9


def test_a_stack_outlives_its_file_without_its_samples(tmp_path):
    f = m.File(str(tmp_path / "x.vbf"), m.File.Write)
    f.write(m.Stack(np.ones((2, 3), np.int8)))
    del f
    f = m.File(str(tmp_path / "x.vbf"), m.File.Read)
    s = f.read(0)
    del f
    assert s.shape() == [3, 2]
    with pytest.raises(RuntimeError, match="file has been closed"):
        s.data()


@pytest.mark.parametrize("args,kwargs,error,text", [
    (("{missing}", m.File.Read), {}, RuntimeError,
     "ERROR\n    Could not open file: No such file or directory: '{missing}'"),
    (("{path}", 3), {}, RuntimeError, "Invalid file mode."),
    (("{path}", 1.0), {}, TypeError, "in method 'new_File', argument 2 of type 'Remote::File::Mode'"),
    (("{path}", 2**31), {}, OverflowError, "in method 'new_File', argument 2 of type 'Remote::File::Mode'"),
    ((5, 1), {}, RuntimeError, "bad variant access"),
    (("{path}",), {"mode": 0}, TypeError, "new_File() does not take keyword arguments"),
    (("{path}",), {}, TypeError, "new_File expected 2 arguments, got 1"),
])
def test_refused_openings(tmp_path, args, kwargs, error, text):
    names = {"missing": tmp_path / "missing.vbf", "path": tmp_path / "x.vbf"}
    args = tuple(a.format(**names) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as raised:
        m.File(*args, **kwargs)
    assert str(raised.value) == text.format(**names)


@pytest.fixture
def written(tmp_path):
    path = str(tmp_path / "x.vbf")
    f = m.File(path, m.File.Write)
    f.write(m.Stack(np.zeros((2, 2), np.uint8)))
    return f


@pytest.mark.parametrize("call,error,text", [
    (lambda f, s: f.read(-1), OverflowError, "in method 'File_read', argument 2 of type 'std::size_t'"),
    (lambda f, s: f.read(1), RuntimeError, "ERROR\n    Invalid stack index '1'."),
    (lambda f, s: f.write(s, 0), TypeError, WRITE_OVERLOADS),
    (lambda f, s: f.write(3), TypeError, WRITE_OVERLOADS),
    (lambda f, s: f.write(s, True, 1), TypeError, WRITE_OVERLOADS),
    (lambda f, s: f.write(s, True, 1, 2), TypeError,
     "File_write expected at most 3 arguments, got 4\nAdditional information:\n" + WRITE_OVERLOADS),
    (lambda f, s: f.write(None), TypeError,
     "in method 'File_write', argument 2 of type 'Remote::Shared< Remote::Stack >'"),
    (lambda f, s: f.write(m.Stack.__new__(m.Stack)), RuntimeError,
     "in method 'File_write', argument 2 of type 'Remote::Shared< Remote::Stack >': the object is empty"),
    (lambda f, s: f.read_by_sid("nope"), RuntimeError, "invalid stack id"),
    (lambda f, s: f.unpack("nope", "."), RuntimeError, "invalid stack id"),
    (lambda f, s: f.pack(1, "l"), RuntimeError, "bad variant access"),
])
def test_refused_calls_leave_the_file_as_it_was(written, call, error, text):
    with pytest.raises(error) as raised:
        call(written, m.Stack(np.uint8, [1]))
    assert str(raised.value) == text
    assert written.number_of_stacks() == 1


def test_writing_to_a_file_opened_for_reading_fails(tmp_path):
    f = m.File(str(tmp_path / "x.vbf"), m.File.Write)
    f.write(m.Stack(np.uint8, [1]))
    del f
    f = m.File(str(tmp_path / "x.vbf"), m.File.Read)
    with pytest.raises(RuntimeError):
        f.write(m.Stack(np.uint8, [1]))
    assert f.number_of_stacks() == 1


def test_archived_trees_unpack_as_they_were_packed(tmp_path):
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_text("alpha")
    (tree / "sub" / "b.bin").write_bytes(bytes(range(256)))
    f = m.File(str(tmp_path / "x.vbf"), m.File.Write)
    assert (f.trevix_datasets(), f.trevix_liveviews()) == ([], [])
    f.write(m.Stack(np.uint8, [2]))        # a stack without an archive tag is passed over
    f.pack(str(tree), "label")
    del f
    f = m.File(str(tmp_path / "x.vbf"), m.File.Read)
    assert f.number_of_stacks() == 2 and (f.trevix_datasets(), f.trevix_liveviews()) == ([], [])
    out = tmp_path / "out"
    out.mkdir()
    tag = f.unpack("", str(out))
    assert tag == {"aid": "", "did": "", "label": "label", "sid": "", "type": "data"}
    assert (out / "a.txt").read_text() == "alpha"
    assert (out / "sub" / "b.bin").read_bytes() == bytes(range(256))
    assert f.read_by_sid("").tag("trevix") == tag


def test_with_closes_the_file_at_the_end_of_the_block(tmp_path):
    path = str(tmp_path / "x.vbf")
    with m.File(path, m.File.Write) as f:
        assert type(f) is m.File
        f.write(m.Stack(np.ones((2, 3), np.int8)))
    with pytest.raises(RuntimeError, match="^The file is closed.$"):
        f.number_of_stacks()
    with m.File(path, m.File.Read) as back:
        assert back.number_of_stacks() == 1 and back.read(0).data().sum() == 6


@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="no /dev/full")
def test_a_block_left_by_an_exception_notes_the_failure_to_close_by_its_message():
    # Nothing but the header is written in the block: the file's end fails as it is closed.
    with pytest.raises(KeyError) as raised:
        with m.File("/dev/full", m.File.Write):
            raise KeyError("left the block")
    assert raised.value.__notes__ == [
        "Closing the file failed too: Failed writing to file: No space left on device: '/dev/full'"]


@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="no /dev/full")
def test_a_block_left_by_the_failure_that_closing_reports_gets_no_note():
    # The write leaves its stack short; closing the file fails with that same failure, which
    # already leaves the block: a note would tell it twice, as if a second one.
    with pytest.raises(RuntimeError) as raised:
        with m.File("/dev/full", m.File.Write) as f:
            f.write(m.Stack(np.zeros((64, 1024), np.uint16)), False)
    text = str(raised.value)
    assert text.startswith("ERROR\n    Failed writing ") and text.endswith(
        " to file: No space left on device: '/dev/full'"), text
    assert getattr(raised.value, "__notes__", None) is None


# A write that fails for want of room leaves its stack short, and the file takes no more
# stacks: each later write is refused with the stack left short named, what it holds of how
# many samples and the failure that left it so, also once room is freed; close() reports
# that failure. In a process of its own, under a file size limit that is then lifted.
def test_a_write_after_a_failed_one_names_the_stack_left_short(tmp_path):
    path = str(tmp_path / "f.vbf")
    code = room_limits._module_import() + f"""
import json, numpy as np, resource, room_limits
lift = room_limits.limit_file_size(64 << 10)
f = m.File({path!r}, m.File.Write)
said = []
def step(call):
    try:
        call()
        said.append("done")
    except RuntimeError as e:
        said.append(str(e))
step(lambda: f.write(m.Stack(np.full((4090, 8), 7, np.uint16)), False))   # its segment fits the limit
step(lambda: f.write(m.Stack(np.ones((1, 8), np.uint16))))
lift()
step(lambda: f.write(m.Stack(np.ones((1, 8), np.uint16))))
step(f.close)
print(json.dumps(said))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=room_limits.RUN_LIMIT_S)
    assert run.returncode == 0, run.stderr
    failure, refused, refused_with_room, closed = json.loads(run.stdout)
    heading = "ERROR\n    "
    # The write, or the flush of what stdio took of it.
    assert failure.startswith(heading + "Failed ") and failure.endswith(
        f" to file: File too large: '{path}'"), failure
    assert refused == (heading + "Cannot add next stack: Stack 0 was left with 0 of 32720 samples written by a "
                       "failed write: " + failure[len(heading):])
    assert refused_with_room == refused
    assert closed == failure


# A path is the file the system finds by it: through "link/..", link being a symbolic link
# to real/sub, that is real/t.vbf, and the t.vbf beside the link is left alone.
def test_a_path_through_a_link_is_the_file_the_system_finds_by_it(tmp_path):
    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "sub", target_is_directory=True)
    (tmp_path / "t.vbf").write_bytes(b"unrelated")
    through = str(tmp_path / "link" / ".." / "t.vbf")
    with m.File(through, m.File.Write) as f:
        f.write(m.Stack(np.arange(6, dtype=np.int16).reshape(2, 3)))
    assert (tmp_path / "t.vbf").read_bytes() == b"unrelated"
    for name in (through, str(tmp_path / "real" / "t.vbf")):
        with m.File(name, m.File.Read) as back:
            assert (back.read(0).data() == np.arange(6).reshape(2, 3)).all()
    missing = str(tmp_path / "link" / ".." / "missing.vbf")
    with pytest.raises(RuntimeError) as raised:
        m.File(missing, m.File.Read)
    assert str(raised.value) == f"ERROR\n    Could not open file: No such file or directory: '{missing}'"


def test_a_closed_file_refuses_everything_but_close(tmp_path):
    path = str(tmp_path / "x.vbf")
    f = m.File(path, m.File.Write)
    f.write(m.Stack(np.ones((2, 3), np.int8)))
    assert f.close() is None
    assert f.close() is None               # a second close() does nothing
    f = m.File(path, m.File.Read)
    s = f.read(0)
    f.close()
    with pytest.raises(RuntimeError, match="file has been closed"):
        s.data()
    calls = [lambda: f.description(), lambda: f.set_description("d"), lambda: f.number_of_stacks(),
             lambda: f.read(0), lambda: f.write(m.Stack(np.uint8, [1])), lambda: f.metadata(),
             lambda: f.trevix_liveviews(), lambda: f.trevix_datasets(),
             lambda: f.unpack("", str(tmp_path)), lambda: f.read_by_sid(""),
             lambda: f.pack(str(tmp_path), "l"), lambda: f.__enter__()]
    for call in calls:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "The file is closed."
    with pytest.raises(RuntimeError, match="^The file is closed.$"):
        with f:
            pass
    f.close()


def race(use, close):
    """Runs use() on a thread of its own and close() on this one, both let go by one barrier."""
    start = threading.Barrier(2, timeout=120)

    def run():
        start.wait()
        use()

    user = threading.Thread(target=run)
    user.start()
    start.wait()
    close()
    user.join(timeout=600)
    assert not user.is_alive()


def outcome_of(call):
    """None when call() returned, else the text of the RuntimeError it raised."""
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


# A thread writes stacks while the main thread closes the file (a stop button that closes
# it under an acquisition's writes): the close waits for a write under way, every write
# completes or is refused "The file is closed." (none completes after a refusal), and the
# file holds exactly the writes that completed, whole.
def test_writes_racing_a_close_complete_whole_or_are_refused(tmp_path):
    path = str(tmp_path / "race.vbf")
    array = (np.arange(256 * 256, dtype=np.uint16) * 7).reshape(256, 256)
    stack = m.Stack(array)
    for round in range(300):
        f = m.File(path, m.File.Write)
        outcomes = []

        def close():
            # A few calls first, more in some rounds than in others, let the writer get
            # further before the close: the rounds meet the writes at different points.
            for _ in range(round % 4):
                f.number_of_stacks()
            f.close()

        race(lambda: outcomes.extend(outcome_of(lambda: f.write(stack, round % 2 == 0)) for _ in range(6)),
             close)
        completed = outcomes.index("The file is closed.") if "The file is closed." in outcomes else 6
        assert outcomes == [None] * completed + ["The file is closed."] * (6 - completed), (round, outcomes)
        back = m.File(path, m.File.Read)
        assert back.number_of_stacks() == completed, round
        for index in range(completed):
            assert (back.read(index).data() == array).all(), (round, index)
        back.close()


# The samples and metadata of a stack that a file handed out, used on a thread while the
# main thread closes the file or lets it go: each use completes whole, or the samples are
# refused as those of a file that is gone.
@pytest.mark.parametrize("ending", ["close", "del"])
def test_a_stack_used_while_its_file_ends_reads_whole_or_is_refused(tmp_path, ending):
    path = str(tmp_path / "x.vbf")
    array = np.arange(256 * 256, dtype=np.int16).reshape(256, 256)
    with m.File(path, m.File.Write) as f:
        f.write(m.Stack(array))
    for round in range(300):
        files = [m.File(path, m.File.Read)]
        s = files[0].read(0)
        outcomes = []

        def use():
            s.set_name("renamed")
            outcomes.append(outcome_of(lambda: outcomes.append((s.data() == array).all())))
            outcomes.append(s.name())

        def end():
            for _ in range(round % 4):         # the rounds end the file at different points
                files[0].number_of_stacks()
            files[0].close() if ending == "close" else files.clear()

        race(use, end)
        assert outcomes in ([True, None, "renamed"],
                            ["Cannot access File_Stack, file has been closed.", "renamed"]), (round, outcomes)


OUT_OF_ROOM = pathlib.Path(__file__).with_name("files_out_of_room.py")
REASONS = {"size": "File too large", "tmpfs": "No space left on device"}


# Files of 8 x n uint16 samples, n from 1 to 4200, written as the README writes them where the
# room runs out (files_out_of_room.py, in a process of its own): ended by close() (after a
# failed write too), a with block or del, each fails with the system's reason in every
# report (del through sys.unraisablehook), each naming the file (or the segment that could
# not be made), or reads back whole; none passes for written and is cut. A file that
# close() or the block closed is not reported again as the instance goes; an exception that
# leaves the block goes on, the failure to close noted on it with its message alone; the
# interpreter's own hook shows the report of a file let go as it shows its own ones.
@pytest.mark.parametrize("place", ["size", "tmpfs"])
def test_files_out_of_room_fail_with_the_reason_or_read_back_whole(tmp_path, place):
    folder = tmp_path / "room"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(OUT_OF_ROOM), m.__name__, place, str(folder)],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    if "skipped" in lines[0]:
        pytest.skip(lines[0]["skipped"])
    reason, path = REASONS[place], str(folder / "f.vbf")
    told = f"RuntimeError: The file '{path}' was not closed with close()"

    def fault(line, part):
        """What is wrong with one part of a failed file's outcome, or None."""
        if reason not in part:
            return f"no {reason!r}"
        segment = f"Cannot make a shared memory segment of {16 * line['n']} bytes"
        if f"'{path}'" not in part and segment not in part:
            return "names neither the file nor the segment"
        if "Failed seeking" in part:
            return "a failed seek"
        if part.startswith("unraisable") and not (line["ending"] == "del" and part.startswith(f"unraisable {told}")):
            return "reported as the instance went, not as a file let go"     # only such a file reports, naming itself
        if part.startswith("note") and "ERROR" in part:
            return "a note with the record's heading"
        return None

    failed = {"close": 0, "with": 0, "del": 0}
    raised_by_closing = 0
    # What is wrong, with the text it was wrong in (its numbers as N): counted over every
    # file, with the first n it was wrong for.
    faults = {}

    def found(line, why, part):
        text = re.sub(r"[0-9]+", "N", part.replace(path, "PATH")).replace("\n", "\\n")
        count, first = faults.get((why, line["ending"], text), (0, line["n"]))
        faults[(why, line["ending"], text)] = (count + 1, first)

    for line in lines[:-1]:
        outcome = line["outcome"]
        if outcome == "whole":
            continue
        failed[line["ending"]] += 1
        if outcome.startswith("cut:"):
            found(line, "cut without a word", outcome)
        for part in outcome.split(" | "):
            why = fault(line, part)
            if why:
                found(line, why, part)
            raised_by_closing += part.startswith(("close raised", "with raised"))
    assert not faults, f"of {sum(failed.values())} failed files:\n" + "\n".join(
        f"{count} times, from n = {first}: {why}, {ending}: {text}"
        for (why, ending, text), (count, first) in sorted(faults.items()))
    assert all(failed.values()) and raised_by_closing, failed
    # The block's own exception goes on, the failure to close noted on it: its message alone.
    assert lines[-1]["left with"] == "KeyError: 'left the block'"
    assert len(lines[-1]["notes"]) == 1, lines[-1]
    note = lines[-1]["notes"][0]
    assert note.startswith("Closing the file failed too: Failed ") and "ERROR" not in note and "\n" not in note, note
    assert reason in note and f"'{path}'" in note, note
    assert "Exception ignored in: <Swig Object of type 'Remote::File *' at " in run.stderr
    assert told in run.stderr, run.stderr


CUT_STACK = pathlib.Path(__file__).with_name("stack_cut_by_full_disk.py")


# A file whose room ends inside a stack (stack_cut_by_full_disk.py, in a process of its own):
# once room is freed, close(), a with block and del each leave a file that reads back with
# the stacks written before whole and the cut one as zeros, compressed or not. The write
# says why it failed; close() and the block say it again (the stack was left short), del
# says nothing (the file let go ends the stack with zeros and closes).
def test_a_stack_cut_by_a_full_disk_leaves_the_stacks_before_it_whole(tmp_path):
    folder = tmp_path / "room"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(CUT_STACK), m.__name__, str(folder)],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    if "skipped" in lines[0]:
        pytest.skip(lines[0]["skipped"])
    reason = "No space left on device"
    assert [(line["compression"], line["ending"]) for line in lines] == [
        (c, e) for c in (True, False) for e in ("close", "with", "del")]
    for line in lines:
        assert reason in (line["write"] or ""), line
        assert line["read"] == "whole", line
        assert not line["unraisable"], line
        if line["ending"] == "del":
            assert line["ending raised"] is None, line
        else:
            assert reason in (line["ending raised"] or ""), line

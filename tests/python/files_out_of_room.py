# Run by test_files.py in a process of its own, where files run out of room without the
# test run's own files doing so:
#     python files_out_of_room.py MODULE PLACE FOLDER
# PLACE is "size" (a file size limit of 3 KiB, SIGXFSZ ignored, so that a write past it
# fails with "File too large") or "tmpfs" (a tmpfs of 64 KiB laid over FOLDER in a mount
# namespace of this process's own, and filled up to 4 KiB of room: "No space left on
# device"), both made by room_limits.py. MODULE is the name of the module under test.
#
# Writes one line of JSON per file of 8 x n uint16 samples, n in SIZES (1 to 4200), written into
# FOLDER as the README writes it and ended by close() (called after a failed write too), by
# a with block or by del:
#     {"n": n, "ending": ..., "outcome": ...}
# the outcome being "whole" (the file reads back with every sample), or what was raised and
# reported: "write raised TEXT", "close raised TEXT", "with raised TEXT", "note TEXT" (a
# note on the exception that left the block: the failure to close), "unraisable TEXT" (what
# reached sys.unraisablehook), joined by " | ", or "cut: TEXT" for a file that passed for
# written and does not read back. Then, once the limit has been met by close(),
# {"left with": ..., "notes": [...]} for a with block that an exception leaves while the
# file cannot be closed, and one file let go with del under the interpreter's own hook, whose
# report goes to standard error. Where the place cannot be made, the one line
# {"skipped": reason}.
import importlib
import json
import os
import sys

import room_limits

module, place, folder = sys.argv[1], sys.argv[2], sys.argv[3]


def make_place():
    """Why the place cannot be made, or None."""
    if place == "size":
        room_limits.limit_file_size(3072)
        return None
    try:
        room_limits.small_tmpfs(folder, 64 << 10)
    except room_limits.Refused as why:
        return str(why)
    room_limits.leave_room(folder, 4096)
    return None


def report(line):
    print(json.dumps(line), flush=True)


skipped = make_place()
if skipped:
    report({"skipped": skipped})
    sys.exit(0)

import numpy as np  # noqa: E402  (after the place is made: nothing of the run's own is written there)
m = importlib.import_module(module)


def samples(n):
    return np.arange(1, 8 * n + 1, dtype=np.uint16).reshape(n, 8)


def written(path, n, ending, unraisable):
    """What writing and ending the file raised and what reached the hook, as a list."""
    a = samples(n)
    outcome = []
    if ending == "with":
        try:
            with m.File(path, m.File.Write) as f:
                f.write(m.Stack(a))
        except RuntimeError as e:
            outcome.append(f"with raised {e}")
            outcome += [f"note {note}" for note in getattr(e, "__notes__", ())]
    else:
        f = m.File(path, m.File.Write)
        try:
            f.write(m.Stack(a))
        except RuntimeError as e:
            outcome.append(f"write raised {e}")
        if ending == "close":
            try:
                f.close()
            except RuntimeError as e:
                outcome.append(f"close raised {e}")
    f = None
    return outcome + [f"unraisable {text}" for text in unraisable]


def read_back(path, n):
    try:
        back = m.File(path, m.File.Read)
        whole = back.number_of_stacks() == 1 and (back.read(0).data() == samples(n)).all()
        back.close()
        return "whole" if whole else "cut: other samples"
    except RuntimeError as e:
        return f"cut: {e}"


# 8 x 4200 uint16 samples are 67,200 bytes: past the room of either place many times over,
# the stdio buffer (4 KiB), the metadata and footer that closing writes, and the stack's
# shared-memory segment, which the size limit refuses from n = 193 on. Every n up to 512,
# where room runs out at each of those steps, then every 7th: the module reports what the
# core file reports, which its own sweep meets at every n.
LARGEST = 4200
SIZES = [*range(1, 513), *range(513, LARGEST + 1, 7), LARGEST]
path = os.path.join(folder, "f.vbf")
first_cut_by_close = None
for ending in ("close", "with", "del"):
    for n in SIZES:
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
        parts = written(path, n, ending, unraisable)
        sys.unraisablehook = sys.__unraisablehook__
        outcome = " | ".join(parts) or read_back(path, n)
        if first_cut_by_close is None and outcome.startswith("close raised"):
            first_cut_by_close = n
        os.remove(path)
        report({"n": n, "ending": ending, "outcome": outcome})

if first_cut_by_close is not None:
    try:
        with m.File(path, m.File.Write) as f:
            f.write(m.Stack(samples(first_cut_by_close)))
            raise KeyError("left the block")
    except Exception as e:
        report({"left with": f"{type(e).__name__}: {e}", "notes": getattr(e, "__notes__", [])})
    f = m.File(path, m.File.Write)
    f.write(m.Stack(samples(first_cut_by_close)))
    del f

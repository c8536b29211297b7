# Run by test_files.py in a process of its own, where a file's room ends inside a stack
# without the test run's own files meeting it:
#     python stack_cut_by_full_disk.py MODULE FOLDER
# A tmpfs of 1 MiB over FOLDER (room_limits.py) takes three stacks of 128 x 128 uint16 and
# not a fourth of 1024 x 1024 random samples. Once that write has failed, room is freed and
# the file is ended by close(), a with block or del. One line of JSON per case:
#     {"compression": ..., "ending": ..., "write": TEXT, "ending raised": TEXT or null,
#      "unraisable": [TEXT...], "read": "whole" or what is wrong}
# "whole": the file reads back with the three stacks as written and the cut one as zeros.
# Where the tmpfs cannot be made, the one line {"skipped": reason}.
import importlib
import json
import os
import sys

import room_limits

module, folder = sys.argv[1], sys.argv[2]
try:
    grow = room_limits.small_tmpfs(folder, "1m")
except room_limits.Refused as why:
    print(json.dumps({"skipped": str(why)}), flush=True)
    sys.exit(0)

import numpy as np  # noqa: E402  (after the tmpfs is made: nothing of the run's own is written there)
m = importlib.import_module(module)

generator = np.random.default_rng(7)
kept = [(100 + np.arange(128 * 128) % 128 + generator.integers(0, 16, 128 * 128)).astype(np.uint16).reshape(128, 128)
        for _ in range(3)]
cut = generator.integers(0, 65536, (1024, 1024), dtype=np.uint16)


def read_back(path):
    try:
        back = m.File(path, m.File.Read)
        try:
            if back.number_of_stacks() != 4:
                return f"{back.number_of_stacks()} stacks"
            for i, values in enumerate(kept):
                if not (back.read(i).data() == values).all():
                    return f"stack {i} reads other samples"
            if back.read(3).data().any():
                return "the cut stack is not zeros"
            return "whole"
        finally:
            back.close()
    except RuntimeError as e:
        return str(e)


def write_until_room_ends(f, compression, line):
    """Writes the stacks that fit and the one that does not (its failure in `line`), then
    frees room."""
    for values in kept:
        f.write(m.Stack(values), compression)
    try:
        f.write(m.Stack(cut), compression)
    except RuntimeError as e:
        line["write"] = str(e)
    grow()


path = os.path.join(folder, "f.vbf")
for compression in (True, False):
    for ending in ("close", "with", "del"):
        line = {"compression": compression, "ending": ending, "write": None, "ending raised": None}
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
        try:
            if ending == "with":
                with m.File(path, m.File.Write) as f:
                    write_until_room_ends(f, compression, line)
            else:
                f = m.File(path, m.File.Write)
                write_until_room_ends(f, compression, line)
                if ending == "close":
                    f.close()
                del f
        except RuntimeError as e:
            line["ending raised"] = str(e)
        sys.unraisablehook = sys.__unraisablehook__
        line["unraisable"] = unraisable
        line["read"] = read_back(path)
        os.remove(path)
        room_limits.resize_tmpfs(folder, "1m")
        print(json.dumps(line), flush=True)

#!/usr/bin/env python3
"""Runs bench_stacks beside its peers on the same data and prints one table.

Usage: stacks_vs_peers.py [--bench PATH] [--repetitions N] [--scratch DIR] [--frames N]
                          [--dirs N]

- Region copy: a transposed view of a 2048 x 2048 x 64 uint16 stack (--frames) made compact
  (Velk::create_stack over a permuted view) beside NumPy's ascontiguousarray of the same
  transposed array (shape (64, 2048, 2048), last two axes swapped). Both allocate their
  result. Figures in ns per sample.
- Trevix: pack and unpack of a tree of 10,000 small files (100 directories, --dirs, of 100
  files of 100 to 4000 bytes) beside `tar cf` into a file in /dev/shm and `tar xf` from it; the
  archive stack lives in memory, so the tar file does too. The tree and both unpack targets
  are on the scratch file system. tar figures include starting the process (about 1 ms).

Every figure is the best of N runs; ratios above 1 mean this library is faster.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BENCH = os.path.join(HERE, "..", "build", "release", "bin", "bench_stacks")


def make_tree(root, dirs):
    rng = random.Random(7)
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for d in range(dirs):
        path = os.path.join(root, f"dir{d}")
        os.makedirs(path)
        for f in range(100):
            size = 100 + rng.randrange(3900)
            with open(os.path.join(path, f"file{f}.txt"), "wb") as out:
                out.write(bytes(rng.choice(letters) for _ in range(size)))


def best(fn, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default=DEFAULT_BENCH)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--frames", type=int, default=64)
    ap.add_argument("--dirs", type=int, default=100)
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="stacks-vs-peers-", dir=args.scratch)
    shm = tempfile.mkdtemp(prefix="stacks-vs-peers-", dir="/dev/shm" if os.path.isdir("/dev/shm") else scratch)
    try:
        tree = os.path.join(scratch, "tree")
        make_tree(tree, args.dirs)
        out = subprocess.run(
            [args.bench, f"--tree={tree}", f"--scratch={scratch}", f"--frames={args.frames}",
             "--benchmark_format=json",
             f"--benchmark_repetitions={args.repetitions}"],
            check=True, capture_output=True, text=True).stdout
        velk = {}  # name -> best seconds per iteration
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = b.get("run_name", b["name"]).replace("/real_time", "")
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            velk[name] = min(velk.get(name, float("inf")), b["real_time"] * scale)

        samples = 2048 * 2048 * args.frames
        a = (np.arange(samples, dtype=np.uint64) * 2654435761 >> 7).astype(np.uint16)
        a = a.reshape(args.frames, 2048, 2048)
        view = a.transpose(0, 2, 1)
        numpy_copy = best(lambda: np.ascontiguousarray(view), args.repetitions)
        del a, view

        tar_file = os.path.join(shm, "tree.tar")
        tar_target = os.path.join(scratch, "tar-out")

        def tar_cf():
            subprocess.run(["tar", "cf", tar_file, "-C", scratch, "tree"], check=True)

        def fresh_target():
            shutil.rmtree(tar_target, ignore_errors=True)
            os.makedirs(tar_target)

        tar_create = best(tar_cf, args.repetitions)
        tar_extract = best(lambda: subprocess.run(["tar", "xf", tar_file, "-C", tar_target], check=True),
                           args.repetitions, before=fresh_target)

        print(f"NumPy {np.__version__}; best of {args.repetitions}")
        print(f"| {'measure':44} | {'velk':>10} | {'peer':>10} | {'peer / velk':>11} |")
        print("|" + "|".join("-" * w for w in (46, 12, 12, 13)) + "|")
        rows = [
            ("region copy, ns/sample (peer: ascontiguousarray)",
             velk["region_copy/transposed"] / samples * 1e9, numpy_copy / samples * 1e9),
            ("memcpy of the same bytes, ns/sample (no peer)",
             velk["region_copy/memcpy"] / samples * 1e9, float("nan")),
            ("Trevix pack, ms (peer: tar cf)", velk["trevix/pack"] * 1e3, tar_create * 1e3),
            ("Trevix unpack, ms (peer: tar xf)", velk["trevix/unpack"] * 1e3, tar_extract * 1e3),
        ]
        for label, mine, peer in rows:
            print(f"| {label:44} | {mine:10.3f} | {peer:10.3f} | {peer / mine:11.2f} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs bench_convert and times NumPy on the same pairs and sizes; prints one table.

Usage: convert_vs_numpy.py [--bench PATH] [--filter REGEX] [--min-time SECONDS]
                           [--repetitions N] [--json FILE]

Both sides are measured alike: the mean time per call over a batch of calls, best of N
batches (bench_convert: N repetitions of each benchmark).

Columns, all in million elements per second (higher is faster):
  velk     velk_dt_convert (bench_convert)
  memcpy   memcpy of max(bytes read, bytes written) per element
  astype   NumPy allocating a new array (astype, or the equivalent expression)
  copyto   NumPy writing into a preallocated array (np.copyto / out= forms)
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BENCH = os.path.join(HERE, "..", "build", "release", "bin", "bench_convert")

REAL = {"uint8": np.uint8, "int8": np.int8, "uint16": np.uint16, "int16": np.int16,
        "uint32": np.uint32, "int32": np.int32, "single": np.float32, "double": np.float64,
        "uint64": np.uint64, "int64": np.int64}
CPLX = {"cplx_single": np.complex64, "cplx_double": np.complex128}
SIZE = {**{k: np.dtype(v).itemsize for k, v in REAL.items()},
        **{k: np.dtype(v).itemsize for k, v in CPLX.items()}, "rgb": 3, "packed": 4}


def values(name, n):
    """The same values the C++ benchmark converts: (i % 200) * 0.5."""
    base = (np.arange(n, dtype=np.float64) % 200) * 0.5
    if name in REAL:
        return base.astype(REAL[name])
    if name in CPLX:
        return (base + 1j * base).astype(CPLX[name])
    if name == "rgb":
        return (np.arange(3 * n, dtype=np.uint64) * 7).astype(np.uint8).reshape(n, 3)
    return (np.arange(n, dtype=np.uint64) * 0x01020304).astype(np.uint32)


def best_time(fn, batch_time=0.1, batches=3):
    """Seconds per call, measured as bench_convert measures: the mean over a batch of calls
    lasting at least batch_time, best of several batches."""
    fn()  # warm up (page faults, caches)
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-9)
    calls = max(1, int(batch_time / once))
    best = float("inf")
    for _ in range(batches):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def numpy_pair(mode, s, d, n):
    """Returns (astype seconds, copyto seconds) for one conversion of n elements."""
    if mode == "plain" and s == "rgb" and d == "packed":
        a = values("rgb", n)
        out = np.empty(n, np.uint32)
        tmp = np.empty(n, np.uint32)

        def alloc():
            return a[:, 0].astype(np.uint32) | a[:, 1].astype(np.uint32) << 8 | \
                a[:, 2].astype(np.uint32) << 16

        def into():
            np.copyto(out, a[:, 2])
            np.left_shift(out, 8, out=out)
            np.copyto(tmp, a[:, 1])
            np.bitwise_or(out, tmp, out=out)
            np.left_shift(out, 8, out=out)
            np.copyto(tmp, a[:, 0])
            np.bitwise_or(out, tmp, out=out)
        return best_time(alloc), best_time(into)
    if mode == "plain" and s == "packed" and d == "rgb":
        p = values("packed", n)
        out = np.empty((n, 3), np.uint8)

        def alloc():
            return np.stack([(p >> 16).astype(np.uint8), (p >> 8).astype(np.uint8),
                             p.astype(np.uint8)], axis=1)

        def into():
            np.copyto(out[:, 0], p >> 16, casting="unsafe")
            np.copyto(out[:, 1], p >> 8, casting="unsafe")
            np.copyto(out[:, 2], p, casting="unsafe")
        return best_time(alloc), best_time(into)
    if mode == "plain" and s in ("rgb", "packed"):
        a = values(s, n)
        out = np.empty_like(a)
        return best_time(lambda: a.copy()), best_time(lambda: np.copyto(out, a))
    if mode == "merge":
        re_, im = values(s, n), values(s, n)
        t = CPLX[d]
        out = np.empty(n, t)

        def alloc():
            r = np.empty(n, t)
            r.real = re_
            r.imag = im
            return r

        def into():
            out.real = re_
            out.imag = im
        return best_time(alloc), best_time(into)
    if mode == "split":
        c = values(s, n)
        t = REAL[d]
        o1, o2 = np.empty(n, t), np.empty(n, t)

        def alloc():
            return c.real.astype(t), c.imag.astype(t)

        def into():
            np.copyto(o1, c.real, casting="unsafe")
            np.copyto(o2, c.imag, casting="unsafe")
        return best_time(alloc), best_time(into)
    a = values(s, n)
    t = {**REAL, **CPLX}[d]
    out = np.empty(n, t)
    return (best_time(lambda: a.astype(t)),
            best_time(lambda: np.copyto(out, a, casting="unsafe")))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default=DEFAULT_BENCH)
    ap.add_argument("--filter", default="")
    ap.add_argument("--min-time", default="0.2")
    ap.add_argument("--repetitions", default="3")
    ap.add_argument("--json", help="use this bench_convert JSON output instead of running it")
    args = ap.parse_args()

    if args.json:
        with open(args.json) as f:
            report = json.load(f)
    else:
        cmd = [args.bench, "--benchmark_format=json", f"--benchmark_min_time={args.min_time}",
               f"--benchmark_repetitions={args.repetitions}"]
        if args.filter:
            cmd.append(f"--benchmark_filter=memcpy|{args.filter}")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        report = json.loads(out)

    best = {}  # benchmark name -> fastest repetition, in order of first appearance
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or "items_per_second" not in b:
            continue
        name = b.get("run_name", b["name"])
        best[name] = max(best.get(name, 0.0), b["items_per_second"])
    memcpy, rows = {}, []
    for name, rate in best.items():
        m = re.match(r"memcpy/(\d+)/(\d+)", name)
        if m:
            memcpy[(int(m.group(1)), int(m.group(2)))] = rate
            continue
        m = re.match(r"convert/(\w+)/(\w+)/(\w+)/(\d+)", name)
        if m:
            rows.append((m.group(1), m.group(2), m.group(3), int(m.group(4)), rate))

    print(f"NumPy {np.__version__}; rates in million elements per second")
    print(f"| {'pair':36} | {'n':>4} | {'velk':>8} | {'memcpy':>8} | {'astype':>8} | "
          f"{'copyto':>8} | {'velk/astype':>11} | {'velk/copyto':>11} |")
    print("|" + "|".join("-" * w for w in (38, 6, 10, 10, 10, 10, 13, 13)) + "|")
    slower = []
    for mode, s, d, n, velk in rows:
        read = SIZE[s] * (2 if mode == "merge" else 1)
        write = SIZE[d] * (2 if mode == "split" else 1)
        ref = memcpy.get((max(read, write), n), float("nan"))
        t_alloc, t_into = numpy_pair(mode, s, d, n)
        astype, copyto = n / t_alloc, n / t_into
        pair = f"{mode} {s} -> {d}"
        label = f"{n >> 20}M"
        print(f"| {pair:36} | {label:>4} | {velk / 1e6:8.0f} | {ref / 1e6:8.0f} | "
              f"{astype / 1e6:8.0f} | {copyto / 1e6:8.0f} | {velk / astype:11.2f} | "
              f"{velk / copyto:11.2f} |", flush=True)
        if velk < copyto:
            slower.append((pair, label, velk / copyto))
    print(f"\n{len(rows)} conversions; slower than NumPy copyto: {len(slower)}")
    for pair, label, r in slower:
        print(f"  {pair} {label}: {r:.2f}")


if __name__ == "__main__":
    sys.exit(main())

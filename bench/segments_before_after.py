#!/usr/bin/env python3
"""Compressed writing beside pigz, before and after: runs the segment benchmark of two
builds in turns, each run measuring the segments and their peers (pigz -p N, one zlib
stream) together, and prints the medians of the per-run ratios with the load average.

    bench/segments_before_after.py NEW_BENCH [OLD_BENCH] [--rounds N] [-- benchmark options]

NEW_BENCH and OLD_BENCH are bench_segments programs (for instance of build/release and of
a release build of main); options after "--" go to both, for instance
    -- --bytes=256M --dir=/dev/shm
The default filter takes image data at levels 1 and 6, 2, 4 and 8 jobs, 256 KiB blocks.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

DEFAULT_FILTER = r"write/image/L[16]/(zlib|pigz/p[248]|segment/p[248]/B256K)(/|$)"


def run(bench, options):
    command = [bench, "--benchmark_format=json"] + options
    if not any(o.startswith("--benchmark_filter") for o in options):
        command.append("--benchmark_filter=" + DEFAULT_FILTER)
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # The function's name, without what the run adds ("min_time:0.200", "real_time").
        parts = b["run_name"].split("/")
        name = "/".join(p for p in parts if ":" not in p and p != "real_time")
        times[name] = b["real_time"]
    return times


def main():
    args = sys.argv[1:]
    options = []
    if "--" in args:
        options = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("old", nargs="?")
    parser.add_argument("--rounds", type=int, default=3)
    a = parser.parse_args(args)
    builds = [("new", a.new)] + ([("old", a.old)] if a.old else [])
    ratios = {}  # (build, way/level, jobs) -> [segment time / pigz time, segment time / zlib time]
    loads = []
    for _ in range(a.rounds):
        for name, bench in builds:
            loads.append(os.getloadavg()[0])
            times = run(bench, options)
            for key, t in times.items():
                parts = key.split("/")
                if len(parts) != 6 or parts[3] != "segment":
                    continue
                base, jobs = "/".join(parts[:3]), parts[4]
                pigz = times.get(f"{base}/pigz/{jobs}")
                zlib = times.get(f"{base}/zlib")
                entry = ratios.setdefault((name, base, jobs), ([], []))
                if pigz:
                    entry[0].append(t / pigz)
                if zlib:
                    entry[1].append(t / zlib)
    print(f"load average (1 min) during the runs: {min(loads):.1f} to {max(loads):.1f}")
    print("time ratios, medians of the runs (below 1: faster than the peer)")
    print("| data/level | jobs | " + " | ".join(f"{n} / pigz -p N | {n} / zlib" for n, _ in builds) + " |")
    print("|---|---|" + "---|---|" * len(builds))
    for base, jobs in sorted({(b, j) for (_, b, j) in ratios}):
        cells = []
        for name, _ in builds:
            pigz, zlib = ratios.get((name, base, jobs), ([], []))
            cells += [f"{statistics.median(pigz):.2f}" if pigz else "-", f"{statistics.median(zlib):.3f}" if zlib else "-"]
        print(f"| {base} | {jobs} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

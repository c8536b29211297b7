#!/usr/bin/env python3
"""Remote calls and large messages beside their peers, for one build or two, as one table.

Usage: remote_before_after.py [--before DIR] [--after DIR] [--repetitions N] [--seconds S]
                              [--releases-only | --no-releases]

DIR is a release build folder (its bin/ holds bench_remote_transport, bench_remote_client,
bench_remote_server, bench_lyth_server and bench_remote_releases); --after defaults to
build/release of this tree.
Each figure is the median, over N interleaved repetitions, of our time over the peer's
measured in the same run:

- call: Remote::Client::call beside the same request sent and read on a bare socket, p50;
- notification: one notification beside the same text sent on a bare socket, mean;
- proxy call: the root proxy's version() beside a blocking raw caller, same server, p50;
- server round trip: a no-op call beside a plain Asio echo server, p50;
- echo 64 KiB, 1 MiB, 4 MiB: a string echoed through the server beside the Asio echo;
- call while streaming: the client's call to a peer that streams 100,000 notifications a
  second beside the same call to the same peer without the stream, p50;
- version() while 16 wait: a client's version() while 16 other clients wait on host
  futures beside the same call while none waits, p50.

A second table gives bench_remote_releases (8 threads calling without a pause, S seconds
per case, 30 by default): the calls per second of device(name) with a new object each call
and with the same object each call, and the ratio of each to version() calls per second in
the same run (its peer: no object handed out); the most releases held, the oldest held
release and the longest call; and the new-object callers' rate while one device("slow")
call lasts 5 s against their rate before it. Rates are medians of the N runs, the others
the worst of them.

With two builds the runs of the two alternate (before, after, before, ...), so both meet the
same load; the load average is printed with the table. A build without the combined
benchmarks (the client's call and notification measured apart from the raw socket's) gives
the ratio of the two medians instead; a figure that a build has no benchmark for is "-".
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

FIGURES = [
    # (label, program, filter)
    ("call (client / raw socket, p50)", "bench_remote_transport", "BM_Call"),
    ("notification (client / raw socket)", "bench_remote_transport", "BM_Notify"),
    ("proxy call (proxy / raw caller, p50)", "bench_remote_client", "BM_ProxyRoundTrip"),
    ("server round trip (server / Asio echo, p50)", "bench_remote_server", "BM_RoundTrip"),
    ("echo 64 KiB (server / Asio echo)", "bench_remote_server", "BM_Echo/65536/"),
    ("echo 1 MiB (server / Asio echo)", "bench_remote_server", "BM_Echo/1048576/"),
    ("echo 4 MiB (server / Asio echo)", "bench_remote_server", "BM_Echo/4194304/"),
    ("call while streaming (streamed / quiet, p50)", "bench_remote_transport",
     "BM_CallWhileStreaming/2000/"),
    ("version() while 16 wait (16 / none, p50)", "bench_lyth_server", "BM_WaitingFutures"),
]


def run(build, program, pattern, repetitions):
    if not os.path.exists(os.path.join(build, "bin", program)):
        return []
    command = [os.path.join(build, "bin", program), "--benchmark_format=json",
               f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    if not out.strip():
        return []  # nothing matched: a build from before the benchmark
    return [b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"]


def ratio(medians, pattern):
    for b in medians:
        for key in ("p50_ratio", "time_ratio"):
            if key in b:
                return b[key]
    # An older build: the client's figure and the raw socket's from separate benchmarks.
    times = {b["run_name"].split("/")[0]: b["real_time"] for b in medians}
    base = pattern.rstrip("/")
    ours, raw = times.get(base + "_Client"), times.get(base + "_Raw")
    return ours / raw if ours and raw else None


def figures(builds, repetitions):
    """{build name: {label: ratio}}, the builds' runs alternating figure by figure."""
    table = {name: {} for name, _ in builds}
    for label, program, pattern in FIGURES:
        filter_ = pattern + "(_Client|_Raw)?/" if pattern in ("BM_Call", "BM_Notify") else pattern
        for name, path in builds:
            table[name][label] = ratio(run(path, program, filter_, repetitions), pattern)
    return table


RELEASES_CASES = [("new object", "BM_NewObjects"), ("same object", "BM_SameObject")]


def releases(builds, repetitions, seconds):
    """{build name: {case: {counter: [value per run]}}}, the builds' runs alternating."""
    table = {name: {} for name, _ in builds}
    for _ in range(repetitions):
        for name, path in builds:
            program = os.path.join(path, "bin", "bench_remote_releases")
            if not os.path.exists(program):
                continue
            out = subprocess.run([program, f"--seconds={seconds}", "--benchmark_format=json",
                                  "--benchmark_enable_random_interleaving=true"],
                                 check=True, capture_output=True, text=True).stdout
            for b in json.loads(out)["benchmarks"]:
                case = table[name].setdefault(b["run_name"].split("/")[0], {})
                for key in ("calls_per_s", "most_held", "oldest_held_ms", "longest_call_ms",
                            "before_per_s", "during_per_s", "during_over_before"):
                    if key in b:
                        case.setdefault(key, []).append(b[key])
    return table


def print_releases(table, names, repetitions, seconds):
    print(f"\nreleases: 8 threads, {seconds} s per case, {repetitions} runs "
          "(rates: median; held, oldest, longest: worst)")
    print(f"{'figure':46}" + "".join(f"{n:>12}" for n in names))
    def cell(name, case, key, worst=False, ratio=False):
        values = table[name].get(case, {}).get(key)
        if not values:
            return f"{'-':>12}"
        if ratio:
            peer = table[name].get("BM_Values", {}).get("calls_per_s")
            return f"{statistics.median(values) / statistics.median(peer):>11.3f}x" if peer else f"{'-':>12}"
        value = max(values) if worst else statistics.median(values)
        return f"{value:>12.1f}"
    print(f"{'version() calls/s (the peer)':46}" +
          "".join(cell(n, "BM_Values", "calls_per_s") for n in names))
    for label, case in RELEASES_CASES:
        print(f"{label + ': calls/s':46}" + "".join(cell(n, case, "calls_per_s") for n in names))
        print(f"{label + ': calls/s over the peer':46}" +
              "".join(cell(n, case, "calls_per_s", ratio=True) for n in names))
        print(f"{label + ': most releases held':46}" +
              "".join(cell(n, case, "most_held", worst=True) for n in names))
        print(f"{label + ': oldest held release (ms)':46}" +
              "".join(cell(n, case, "oldest_held_ms", worst=True) for n in names))
        print(f"{label + ': longest call (ms)':46}" +
              "".join(cell(n, case, "longest_call_ms", worst=True) for n in names))
    slow = "BM_SlowCall"
    print(f"{'slow call: calls/s before it':46}" + "".join(cell(n, slow, "before_per_s") for n in names))
    print(f"{'slow call: calls/s while it lasts':46}" + "".join(cell(n, slow, "during_per_s") for n in names))
    print(f"{'slow call: while it lasts over before (x)':46}" +
          "".join(cell(n, slow, "during_over_before") for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before")
    parser.add_argument("--after", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=30)
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--releases-only", action="store_true")
    which.add_argument("--no-releases", action="store_true")
    args = parser.parse_args()
    builds = [("before", args.before)] if args.before else []
    builds.append(("after", args.after))
    load = os.getloadavg()
    table = figures(builds, args.repetitions) if not args.releases_only else None
    released = releases(builds, args.repetitions, args.seconds) if not args.no_releases else None
    load = [max(a, b) for a, b in zip(load, os.getloadavg())]
    names = [name for name, _ in builds]
    print(f"load average (highest of start and end): {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    if table:
        print(f"{'figure (ours / peer, median of ' + str(args.repetitions) + ')':46}" +
              "".join(f"{n:>10}" for n in names))
        for label, _, _ in FIGURES:
            cells = "".join(f"{table[n][label]:>9.2f}x" if table[n][label] else f"{'-':>10}"
                            for n in names)
            print(f"{label:46}{cells}")
    if released:
        print_releases(released, names, args.repetitions, args.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

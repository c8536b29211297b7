#!/usr/bin/env python3
"""Remote calls and large messages beside their peers, for one build or two, as one table.

Usage: remote_before_after.py [--before DIR] [--after DIR] [--repetitions N]

DIR is a release build folder (its bin/ holds bench_remote_transport, bench_remote_client,
bench_remote_server and bench_lyth_server); --after defaults to build/release of this tree.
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

With two builds the runs of the two alternate (before, after, before, ...), so both meet the
same load; the load average is printed with the table. A build without the combined
benchmarks (the client's call and notification measured apart from the raw socket's) gives
the ratio of the two medians instead; a figure that a build has no benchmark for is "-".
"""
import argparse
import json
import os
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before")
    parser.add_argument("--after", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    builds = [("before", args.before)] if args.before else []
    builds.append(("after", args.after))
    load = os.getloadavg()
    table = figures(builds, args.repetitions)
    load = [max(a, b) for a, b in zip(load, os.getloadavg())]
    names = [name for name, _ in builds]
    print(f"load average (highest of start and end): {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"{'figure (ours / peer, median of ' + str(args.repetitions) + ')':46}" +
          "".join(f"{n:>10}" for n in names))
    for label, _, _ in FIGURES:
        cells = "".join(f"{table[n][label]:>9.2f}x" if table[n][label] else f"{'-':>10}"
                        for n in names)
        print(f"{label:46}{cells}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Times the Application class of _lythpy against the test host in another process, beside
its C++ peer, in one run; prints a table of ratios.

Usage: python_application.py [--build-dir DIR] [--repeat N] [--calls N]

  Calls per second of version(), the smallest remote call, from Python (the wrapper: the
  JSON bridge, the interpreter lock released and taken back) beside the same call from C++
  (bench_lyth_call_rate, the client alone), both on one connection to one test host.

  Callbacks per second into Python: the host fires a measurement callback 20,000 times in a
  row; each call crosses the connection, takes the interpreter lock on a client I/O thread,
  calls a Python function and answers. Measured alone and while another Python thread
  spins (a pure Python loop that wants the interpreter lock all the time).

  --calls sets both counts (20,000 calls of version(), 20,000 callbacks).

The programs and the module come from --build-dir (default build/release, which
scripts/demo.sh configures with LYTH_BENCH=ON; `cmake --build build/release -j 4` builds
bench_lyth_call_rate there). Each figure is the best of N timings.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent


class Host:
    def __init__(self, program):
        self.process = subprocess.Popen([str(program), "0", 'Lyth.version="16.3"'],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]

    def __call__(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self("quit")
        self.process.wait()


def best_rate(run, count, repeat):
    best = min(_timed(run) for _ in range(repeat))
    return count / best


def _timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(HERE.parent / "build" / "release"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir)
    sys.path.insert(0, str(build / "python"))
    import _lythpy

    host = Host(build / "bin" / "lyth_test_host")
    rows = []
    try:
        host("record off")  # the journal would only grow
        cpp = subprocess.run([str(build / "bin" / "bench_lyth_call_rate"), f"--port={host.port}",
                              "--benchmark_format=json", f"--benchmark_repetitions={args.repeat}"],
                             check=True, capture_output=True, text=True)
        cpp_rate = max(b["items_per_second"] for b in json.loads(cpp.stdout)["benchmarks"]
                       if b.get("run_type") == "iteration")  # the best, as for Python

        app = _lythpy.get_application("127.0.0.1", host.port)
        calls = args.calls

        def python_calls():
            version = app.version
            for _ in range(calls):
                version()

        py_rate = best_rate(python_calls, calls, args.repeat)
        rows.append(("version() calls/s, Python", py_rate, "C++", cpp_rate))

        fired = []

        def on_measurement():
            fired.append(None)

        app.connect_measurement_cb(on_measurement, 0)
        callbacks = args.calls

        def fire():
            host(f"repeat {callbacks} fire measurement_cb")

        alone = best_rate(fire, callbacks, args.repeat)
        spinning = [True]

        def spin():
            n = 0
            while spinning[0]:
                n += 1

        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            contended = best_rate(fire, callbacks, args.repeat)
        finally:
            spinning[0] = False
            spinner.join()
        assert len(fired) == 2 * callbacks * args.repeat
        rows.append(("callbacks/s into Python, a thread spinning", contended, "none spinning", alone))
        del app
    finally:
        host.close()

    print(f"{'figure':46} {'value':>12} {'peer':>16} {'peer value':>12} {'ratio':>7}")
    for name, value, peer, peer_value in rows:
        print(f"{name:46} {value:12.0f} {peer:>16} {peer_value:12.0f} {value / peer_value:7.2f}")


if __name__ == "__main__":
    main()

"""A Python script driving a host application: the test host (a fake host that answers
every remote call, with results this script arranges through its standard input) is
started on a free port, and the script connects, lists measurements, reads a stack's
samples from the host's shared memory without a copy, and runs a measurement while a
callback arrives on one of the client's I/O threads.

    python examples/lyth_python_demo.py build/release/bin/lyth_test_host

It imports the package lythpy as installed by `pip install .`; scripts/demo.sh points
PYTHONPATH at build/release/python instead, where the build leaves the same package as
lythpy.py beside the extension module.
"""
import json
import subprocess
import sys
import threading
import time

import lythpy


class Host:
    def __init__(self, program):
        self.process = subprocess.Popen([program, "0", 'Lyth.version="16.3"'], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]

    def __call__(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline()).get("result")

    def close(self):
        self("quit")
        self.process.wait()


def session(host):
    app = lythpy.get_application("127.0.0.1", host.port)
    print(f"python: connected to {app.host()}:{host.port}, host version {app.version()}")

    host('script Lyth.measurement_names ["overview", "z-stack"]')
    print(f"python: measurements {app.measurement_names()}")

    segment = host("stack active_stack 4 640 480")  # uint16, 640 x 480
    stack = app.active_stack()
    data = stack.data()
    print(f"python: stack samples {data.dtype} {data.shape} mapped from shared memory "
          f"{segment[:8]}..., mean {data.mean():.1f}")

    arrived = []
    def on_end():
        arrived.append(threading.current_thread().name)
    app.connect_measurement_cb(on_end, lythpy.MeasurementSignal.end_measurement)
    host('script Lyth.start {"pending": "run"}')
    result = []
    runner = threading.Thread(target=lambda: result.append(app.run(app.measurement("overview"))))
    runner.start()
    while not any(c["method"] == "start" for c in host("journal")):
        time.sleep(0.01)
    host("fire measurement_cb")
    host("resolve run 0")
    runner.join()
    print(f"python: run gave {result[0]}, callback arrived on {arrived[0]!r} (a client I/O thread)")


def main(program):
    host = Host(program)
    try:
        session(host)  # its objects, and so the connection, are gone when it returns
    finally:
        host.close()


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print("usage: lyth_python_demo.py LYTH_TEST_HOST\n"
              "  LYTH_TEST_HOST: the test host program, e.g. build/release/bin/lyth_test_host",
              file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1])

#!/usr/bin/env python3
"""Times the Python module _lythpy beside its natural peers, in one run; prints ratios.

Usage: python_module.py [--module-dir DIR] [--swig SWIG] [--repeat N] [--elements N] [--calls N]

  json_value of a 1,000,000-element list (--elements) (ints, floats, strings mixed) beside
  json.loads(json.dumps(x)), the standard library's C-accelerated round trip.

  Calls of module functions beside a plain SWIG wrapper of an empty C++ function, built
  here with the same SWIG options (-builtin -threads, so it too releases the interpreter
  lock): json_value(None) (argument and result through the JSON bridge, lock kept) and
  test_to_json_value_string(None) (the bridge in, the lock released around the call, a
  str out), 200,000 calls each (--calls).

  The same wrappers on the interpreter's main thread beside the same calls on another
  thread (the peer): Query() (a constructor), test_to_json_value_string(1) (a conversion)
  and number_of_elements() of a local stack (a method of a remote interface, which sets up
  the main thread's Ctrl-C for a call that may wait for the host; on the local stack it
  waits for nothing, so the difference is that set-up).

The module comes from --module-dir (default: the optimised build of scripts/demo.sh,
build/release/python); SWIG from --swig (default: the interpreter's environment's, else
build/venv's, for an interpreter whose environment has none). Each figure is the best of N
timings.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import threading
import timeit

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_MODULE_DIR = HERE.parent / "build" / "release" / "python"
DEFAULT_SWIG = HERE.parent / "build" / "venv" / "bin" / "swig"


def best(stmt, number, repeat):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def best_on_another_thread(stmt, number, repeat):
    found = []
    thread = threading.Thread(target=lambda: found.append(best(stmt, number, repeat)))
    thread.start()
    thread.join()
    return found[0]


def plain_swig_module(workdir, swig):
    """Builds and imports a SWIG module with one empty function."""
    (workdir / "bench_noop.i").write_text(
        "%module bench_noop\n%inline %{\nvoid noop() {}\n%}\n")
    subprocess.run([str(swig), "-c++", "-python", "-builtin", "-threads", "-o",
                    str(workdir / "bench_noop_wrap.cxx"), str(workdir / "bench_noop.i")],
                   check=True)
    target = workdir / ("_bench_noop" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-std=c++20",
                    "-I" + sysconfig.get_paths()["include"],
                    str(workdir / "bench_noop_wrap.cxx"), "-o", str(target)], check=True)
    sys.path.insert(0, str(workdir))
    import _bench_noop
    return _bench_noop


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", default=str(DEFAULT_MODULE_DIR))
    own_swig = pathlib.Path(sys.executable).parent / "swig"
    parser.add_argument("--swig", default=str(own_swig if own_swig.exists() else DEFAULT_SWIG))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--elements", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=200_000)
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir)
    import _lythpy

    rows = []
    items = [i if i % 3 == 0 else (i * 0.5 if i % 3 == 1 else "s%d" % i)
             for i in range(args.elements)]
    ours = best(lambda: _lythpy.json_value(items), 1, args.repeat)
    peer = best(lambda: json.loads(json.dumps(items)), 1, args.repeat)
    rows.append((f"json_value({args.elements:.0e}-element list)", ours, "json.loads(json.dumps(x))",
                 peer))

    with tempfile.TemporaryDirectory() as tmp:
        noop = plain_swig_module(pathlib.Path(tmp), args.swig).noop
        n = args.calls
        base = best(noop, n, args.repeat)
        rows.append(("json_value(None)", best(lambda: _lythpy.json_value(None), n, args.repeat),
                     "SWIG noop()", base))
        rows.append(("test_to_json_value_string(None)",
                     best(lambda: _lythpy.test_to_json_value_string(None), n, args.repeat),
                     "SWIG noop()", base))

    import numpy
    stack = _lythpy.Stack(numpy.uint8, [1])
    on_threads = [("Query()", _lythpy.Query),
                  ("test_to_json_value_string(1)", lambda: _lythpy.test_to_json_value_string(1)),
                  ("Stack.number_of_elements()", stack.number_of_elements)]
    for name, call in on_threads:
        rows.append((name + " main", best(call, args.calls, args.repeat),
                     "same on another thread", best_on_another_thread(call, args.calls, args.repeat)))

    print(f"{'ours':36} {'time':>12}  {'peer':28} {'time':>12}  ratio")
    for name, t, peer_name, tp in rows:
        print(f"{name:36} {t * 1e6:10.3f}us  {peer_name:28} {tp * 1e6:10.3f}us  {t / tp:5.2f}")


if __name__ == "__main__":
    main()

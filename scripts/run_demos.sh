#!/usr/bin/env bash
# run_demos.sh BUILD_DIR PYTHONPATH PYTHON...: runs the three demonstrations of BUILD_DIR,
# the Python one with the command PYTHON..., which finds the package lythpy on PYTHONPATH.
# Stops at the first that fails; says of each that it passed, and how many passed last.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$1/bin pythonpath=$2; shift 2
"$bin/lyth_demo"
echo "demo lyth_demo: ok"
# The client half driving the test host, which runs as a process of its own.
bash "$here/scripts/client_demo.sh" "$bin/lyth_test_host" "$bin/lyth_client_demo"
echo "demo lyth_client_demo: ok"
# A Python script driving the test host through the extension module.
PYTHONPATH="$pythonpath" "$@" "$here/examples/lyth_python_demo.py" "$bin/lyth_test_host"
echo "demo lyth_python_demo.py: ok"
echo "demos: 3 passed"

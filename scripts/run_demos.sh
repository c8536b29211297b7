#!/usr/bin/env bash
# run_demos.sh BUILD_DIR PYTHON PYTHONPATH: runs the three demonstrations of BUILD_DIR, the
# Python one with PYTHON, finding the package lythpy on PYTHONPATH. Stops at the first
# that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$1/bin python=$2 pythonpath=$3
"$bin/lyth_demo"
# The client half driving the test host, which runs as a process of its own.
"$bin/lyth_client_demo" "$bin/lyth_test_host"
# A Python script driving the test host through the extension module.
PYTHONPATH="$pythonpath" "$python" "$here/examples/lyth_python_demo.py" "$bin/lyth_test_host"

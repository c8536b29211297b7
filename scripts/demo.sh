#!/usr/bin/env bash
# Installs what is missing, builds the libraries (optimised) and runs the demonstration.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}

bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DLYTH_TESTS=OFF \
      -DLYTH_BENCH=ON -DPython3_EXECUTABLE="$build/venv/bin/python" >/dev/null
cmake --build "$build/release" -j "$(nproc)"
"$build/release/bin/lyth_demo"
# The client half driving the test host, which runs as a process of its own.
"$build/release/bin/lyth_client_demo" "$build/release/bin/lyth_test_host"
# A Python script driving the test host through the extension module.
PYTHONPATH="$build/release/python" "$build/venv/bin/python" "$here/examples/lyth_python_demo.py" \
  "$build/release/bin/lyth_test_host"

#!/usr/bin/env bash
# Installs what is missing, builds the libraries (optimised) and runs the demonstration.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}

bash "$here/scripts/setup.sh"
# Configured with the benchmarks, so that `cmake --build build/release` builds them as well
# later on; only the demonstration's own programs are built now.
cmake -S "$here" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DLYTH_TESTS=OFF \
      -DLYTH_BENCH=ON -DLYTH_PYTHON=ON -DPython3_EXECUTABLE="$build/venv/bin/python" >/dev/null
# A job of this optimised build may take 1.2 GB: CMAKE_BUILD_PARALLEL_LEVEL, when
# set, is the number of jobs; else every core.
cmake --build "$build/release" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target lyth_demo lyth_client_demo _lythpy
bash "$here/scripts/run_demos.sh" "$build/release" "$build/release/python" "$build/venv/bin/python"

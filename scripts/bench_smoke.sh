#!/usr/bin/env bash
# bench_smoke.sh BUILD_DIR PYTHON...: runs every benchmark of BUILD_DIR once on its smallest
# sizes, with random interleaving and JSON output, and the bench/*.py scripts on small sizes
# with the command PYTHON... (an interpreter that can import BUILD_DIR's module). A check
# that each still runs to its end without an error, not a measurement: the figures are
# thrown away. Stops at the first that fails, with a last line that names the program, the
# case and its error message.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift
python=("$@")
bin=$build/bin
source "$here/scripts/scratch.sh"
scratch_dir out
# One iteration of each case is enough; JSON so that an error a case reports is seen.
common=(--benchmark_enable_random_interleaving=true --benchmark_format=json
        --benchmark_min_time=0.001)
ran=0

# The JSON report on standard output is whole, names some case, and no case failed; else
# why not, on standard error: each case that failed with its error message.
check_json() {
  "${python[@]}" - "$1" <<'EOF'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except ValueError as e:
    sys.exit(f"its report is no whole JSON ({e})")
if "benchmarks" in report:
    failed = [case["name"] + ": " + case.get("error_message", "")
              for case in report["benchmarks"] if case.get("error_occurred")]
    if failed:
        sys.exit("; ".join(failed))
    if not report["benchmarks"]:
        sys.exit("no case ran")
elif report.get("passed") is not True:
    sys.exit("not passed: " + json.dumps(report))
EOF
}

# failed WHAT WHY OUTPUT: what the program said last, then one line that names the program
# and why it failed, which the test command's summary repeats; ends the run.
failed() {
  tail -30 "$3"
  echo "$1: FAILED: $2"
  exit 1
}

# bench NAME ARGS...: bench_NAME with ARGS; its standard output must be a JSON report.
bench() {
  local name=$1; shift
  local t0=$SECONDS status=0 why
  "$bin/bench_$name" "$@" >"$out/$name.json" 2>"$out/$name.err" || status=$?
  why=$(check_json "$out/$name.json" 2>&1) && [ "$status" -eq 0 ] && {
    ran=$((ran + 1)); echo "bench $name: ok ($((SECONDS - t0)) s)"; return 0
  }
  # A program that ended badly has likely left no whole report: its status and its last
  # line on standard error say more.
  [ "$status" -eq 0 ] || why="exit status $status: $(grep -v '^[[:space:]]*$' "$out/$name.err" | tail -n 1)"
  failed "bench $name" "$why" "$out/$name.err"
}

# script NAME ARGS...: bench/NAME.py with ARGS; a failure's last line (the exception) says why.
script() {
  local name=$1; shift
  local t0=$SECONDS status=0
  "${python[@]}" "$here/bench/$name.py" "$@" >"$out/$name.txt" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    ran=$((ran + 1)); echo "bench/$name.py: ok ($((SECONDS - t0)) s)"; return 0
  fi
  failed "bench/$name.py" "exit status $status: $(grep -v '^[[:space:]]*$' "$out/$name.txt" | tail -n 1)" \
    "$out/$name.txt"
}

bench compact "${common[@]}" --bytes=1M
bench convert "${common[@]}" '--benchmark_filter=/1048576(/|$)'
bench future_waits "${common[@]}" --divide_counts=50
bench json "${common[@]}" --divide_counts=100
bench lyth_server "${common[@]}" --divide_counts=20
bench ome_image "${common[@]}" --divide_counts=100
bench ome_organisation "${common[@]}" '--benchmark_filter=/100(/|$)'
bench ome_references "${common[@]}" '--benchmark_filter=/100(/|$)'
bench prop_xml "${common[@]}"
bench props "${common[@]}" '--benchmark_filter=^[a-z_]+$|/1024(/|$)|/16(/|$)'
bench remote_client "${common[@]}"
bench remote_releases "${common[@]}" --seconds=0.2 --slow=0.2
bench remote_server "${common[@]}" '--benchmark_filter=^BM_RoundTrip|/1/|BM_Echo/64/'
# All but the stream without pause, whose one call waits while the client works through the
# megabytes of notifications that the socket buffers hold: seconds under the sanitizers.
bench remote_transport "${common[@]}" '--benchmark_filter=-^BM_CallWhileStreaming/0/'
bench server_load 4 200 --rounds=2 --limit-ms=0 --benchmark_format=json
bench stacks "${common[@]}" --frames=1 --dirs=2
bench xml_element_map "${common[@]}"
[ -x "$bin/bench_python_bridge" ] &&
  bench python_bridge "${common[@]}" '--benchmark_filter=^(tag|memcpy|memcpy_warm|numpy_copy)$|/1048576(/|$)'
bench segments "${common[@]}" --bytes=64K
bench shared_arrays "${common[@]}" '--benchmark_filter=/1048576$'
bench vbf_file "${common[@]}" --bytes=64K --zbytes=64K

# The scripts, which run bench_convert, bench_stacks and bench_lyth_call_rate beside their
# peers.
script convert_vs_numpy --bench "$bin/bench_convert" --filter 'convert/plain/uint16/double/1048576$' \
       --min-time 0.001 --repetitions 1
script stacks_vs_peers --bench "$bin/bench_stacks" --repetitions 1 --frames 1 --dirs 2
script python_module --module-dir "$build/python" --repeat 1 --elements 1000 --calls 100
script python_application --build-dir "$build" --repeat 1 --calls 100
echo "bench: $ran passed, 0 failed"

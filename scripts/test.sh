#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: unit tests, the Python tests, the
# demonstrations, one short run of every benchmark, the wheel on the oldest supported
# Python, the programs that start threads under ThreadSanitizer, and the fuzz targets
# (their corpora replayed, then short runs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}
# Jobs of the builds: CMAKE_BUILD_PARALLEL_LEVEL when set (a job may take 1.5 GB),
# else every core; the tests run on every core, or CTEST_PARALLEL_LEVEL.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# Seconds each step took, on one line each, so that a slow run shows where its time went.
# Every run ends with the summary of the stages that ran and the line "all: N passed, N
# failed", a run that a failure cut short too: `stage` names the stage that runs (with
# `stage_log`, its log, where its counts are read from if it fails), `stage_passed` what it
# has counted so far, `passed` what the stages that are over counted, and `summary` says
# what each of them counted.
step_start=$SECONDS
stage=setup stage_log="" stage_passed=0 passed=0 summary=() wheel_pid=""
# starting NAME [LOG]: the stage NAME runs now.
starting() { stage=$1 stage_log=${2:-} stage_passed=0; }
# took NAME [PASSED]: the stage NAME is over, and PASSED of what it ran passed.
took() {
  echo "time: $1 $((SECONDS - step_start)) s"; step_start=$SECONDS
  summary+=("$1${2:+: $2 passed}"); passed=$((passed + ${2:-0})); stage=""
}
# The passed and failed counts that the log of a failed stage shows, as "P F": ctest's or
# pytest's summary, a "NAME: P passed, F failed" line, or else the "NAME: ok" lines of
# what passed, and the stage itself as what failed.
counts_of_failed_stage() {
  local log=$1 p f
  [ -f "$log" ] || { echo "0 1"; return 0; }
  if f=$(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -1) &&
     [ -n "$f" ]; then
    set -- $f; echo "$(($2 - $1)) $1"; return 0
  fi
  p=$(sed -n 's/^=* *\(.* \)\{0,1\}\([0-9][0-9]*\) passed.*/\2/p' "$log" | tail -1)
  f=$(sed -n 's/^=* *\([0-9][0-9]*\) failed.*/\1/p; s/.*[ ,]\([0-9][0-9]*\) failed.*/\1/p' "$log" | tail -1)
  if [ -n "$f" ] && [ "$f" -gt 0 ]; then echo "${p:-0} $f"; return 0; fi
  echo "$(grep -c ': ok\b' "$log" || true) 1"
}
# On every exit: the wheel's build stops, and the summary is printed; the exit status stays
# that of what failed.
finish() {
  local status=$? failed=0 counts
  [ -z "$wheel_pid" ] || kill "$wheel_pid" 2>/dev/null || true
  echo "summary:"
  for line in "${summary[@]}"; do echo "  $line"; done
  if [ "$status" -ne 0 ]; then
    counts=$(counts_of_failed_stage "$stage_log")
    stage_passed=$((stage_passed + ${counts% *})); failed=$(( ${counts#* } > 0 ? ${counts#* } : 1 ))
    passed=$((passed + stage_passed))
    echo "  ${stage:-after the last stage}: $stage_passed passed, $failed failed: FAILED (exit status $status)"
  fi
  echo "all: $passed passed, $failed failed"
  exit "$status"
}
trap finish EXIT
# A list of targets as CMake takes it on its command line: "a;b;c".
cmake_list() { local IFS=';'; echo "$*"; }

bash "$here/scripts/setup.sh"
took setup

# Line tables are all that sanitizer reports need; full debug information would double
# the build's time and size. The ThreadSanitizer build compiles once more what it runs, at
# -O1 (its runs are slow unoptimised); the fuzz build at -O0, which halves clang's time
# with its instrumentation and leaves the short runs enough executions.
light_debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
light_opt=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")

# One sanitized tree for the tests, the demonstrations and the benchmarks' short runs.
starting "sanitized build"
cmake -S "$here" -B "$build/test" -DCMAKE_BUILD_TYPE=Debug "${light_debug[@]}" -DLYTH_SANITIZE=ON \
      -DPython3_EXECUTABLE="$build/venv/bin/python" -DLYTH_PYTHON=ON -DLYTH_BENCH=ON >/dev/null
cmake --build "$build/test" -j "$jobs"
took "sanitized build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
starting ctest "$build/ctest.log"
(cd "$build/test" && ctest --output-on-failure -j "$test_jobs") | tee "$build/ctest.log"
unit_total=$(sed -n 's/.*tests passed.* out of \([0-9]*\).*/\1/p' "$build/ctest.log" | tail -1)
took ctest "${unit_total:-0}"

# The Python module's tests run on the venv's interpreter against the sanitized module.
# The interpreter itself is not sanitized, so the runtime is preloaded, with libstdc++
# (whose throw the runtime intercepts); the interpreter's own allocations at exit are
# not leaks of ours.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/test/CMakeCache.txt")
sanitized_python=(env "LD_PRELOAD=$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
                  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 "$build/venv/bin/python")
starting pytest "$build/pytest.log"
LYTHPY_BUILD_DIR="$build/test" "${sanitized_python[@]}" -m pytest -q -p no:cacheprovider \
  "$here/tests/python" | tee "$build/pytest.log"
py_total=$(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$build/pytest.log" | tail -1)
took pytest "${py_total:-0}"

# The demonstrations of scripts/demo.sh, on the sanitized build.
starting demos "$build/demos.log"
bash "$here/scripts/run_demos.sh" "$build/test" "$build/test/python" "${sanitized_python[@]}" |
  tee "$build/demos.log"
demo_total=$(sed -n 's/^demos: \([0-9]*\) passed.*/\1/p' "$build/demos.log")
took demos "$demo_total"

# `pip install .` with the oldest supported Python on the machine (3.11 on Debian 12): the
# wheel builds (incrementally, in build/wheel), installs, imports, and the Python tests that
# need no host and the Python demonstration run against the installed package. This checks
# the packaging and the oldest interpreter's C API, not the code (the tests above did), so
# it is built unoptimised; a plain `pip install .` builds it optimised. SWIG is the main
# environment's. It builds while the benchmarks run, which leave a core idle most of the time.
oldest=$build/venv-oldest/bin/python
starting benchmarks "$build/bench.log"
rm -rf "$build/wheel-check" "$build"/dist/lythpy-*.whl
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$oldest" -m pip wheel "$here" -q --no-deps --no-build-isolation \
  -Cbuild-dir="$build/wheel/{wheel_tag}" -Ccmake.build-type=Debug \
  -Ccmake.define.CMAKE_C_FLAGS_DEBUG=-O0 -Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-O0 \
  -Ccmake.define.LYTH_SWIG_EXECUTABLE="$build/venv/bin/swig" -w "$build/dist" >"$build/wheel.log" 2>&1 &
wheel_pid=$!

# Every benchmark once, on its smallest sizes: that it still runs, not how fast.
bash "$here/scripts/bench_smoke.sh" "$build/test" "${sanitized_python[@]}" | tee "$build/bench.log"
bench_total=$(sed -n 's/^bench: \([0-9]*\) passed.*/\1/p' "$build/bench.log")
took benchmarks "$bench_total"

starting wheel "$build/pytest-oldest.log"
rm -f "$build/pytest-oldest.log"
wait "$wheel_pid" || { wheel_pid=""; cat "$build/wheel.log"; echo "wheel: the build FAILED"; exit 1; }
wheel_pid=""
"$oldest" -m pip install -q --no-deps --target "$build/wheel-check" "$build"/dist/lythpy-*.whl
(cd "$build" && PYTHONPATH="$build/wheel-check" "$oldest" -c \
  'import sys, lythpy; assert lythpy.json_value((1, 2)) == [1, 2]
print("wheel: lythpy imports on Python", sys.version.split()[0])')
(cd "$build" && PYTHONPATH="$build/wheel-check" LYTHPY_INSTALLED=1 \
  "$oldest" -m pytest -q -p no:cacheprovider "$here/tests/python") | tee "$build/pytest-oldest.log"
oldest_total=$(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$build/pytest-oldest.log" | tail -1)
py_total=$(( py_total + oldest_total ))
stage_passed=$oldest_total stage_log=""
PYTHONPATH="$build/wheel-check" "$oldest" "$here/examples/lyth_python_demo.py" "$build/test/bin/lyth_test_host"
demo_total=$((demo_total + 1))
took wheel $((oldest_total + 1))

# Every test program whose own process starts threads runs once more under
# ThreadSanitizer (test_VelkIo_props: its deep walks run on a thread with a small stack);
# the tree builds those programs alone. The others start none, or only child processes.
tsan_tests=(test_VelkIo_core test_VelkIo_data_arrays test_VelkIo_data_bf test_VelkIo_props
            test_remote_transport test_remote_objects_server test_remote_objects_client
            test_remote_objects_client_alloc test_remote_transport_alloc
            test_remote_transport_alloc_waits test_python test_served_through_exit)
starting "tsan build"
cmake -S "$here" -B "$build/tsan" "${light_opt[@]}" -DLYTH_TSAN=ON \
      -DPython3_EXECUTABLE="$build/venv/bin/python" -DLYTH_PYTHON=ON \
      -DLYTH_GROUP="$(cmake_list "${tsan_tests[@]}")" >/dev/null
cmake --build "$build/tsan" -j "$jobs" --target lyth_group
took "tsan build"
starting tsan
tsan_total=0
# Two cases of test_VelkIo_props build and walk trees thousands of levels deep on their one
# thread of a small stack; they take well over a minute under ThreadSanitizer and have
# nothing to race, so only the sanitized build above runs them.
declare -A tsan_filter=([test_VelkIo_props]='-DeepTrees.JsonFormAndText:XmlExport.DeepTrees')
for t in "${tsan_tests[@]}"; do
  (cd "$build/tsan" && LYTH_TEST_DATA="$here/tests/data" \
     TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "tests/$t" --gtest_brief=1 \
     --gtest_filter="${tsan_filter[$t]:-*}")
  tsan_total=$(( tsan_total + 1 )) stage_passed=$(( stage_passed + 1 ))
done
# The stress cases of the transport run many times more: many callers amid a stream whose
# peer then ends (with slow callbacks too), a caller amid slow callbacks, clients that
# half-close, failures reported while calls wait or are made, a server's reason for
# closing, waits on host futures that hold no thread, from greedy and vanished clients,
# stops from host code, connections closed while their messages are read, clients that
# read none of their replies, requests read before the release of their object, a closed
# connection's place against the limit, a long write that meets a close, callers that sleep
# while another reads and one woken as the reading is left behind callbacks, answers read
# past requests held at the waits' limit, and such requests of several connections against
# the budget they share, a stop that meets a connection failing on its own, and one that
# meets the I/O thread out of memory, a close that wakes the requests waiting for releases.
# A race shows in some runs only.
(cd "$build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 tests/test_remote_transport \
   --gtest_filter='Client.ManyCallers*:Client.AFailure*:Client.ACall*:Client.CallersThatWait*:Client.AServers*:Shared_Responses.ReportStates:Read_Right.*:Read_Gate.*:Server.AnAnswerIsReadPast*:Server.RequestsHeldPast*:Server.RequestsHeldAt*:Server.RequestsBefore*:Server.WaitsOf*:Server.AWait*:Server.ConnectionsClosedWhileReading*:Server.UnsentMessagesOfAllConnections*:Server.AnswersAreRead*:Server.ConnectionsBeyondTheLimit*:Server.AWriteInProgress*:Client.AClosedConnectionWakes*' \
   --gtest_repeat=5 --gtest_brief=1)
stage_passed=$(( stage_passed + 1 ))
(cd "$build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 tests/test_remote_objects_server \
   --gtest_filter='Dispatch.Future*:Future_Waits.*:Objects.ARequestReadBefore*:Objects.AnObjectHeld*' \
   --gtest_repeat=5 --gtest_brief=1)
(cd "$build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   tests/test_remote_transport_alloc_waits --gtest_filter='StopFailure.*' --gtest_repeat=5 \
   --gtest_brief=1)
# Threads of a client that share remote objects or take new ones in every call, whose
# releases wait for the requests that may hand the objects out again and hold back the
# requests made after those (inside callbacks too, and when the connection ends).
(cd "$build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 tests/test_remote_objects_client \
   --gtest_filter='With_Test_Host.ThreadsThatShare*:With_Test_Host.ThreadsThatTake*:Proxy.ARelease*' \
   --gtest_repeat=5 --gtest_brief=1)
tsan_total=$(( tsan_total + 4 ))
echo "tsan: $tsan_total programs passed"
took tsan "$tsan_total"

# The fuzz targets (clang build with libFuzzer): each replays its corpus, regressions
# included, then runs for a few seconds.
if ls "$here"/fuzz/*.cpp >/dev/null 2>&1; then
  starting "fuzz build"
  CC=clang CXX=clang++ cmake -S "$here" -B "$build/fuzz" -DCMAKE_BUILD_TYPE=Debug "${light_debug[@]}" \
        -DLYTH_FUZZ=ON -DLYTH_TESTS=OFF -DLYTH_PYTHON=OFF \
        -DLYTH_GROUP="$(cmake_list $(cd "$here/fuzz" && ls *.cpp | sed 's/^/fuzz_/; s/\.cpp$//'))" >/dev/null
  cmake --build "$build/fuzz" -j "$jobs" --target lyth_group
  took "fuzz build"
  # About a minute in all, however many targets there are.
  targets=$(ls "$here"/fuzz/*.cpp | wc -l)
  starting fuzz "$build/fuzz.log"
  bash "$here/scripts/fuzz.sh" "$build/fuzz" $(( targets > 6 ? 60 / targets : 10 )) | tee "$build/fuzz.log"
  fuzz_total=$(sed -n 's/^fuzz: \([0-9]*\) passed.*/\1/p' "$build/fuzz.log")
  took fuzz "$fuzz_total"
fi
# The summary and the line "all: N passed, 0 failed" follow (finish).

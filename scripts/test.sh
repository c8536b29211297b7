#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: unit tests, the Python tests, the
# demonstrations, one short run of every benchmark, the wheel on the oldest supported
# Python, the programs that start threads under ThreadSanitizer, and the fuzz targets
# (their corpora replayed, then short runs).
#
# LYTH_TEST_STAGES, a comma-separated list of stage names, runs those stages alone, in
# their usual order, on the trees that earlier runs built: LYTH_TEST_STAGES=pytest,demos.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}
# Jobs of the builds: CMAKE_BUILD_PARALLEL_LEVEL when set (a job may take 1.5 GB),
# else every core; the tests run on every core, or CTEST_PARALLEL_LEVEL.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

all_stages=(setup "sanitized build" ctest pytest demos benchmarks wheel "tsan build" tsan
            "fuzz build" fuzz)
stages=${LYTH_TEST_STAGES:-}
if [ -n "$stages" ]; then
  IFS=, read -ra wanted <<<"$stages"
  for name in "${wanted[@]}"; do
    known=0
    for s in "${all_stages[@]}"; do [ "$name" = "$s" ] && known=1; done
    [ "$known" = 1 ] || { echo "LYTH_TEST_STAGES: no stage \"$name\"; the stages are: $(
      IFS=,; echo "${all_stages[*]}")" >&2; exit 2; }
  done
fi
selected() { [ -z "$stages" ] || [[ ",$stages," == *",$1,"* ]]; }

# Seconds each step took, on one line each, so that a slow run shows where its time went.
# Every run ends with the summary of the stages that ran, each with what it counted, and
# the line "all: N passed, N failed" (", N skipped" when tests skipped themselves), a run
# that a failure or a signal cut short too. `begin` names the stage that runs, the kind of
# its log and the log, from which `counts` reads what passed, failed and skipped, while it
# runs too; `took` ends it; `summary` says what each stage that is over counted, and
# `passed`, `failed` and `skipped` sum them up.
stage="" stage_kind="" stage_log="" step_start=$SECONDS
summary=() passed=0 failed=0 skipped=0
interrupted="" finishing="" stopping=() wheel_job="" run_tmp=""

# counts KINDS LOG: "P F S", what passed, failed and skipped as LOG shows it so far. KINDS
# (one or more, separated by spaces) say what to read: ctest (its line per test), pytest
# (its summary, else the progress characters of a run that was cut short), gtest (the
# "[  PASSED  ] N tests" and "[  SKIPPED ] N tests" lines and the line of each failed test
# of programs run with --gtest_brief), ok (the "demo NAME:
# ok", "bench NAME: ok" and "fuzz NAME: ok" lines, and those that say FAILED), none.
counts() {
  [ -f "$2" ] || { echo "0 0 0"; return 0; }
  awk -v kinds=" $1 " '
    function is(kind) { return index(kinds, " " kind " ") > 0 }
    is("ctest") && /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
      if (/ Passed +[0-9.]+ sec$/) p++
      else if (/\*\*\*Skipped +[0-9.]+ sec$/ || /Not Run \(Disabled\)/) s++
      else f++
    }
    is("pytest") && /^(=+ )?[0-9]+ [a-z]+(, [0-9]+ [a-z]+)* in [0-9.]+s/ {
      summary = 1; sp = sf = ss = 0
      line = $0; sub(/^=+ /, "", line); sub(/ in [0-9.]+s.*/, "", line)
      n = split(line, parts, ", ")
      for (i = 1; i <= n; i++) {
        split(parts[i], c, " ")
        if (c[2] ~ /^(passed|xfailed|xpassed)$/) sp += c[1]
        else if (c[2] ~ /^(failed|errors?)$/) sf += c[1]
        else if (c[2] == "skipped") ss += c[1]
      }
    }
    is("pytest") && /^[.sFExX]+( +\[ *[0-9]+%\])?$/ {
      line = $0; sub(/ .*/, "", line)
      pp += gsub(/[.xX]/, "", line); ps += gsub(/s/, "", line); pf += gsub(/[FE]/, "", line)
    }
    is("gtest") && /^\[  PASSED  \] [0-9]+ tests?\./ { p += $4 }
    is("gtest") && /^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$/ { f++ }
    is("gtest") && /^\[  SKIPPED \] [0-9]+ tests?[.,]/ { s += $4 }
    is("ok") && /^(demo|bench|fuzz)[^:]*: ok( |$)/ { p++ }
    is("ok") && /^(demo|bench|fuzz)[^:]*: FAILED/ { f++ }
    END {
      if (summary) { p += sp; f += sf; s += ss } else { p += pp; f += pf; s += ps }
      print p + 0, f + 0, s + 0
    }' "$2"
}
# tally P F S [FAILED]: "P passed, F failed, S skipped"; the failed left out when there are
# none and FAILED is not given, the skipped when there are none.
tally() {
  local text="$1 passed"
  if [ "$2" -gt 0 ] || [ -n "${4:-}" ]; then text+=", $2 failed"; fi
  [ "$3" -eq 0 ] || text+=", $3 skipped"
  echo "$text"
}

# begin NAME KINDS LOG: the stage NAME runs now; its work's output goes to LOG (/dev/null
# for a stage that counts nothing: KINDS none).
begin() {
  stage=$1 stage_kind=$2 stage_log=$3 step_start=$SECONDS
  [ "$stage_log" = /dev/null ] || : >"$stage_log"
}
# took: the stage is over and everything it ran passed.
took() {
  local p f s
  read -r p f s < <(counts "$stage_kind" "$stage_log")
  echo "time: $stage $((SECONDS - step_start)) s"
  if [ "$stage_kind" = none ]; then summary+=("$stage"); else summary+=("$stage: $(tally "$p" "$f" "$s")"); fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s)) stage=""
}

# run COMMAND...: runs COMMAND (a program, or a function of this file) as the work of the
# stage, in a process group of its own: a signal to this script is passed on to the whole
# group once, whether it came from a terminal's Ctrl-C (which reaches only the terminal's
# foreground group, this script's) or to this script's process alone, as CI runners send
# it (stop_jobs); ctest would die of it at once and leave its tests running. Its input is
# empty; its output is shown and appended to the stage's log by a tee that the signals
# leave running, so that the log keeps what the work says as it ends. A failure of COMMAND
# ends the run with its status.
run() {
  local status=0
  set -m
  { "$@" </dev/null 2>&1 | { trap '' INT TERM HUP; exec tee -a "$stage_log"; }; } &
  set +m
  wait "$!" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
}

# Whether a process of the process group $1 still runs (a zombie that its parent has yet to
# collect does not).
group_runs() {
  local stat rest state pgrp
  for stat in /proc/[0-9]*/stat; do
    read -r rest 2>/dev/null <"$stat" || continue
    rest=${rest##*) }           # "STATE PPID PGRP ...": the name before may hold anything
    state=${rest%% *} rest=${rest#* } rest=${rest#* } pgrp=${rest%% *}
    [ "$pgrp" = "$1" ] && [ "$state" != Z ] && return 0
  done
  return 1
}
# stop_jobs SIGNAL: sends SIGNAL to the process group of every job that still runs (a
# stage's work, the wheel's build), and waits until all their processes have ended, so
# that each has removed its scratch folders when the run ends. What is left of them half a
# minute on ignores the signal (tee does, and a script's background jobs ignore SIGINT) or
# hangs, and is killed. Only /proc tells when the processes of a group that are no children
# of this script's have ended, hence the polling.
stop_jobs() {
  local job deadline=$((SECONDS + 30))
  mapfile -t stopping < <(jobs -p)
  for job in "${stopping[@]}"; do kill -s "$1" -- "-$job" 2>/dev/null || true; done
  for job in "${stopping[@]}"; do
    while group_runs "$job"; do
      [ "$SECONDS" -lt "$deadline" ] || kill -KILL -- "-$job" 2>/dev/null || true
      sleep 0.1
    done
    wait "$job" 2>/dev/null || true
  done
}

# INT, TERM and HUP end the run: the stage's work gets the signal (finish). One that comes
# while the run ends (a second one, or the first while the run ends after a failure) kills
# what is left of the stages and lets the end go on, so that the summary is printed and the
# scratch folder goes; the run ends by the first signal that came.
on_signal() {
  if [ -n "$interrupted" ] || [ -n "$finishing" ]; then
    local job
    interrupted=${interrupted:-$1}
    for job in "${stopping[@]}"; do kill -KILL -- "-$job" 2>/dev/null || true; done
    return 0
  fi
  interrupted=$1
  exit
}
# On every exit: what still runs of the stages stops (the wheel's build after a failure,
# everything on a signal), the run's scratch folder goes, and the summary is printed, the
# stage that failed or was interrupted last, with what it counted so far. The exit status
# stays that of what failed; a run ended by a signal ends by that signal once the summary
# is out (status 128 + its number in a shell: 130 for INT).
finish() {
  local status=$? p f s
  finishing=1
  set +e
  stop_jobs "${interrupted:-TERM}"
  [ -z "$run_tmp" ] || rm -rf "$run_tmp"
  # The work cut short may have left its last line unfinished.
  [ -z "$stage" ] || [ ! -s "$stage_log" ] || [ -z "$(tail -c 1 "$stage_log")" ] || echo
  echo "summary:"
  for line in "${summary[@]}"; do echo "  $line"; done
  if [ -n "$interrupted" ]; then
    status=$((128 + $(kill -l "$interrupted")))
    if [ -n "$stage" ]; then
      read -r p f s < <(counts "$stage_kind" "$stage_log")
      passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
      if [ "$stage_kind" = none ]; then
        echo "  $stage: interrupted by SIG$interrupted"
      else
        echo "  $stage: $(tally "$p" "$f" "$s" failed): interrupted by SIG$interrupted"
      fi
    fi
  elif [ "$status" -ne 0 ]; then
    p=0 f=0 s=0
    [ -z "$stage" ] || read -r p f s < <(counts "$stage_kind" "$stage_log")
    [ "$f" -gt 0 ] || f=1
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    if [ -z "$stage" ] || [ "$stage_kind" = none ]; then
      echo "  ${stage:-after the last stage}: FAILED (exit status $status)"
    else
      echo "  $stage: $(tally "$p" "$f" "$s"): FAILED (exit status $status)"
    fi
    # What failed and why, as the stage's own line says it, where the summary is read.
    if [ -n "$stage" ] && [ -f "$stage_log" ] && [[ " $stage_kind " == *" ok "* ]]; then
      grep -E '^(demo|bench|fuzz)[^:]*: FAILED' "$stage_log" | tail -n 5 | sed 's/^/    /'
    fi
  fi
  echo "all: $passed passed, $failed failed$([ "$skipped" -eq 0 ] || echo ", $skipped skipped")${interrupted:+, interrupted}"
  if [ -n "$interrupted" ]; then
    trap - "$interrupted"
    kill -s "$interrupted" $$
  fi
  exit "$status"
}
trap finish EXIT
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "on_signal $signal" "$signal"
done
# Every scratch folder of the run lies in this one (TMPDIR), which goes with the run however
# it ends, so that a test killed outright leaves none behind either.
run_tmp=$(mktemp -d -t lyth-test.XXXXXX)
export TMPDIR=$run_tmp

# A list of targets as CMake takes it on its command line: "a;b;c".
cmake_list() { local IFS=';'; echo "$*"; }

if selected setup; then
  begin setup none /dev/null
  if [ "$(id -u)" -ne 0 ] && [ -t 0 ]; then
    # sudo may ask for a password on the terminal, which a group of its own could not read:
    # here a signal to this script alone waits for the setup to end.
    bash "$here/scripts/setup.sh"
  else
    run bash "$here/scripts/setup.sh"
  fi
  took
fi

# Line tables are all that sanitizer reports need; full debug information would double
# the build's time and size. The ThreadSanitizer build compiles once more what it runs, at
# -O1 (its runs are slow unoptimised); the fuzz build at -O0, which halves clang's time
# with its instrumentation and leaves the short runs enough executions.
light_debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
light_opt=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")

# One sanitized tree for the tests, the demonstrations and the benchmarks' short runs.
sanitized_build() {
  cmake -S "$here" -B "$build/test" -DCMAKE_BUILD_TYPE=Debug "${light_debug[@]}" -DLYTH_SANITIZE=ON \
        -DPython3_EXECUTABLE="$build/venv/bin/python" -DLYTH_PYTHON=ON -DLYTH_BENCH=ON >/dev/null
  cmake --build "$build/test" -j "$jobs"
}
if selected "sanitized build"; then
  begin "sanitized build" none /dev/null
  run sanitized_build
  took
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# ctest_skips XML: a line "skipped NAME: REASON" for every test that ctest's JUnit record
# XML says did not run. ctest shows no output of a test that passes or skips; the reason
# is GoogleTest's message after "FILE:LINE: Skipped", else the last line the test printed.
ctest_skips() {
  [ -f "$1" ] || return 0
  awk '
    function attribute(line, key) {
      if (!match(line, " " key "=\"[^\"]*\"")) return ""
      return substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
    }
    function text(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    function reason(   i, why) {
      if (status == "disabled") return "disabled"
      for (i = 1; i <= n; i++) if (out[i] ~ /:[0-9]+: Skipped$/) break
      if (i <= n) {
        for (i++; i <= n && out[i] != "" && out[i] !~ /^\[  SKIPPED \]/; i++)
          why = why (why == "" ? "" : " ") out[i]
        return why == "" ? "(no reason given)" : why
      }
      for (i = n; i >= 1; i--) if (out[i] ~ /[^ \t]/) return out[i]
      return message == "" ? "(no reason given)" : message
    }
    /<testcase / {
      name = text(attribute($0, "name")); status = attribute($0, "status")
      skipped = status == "notrun" || status == "disabled"; message = ""; n = 0; output = 0
    }
    !skipped { next }
    /<skipped / { message = text(attribute($0, "message")) }
    /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    output {
      ends = sub(/<\/system-out>.*/, "")
      if (!ends || $0 != "") out[++n] = text($0)
      if (ends) output = 0
    }
    /<\/testcase>/ { print "skipped " name ": " reason(); skipped = 0 }' "$1"
}
run_ctest() {
  local status=0 record="$build/ctest.xml"
  cd "$build/test" || return
  rm -f "$record"
  ctest --output-on-failure -j "$test_jobs" --output-junit "$record" || status=$?
  ctest_skips "$record"
  return "$status"
}
if selected ctest; then
  begin ctest ctest "$build/ctest.log"
  run run_ctest
  took
fi

# The Python module's tests run on the venv's interpreter against the sanitized module.
# The interpreter itself is not sanitized, so the runtime is preloaded, with libstdc++
# (whose throw the runtime intercepts); the interpreter's own allocations at exit are
# not leaks of ours.
sanitized_python=()
if selected pytest || selected demos || selected benchmarks; then
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/test/CMakeCache.txt")
  sanitized_python=(env "LD_PRELOAD=$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
                    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 "$build/venv/bin/python")
fi
if selected pytest; then
  begin pytest pytest "$build/pytest.log"
  run env LYTHPY_BUILD_DIR="$build/test" "${sanitized_python[@]}" -m pytest -q -rs -p no:cacheprovider \
    "$here/tests/python"
  took
fi

# The demonstrations of scripts/demo.sh, on the sanitized build.
if selected demos; then
  begin demos ok "$build/demos.log"
  run bash "$here/scripts/run_demos.sh" "$build/test" "$build/test/python" "${sanitized_python[@]}"
  took
fi

# `pip install .` with the oldest supported Python on the machine (3.11 on Debian 12): the
# wheel builds (incrementally, in build/wheel), installs, imports, and the Python tests that
# need no host and the Python demonstration run against the installed package. This checks
# the packaging and the oldest interpreter's C API, not the code (the tests above did), so
# it is built unoptimised; a plain `pip install .` builds it optimised. SWIG is the main
# environment's. It builds while the benchmarks run, which leave a core idle most of the
# time, in a process group of its own as a stage's work is.
oldest=$build/venv-oldest/bin/python
start_wheel_build() {
  rm -rf "$build/wheel-check" "$build"/dist/lythpy-*.whl
  set -m
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$oldest" -m pip wheel "$here" -q --no-deps --no-build-isolation \
    -Cbuild-dir="$build/wheel/{wheel_tag}" -Ccmake.build-type=Debug \
    -Ccmake.define.CMAKE_C_FLAGS_DEBUG=-O0 -Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-O0 \
    -Ccmake.define.LYTH_SWIG_EXECUTABLE="$build/venv/bin/swig" -w "$build/dist" \
    </dev/null >"$build/wheel.log" 2>&1 &
  set +m
  wheel_job=$!
}

# Every benchmark once, on its smallest sizes: that it still runs, not how fast.
if selected benchmarks; then
  begin benchmarks ok "$build/bench.log"
  if selected wheel; then start_wheel_build; fi
  run bash "$here/scripts/bench_smoke.sh" "$build/test" "${sanitized_python[@]}"
  took
fi

check_wheel() {
  "$oldest" -m pip install -q --no-deps --target "$build/wheel-check" "$build"/dist/lythpy-*.whl
  (cd "$build" && PYTHONPATH="$build/wheel-check" "$oldest" -c \
    'import sys, lythpy; assert lythpy.json_value((1, 2)) == [1, 2]
print("wheel: lythpy imports on Python", sys.version.split()[0])')
  (cd "$build" && PYTHONPATH="$build/wheel-check" LYTHPY_INSTALLED=1 \
    "$oldest" -m pytest -q -rs -p no:cacheprovider "$here/tests/python")
  PYTHONPATH="$build/wheel-check" "$oldest" "$here/examples/lyth_python_demo.py" "$build/test/bin/lyth_test_host"
  echo "demo lyth_python_demo.py on the wheel: ok"
}
if selected wheel; then
  begin wheel "pytest ok" "$build/pytest-oldest.log"
  [ -n "$wheel_job" ] || start_wheel_build
  wheel_status=0
  wait "$wheel_job" || wheel_status=$?
  if [ "$wheel_status" -ne 0 ]; then cat "$build/wheel.log"; echo "wheel: the build FAILED"; exit 1; fi
  run check_wheel
  took
fi

# Every test program whose own process starts threads runs once more under
# ThreadSanitizer (test_VelkIo_props: its deep walks run on a thread with a small stack;
# test_remote_objects_limits: the descriptor limit's column, which UndefinedBehaviorSanitizer
# cannot run);
# the tree builds those programs alone. The others start none, or only child processes.
tsan_tests=(test_VelkIo_core test_VelkIo_data_arrays test_VelkIo_data_bf test_VelkIo_props
            test_remote_transport test_remote_objects_server test_remote_objects_client
            test_remote_objects_client_alloc test_remote_objects_client_alloc_failure
            test_remote_transport_alloc
            test_remote_transport_alloc_waits test_python test_served_through_exit
            test_remote_objects_limits)
tsan_build() {
  cmake -S "$here" -B "$build/tsan" "${light_opt[@]}" -DLYTH_TSAN=ON \
        -DPython3_EXECUTABLE="$build/venv/bin/python" -DLYTH_PYTHON=ON \
        -DLYTH_GROUP="$(cmake_list "${tsan_tests[@]}")" >/dev/null
  cmake --build "$build/tsan" -j "$jobs" --target lyth_group
}
if selected "tsan build"; then
  begin "tsan build" none /dev/null
  run tsan_build
  took
fi

# Two cases of test_VelkIo_props build and walk trees thousands of levels deep on their one
# thread of a small stack; they take well over a minute under ThreadSanitizer and have
# nothing to race, so only the sanitized build above runs them. Of the recordings that room
# interrupts (test_VelkIo_data_bf), only those compressed in jobs race: the growing and
# chunk-wise ones in 8 jobs, the resumed ones and the tmpfs sweep in jobs run here, each in a
# child process of its own. The stage counts every run of a case, the stress runs'
# repetitions too.
declare -A tsan_filter=(
  [test_VelkIo_props]='-DeepTrees.JsonFormAndText:XmlExport.DeepTrees'
  [test_VelkIo_data_bf]='-Cells/Interrupted.*_plain_*:Cells/Interrupted.*_zlib_full*:Cells/Interrupted.*_zlib_freed*:Cells/Interrupted.*_zlib_size*:Cells/Interrupted.*_2_jobs_*:Cells/Interrupted.*/fixed_*:Cells/Interrupted.*/two_stacks_*:Sweeps/Fill_Points.*/tmpfs:Sweeps/Fill_Points.*/size_limit*:Storages/Resumed.*/plain:Storages/Resumed.*/zlib'
)
# side_by_side COMMAND...: runs each COMMAND (a line of shell) in a process of its own, as
# many at once as there are test jobs (each runs on one core or little more), then prints
# the output of each whole, in the order given, so that every program's report stays
# together. It fails when one of them failed, and names it.
side_by_side() {
  local out i running=0 status=0
  local -a commands=("$@")
  out=$(mktemp -d)
  for i in "${!commands[@]}"; do
    if [ "$running" -ge "$test_jobs" ]; then wait -n || true; running=$((running - 1)); fi
    { bash -c "${commands[i]}" >"$out/$i.log" 2>&1; echo "$?" >"$out/$i.status"; } &
    running=$((running + 1))
  done
  wait
  for i in "${!commands[@]}"; do
    cat "$out/$i.log"
    if [ "$(cat "$out/$i.status" 2>/dev/null)" != 0 ]; then
      echo "tsan: FAILED: ${commands[i]}"
      status=1
    fi
  done
  rm -rf "$out"
  return "$status"
}
# tsan_run N PROGRAM ARGUMENT...: N runs of the test program, each a process of its own
# for side_by_side.
tsan_run() {
  local n=$1 line
  shift
  line=$(printf '%q ' "tests/$1" --gtest_brief=1 "${@:2}")
  for ((; n > 0; n--)); do commands+=("$line"); done
}
tsan_runs() {
  cd "$build/tsan"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 LYTH_TEST_DATA="$here/tests/data"
  local -a commands=()
  for t in "${tsan_tests[@]}"; do
    tsan_run 1 "$t" --gtest_filter="${tsan_filter[$t]:-*}"
  done
  # The stress cases of the transport run many times more: many callers amid a stream whose
  # peer then ends (with slow callbacks too), a caller amid slow callbacks, clients that
  # half-close, failures reported while calls wait or are made (and the connection future
  # that waits for their report), a server's reason for closing, waits on host futures that
  # hold no thread, from greedy and vanished clients, stops from host code, connections
  # closed while their messages are read, clients that read none of their replies, requests
  # read before the release of their object, a closed connection's place against the limit,
  # a long write that meets a close, callers that sleep while another reads and one woken as
  # the reading is left behind callbacks, answers read past requests held at the waits'
  # limit, and such requests of several connections against the budget they share, a stop
  # that meets a connection failing on its own, and one that meets the I/O thread out of
  # memory, an error callback that waits for the connection future, calls interrupted where
  # they read or sleep, the late replies of calls given up on, and requests answered before
  # the connection closes on the malformed text behind them, or reach a client that writes
  # on after that text (the close lingers), messages over the limit with malformed text
  # behind it, lingering sockets at their cap and under a flood that holds its sockets,
  # children made by fork while clients come and go, which hold none of the server's sockets,
  # and the configuration read while the server starts and stops. A race shows in some runs
  # only.
  tsan_run 5 test_remote_transport \
    --gtest_filter='Client.ManyCallers*:Client.AFailure*:Client.ACall*:Client.TheConnectionFuture*:Client.AnInterrupt*:Client.WhatACall*:Shared_Responses.AnInterrupt*:Shared_Responses.TheReply*:Client.CallersThatWait*:Client.AServers*:Shared_Responses.ReportStates:Read_Right.*:Read_Gate.*:Server.AnAnswerIsReadPast*:Server.RequestsHeldPast*:Server.RequestsHeldAt*:Server.RequestsBefore*:Server.WaitsOf*:Server.AWait*:Server.ConnectionsClosedWhileReading*:Server.UnsentMessagesOfAllConnections*:Server.AnswersAreRead*:Server.ConnectionsBeyondTheLimit*:Server.AWriteInProgress*:Client.AnErrorCallback*:Server.RequestsBeforeMalformed*:Server.RepliesBeforeMalformed*:Server.TheCloseAfterMalformed*:Server.AMessageOverTheLimit*:Server.ALingeringSocket*:Server.AFloodOfClients*:Server.ClosesBeyondTheLingeringCap*:Server.AChildMade*:Server.TheConfigurationIsRead*'
  # Children made by fork with the server running, a handler running, or inside a handler
  # (not those of a server that is not running while another thread asks it or stops it
  # again: their forks are slow here, and the run of every test above made a few).
  tsan_run 5 test_remote_objects_server \
    --gtest_filter='Dispatch.Future*:Future_Waits.*:Objects.ARequestReadBefore*:Objects.AnObjectHeld*:Fork.*:-Fork.AServerThatIsNotRunning*'
  tsan_run 5 test_remote_transport_alloc_waits --gtest_filter='StopFailure.*'
  # Threads of a client that share remote objects or take new ones in every call, while
  # their releases, counted, go at once (inside callbacks too, and when the call was given
  # up on before its reply came); proxies that cannot be made for want of memory; children
  # made by fork while those threads run, or inside a callback, which leave the parent's
  # connection alone and the parent's read positions where they were; future waits whose
  # connection is lost between their slices.
  tsan_run 5 test_remote_objects_client \
    --gtest_filter='With_Test_Host.ThreadsThatShare*:With_Test_Host.ThreadsThatTake*:With_Test_Host.ReleasesInsideCallbacks*:Proxy.ARelease*:Proxy.NoCall*:Proxy.TheObjectThatTheLateReply*:Proxy.AFutureWait*:Fork.*'
  tsan_run 1 test_remote_objects_client_alloc_failure --gtest_repeat=20
  side_by_side "${commands[@]}"
}
if selected tsan; then
  begin tsan gtest "$build/tsan.log"
  run tsan_runs
  took
fi

# The fuzz targets (clang build with libFuzzer): each replays its corpus, regressions
# included, then runs for a few seconds.
fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$here" -B "$build/fuzz" -DCMAKE_BUILD_TYPE=Debug "${light_debug[@]}" \
        -DLYTH_FUZZ=ON -DLYTH_TESTS=OFF -DLYTH_PYTHON=OFF \
        -DLYTH_GROUP="$(cmake_list $(cd "$here/fuzz" && ls *.cpp | sed 's/^/fuzz_/; s/\.cpp$//'))" >/dev/null
  cmake --build "$build/fuzz" -j "$jobs" --target lyth_group
}
if ls "$here"/fuzz/*.cpp >/dev/null 2>&1; then
  if selected "fuzz build"; then
    begin "fuzz build" none /dev/null
    run fuzz_build
    took
  fi
  # About a minute in all, however many targets there are.
  if selected fuzz; then
    targets=$(ls "$here"/fuzz/*.cpp | wc -l)
    begin fuzz ok "$build/fuzz.log"
    run bash "$here/scripts/fuzz.sh" "$build/fuzz" $(( targets > 6 ? 60 / targets : 10 ))
    took
  fi
fi
# The summary and the line "all: N passed, 0 failed" follow (finish).

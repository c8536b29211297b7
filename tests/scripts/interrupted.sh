#!/usr/bin/env bash
# Runs cut short by a signal: the test command's, and those of a script with a scratch
# folder (scripts/scratch.sh).
#
# scripts/test.sh runs its ctest stage alone (LYTH_TEST_STAGES) on a stand-in tree of three
# tests: one passes, one skips, and the last makes a scratch folder and says that it runs
# through a FIFO; then the signal goes to the script's process alone, as CI runners send
# it, or to its whole process group, as a terminal sends Ctrl-C. The run must print its
# summary with the stage as interrupted, with what it counted so far, end with the
# signal's status, and leave no process of the stage running and no scratch folder
# behind. The same tree with a last test that passes or fails gives the summaries of runs
# that end on their own, and the stage names the test that skipped with the reason it
# gave, as GoogleTest gives it.
#
# The benchmarks stage on a stand-in tree whose benchmark fails: the summary's last lines
# name the program, the failed case and its error message.
#
# A script that sources scripts/scratch.sh and waits, with a background job that ignores
# SIGINT as a script's background jobs do, must end with the status of the signal or of
# its exit, with its folder removed and its job stopped.
# Usage: interrupted.sh SOURCE CTEST
set -euo pipefail
source_dir=$(cd "$1" && pwd)
export PATH="$(dirname "$2"):$PATH"
source "$source_dir/scripts/scratch.sh"
scratch_dir work

failed=0
# fail TEXT [FILE]: the case fails; FILE (the run's output) is shown.
fail() {
  failed=1
  echo "case $case: $1"
  [ -z "${2:-}" ] || sed 's/^/    /' "$2"
}
# Whether the process PID runs (a zombie, whose parent has yet to collect it, has ended).
runs() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# A process started by a case that outlives it ends here, so that the next case starts clean.
end_left_over() {
  local pid
  for pid in "$@"; do
    runs "$pid" || continue
    fail "process $pid outlived the run" "$out"
    kill -TERM "$pid" 2>/dev/null || true
    # It removes its folder as it ends (it is no child of this script's, to wait for).
    while runs "$pid"; do sleep 0.1; done
  done
}
# Every wait for a run has a bound, so that a run that hangs fails its case instead of
# outlasting the test's own timeout: a minute at most, and all of them together no more
# than the budget, which leaves room for the grace that each hung run gets.
budget_end=$((SECONDS + 720))
# bound: the seconds that the next wait may take.
bound() {
  local left=$((budget_end - SECONDS))
  echo $((left > 60 ? 60 : left < 1 ? 1 : left))
}
# wait_for_run SECONDS: waits for the run to end, SECONDS at most, and sets $got to its
# status; fails when the run goes on.
wait_for_run() {
  local timer ended="" status=0
  sleep "$1" &
  timer=$!
  wait -n -p ended "$run" "$timer" || status=$?
  [ "$ended" != "$timer" ] || return 1
  # KILL: a timer that is not yet sleep (the run ended first) is still a copy of this
  # script, whose traps would remove its folder.
  kill -KILL "$timer" 2>/dev/null || true
  { wait "$timer"; } 2>/dev/null || true
  got=$status
}
# await_end: waits for the run to end and sets $got to its status. A run that has not ended
# when its bound runs out would hang: it fails the case and gets TERM (the test command
# passes it on to its stage and waits for it); a few seconds on, what is left of it is
# killed, the run's process group and the stage's, which is a group of its own.
await_end() {
  got=0
  wait_for_run "$(bound)" && return 0
  fail "the run did not end" "$out"
  kill -TERM "$run" 2>/dev/null || true
  if ! wait_for_run 5; then
    kill -KILL -- "-$run" 2>/dev/null || true
    got=0
    wait "$run" || got=$?
  fi
  [ -z "$stage_group" ] || kill -KILL -- "-$stage_group" 2>/dev/null || true
}
# The process group of the process $1, none when it has ended.
group_of() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }             # "STATE PPID PGRP ...": the name before may hold anything
  stat=${stat#* } stat=${stat#* }
  echo "${stat%% *}"
}
# Lines of the run's first message on the FIFO; a run that never gets there fails the case
# when its bound runs out instead of hanging.
ready_fifo=$work/ready
mkfifo "$ready_fifo"
exec 3<>"$ready_fifo"
await() {
  IFS= read -r -t "$(bound)" -u 3 message || { fail "the run did not get to its waiting point" "$out"; return 1; }
}

# ---- the test command ---------------------------------------------------------------------
mkdir -p "$work/build/test" "$work/tmp"
cat >"$work/stand_in.sh" <<EOF
source "$source_dir/scripts/scratch.sh"
scratch_dir scratch
echo written >"\$scratch/file"
case \$STAND_IN in
  pass) ;;
  fail) exit 1 ;;
  wait) echo "\$\$" >"$ready_fifo"; sleep infinity & wait \$! ;;
esac
EOF
cat >"$work/build/test/CTestTestfile.cmake" <<EOF
add_test(passes "/bin/sh" "-c" "exit 0")
add_test(skips "/bin/sh" "-c" "echo 'stand_in.cpp:9: Skipped'; echo 'no widget here'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE "77" DEPENDS "passes")
add_test(last "bash" "$work/stand_in.sh")
set_tests_properties(last PROPERTIES DEPENDS "skips")
EOF

# CASE (what the last test does; the signal and whom it goes to) | exit status | the
# summary's last lines.
cases=(
  "pass|0|  ctest: 2 passed, 1 skipped|all: 2 passed, 0 failed, 1 skipped"
  "fail|8|  ctest: 1 passed, 1 failed, 1 skipped: FAILED (exit status 8)|all: 1 passed, 1 failed, 1 skipped"
)
for signal in INT TERM HUP; do
  for whom in process group; do
    cases+=("wait $signal $whom|$((128 + $(kill -l $signal)))|  ctest: 1 passed, 0 failed, 1 skipped: interrupted by SIG$signal|all: 1 passed, 0 failed, 1 skipped, interrupted")
  done
done
for row in "${cases[@]}"; do
  IFS='|' read -r case status stage_line all_line <<<"$row"
  read -r mode signal whom <<<"$case"
  out=$work/out
  # A group of its own, as a job of an interactive shell has: a background job of a script
  # starts with SIGINT ignored.
  set -m
  STAND_IN=$mode LYTH_TEST_STAGES=ctest LYTH_BUILD_ROOT="$work/build" CTEST_PARALLEL_LEVEL=1 \
    TMPDIR="$work/tmp" bash "$source_dir/scripts/test.sh" >"$out" 2>&1 &
  set +m
  run=$! stand_in="" stage_group=""
  if [ "$mode" = wait ] && await; then
    stand_in=$message stage_group=$(group_of "$message")
    if [ "$whom" = group ]; then kill -s "$signal" -- "-$run"; else kill -s "$signal" "$run"; fi
  fi
  await_end
  [ "$got" = "$status" ] || fail "exit status $got, not $status" "$out"
  lines=("summary:" "$stage_line" "$all_line")
  # A stage that ran to its end names what it skipped, and why.
  [ "$mode" = wait ] || lines+=("skipped skips: no widget here")
  for line in "${lines[@]}"; do
    grep -qxF -- "$line" "$out" || fail "no line \"$line\"" "$out"
  done
  [ -z "$(ls -A "$work/tmp")" ] || fail "left in the scratch space: $(ls -A "$work/tmp")" "$out"
  end_left_over $stand_in
  rm -rf "${work:?}/tmp/"*
done

# ---- a benchmark that fails -----------------------------------------------------------------
# The benchmarks stage alone on a stand-in tree whose first benchmark reports an error in a
# case, or dies: the summary's last lines name the program, the case and why.
bench_tree=$work/bench-build
mkdir -p "$bench_tree/test/bin" "$bench_tree/venv/bin"
echo "CMAKE_CXX_COMPILER:FILEPATH=$(command -v g++)" >"$bench_tree/test/CMakeCache.txt"
ln -s "$(command -v python3)" "$bench_tree/venv/bin/python"
cat >"$bench_tree/test/bin/bench_compact" <<'EOF'
#!/bin/sh
case $STAND_IN in
  error) echo '{"benchmarks": [{"name": "BM_Ok/1"}, {"name": "BM_Stand_In/1", "error_occurred": true,
                 "error_message": "a call failed: no answer"}]}' ;;
  crash) echo '{"benchmarks": ['; echo "==1==ERROR: AddressSanitizer: SEGV on unknown address" >&2
         echo >&2; exit 1 ;;
esac
EOF
chmod +x "$bench_tree/test/bin/bench_compact"
# CASE | the line under the stage's
cases=("error|    bench compact: FAILED: BM_Stand_In/1: a call failed: no answer"
       "crash|    bench compact: FAILED: exit status 1: ==1==ERROR: AddressSanitizer: SEGV on unknown address")
for row in "${cases[@]}"; do
  IFS='|' read -r case why_line <<<"$row"
  out=$work/out
  set -m
  STAND_IN=$case LYTH_TEST_STAGES=benchmarks LYTH_BUILD_ROOT="$bench_tree" TMPDIR="$work/tmp" \
    bash "$source_dir/scripts/test.sh" >"$out" 2>&1 &
  set +m
  run=$! stage_group=""
  await_end
  [ "$got" = 1 ] || fail "exit status $got, not 1" "$out"
  # The reason comes last, just before the totals.
  tail -n 3 "$out" | grep -qxF -- "  benchmarks: 0 passed, 1 failed: FAILED (exit status 1)" ||
    fail "no stage line among the last lines" "$out"
  [ "$(tail -n 2 "$out" | head -n 1)" = "$why_line" ] || fail "no line \"$why_line\" before the totals" "$out"
  [ -z "$(ls -A "$work/tmp")" ] || fail "left in the scratch space: $(ls -A "$work/tmp")" "$out"
  rm -rf "${work:?}/tmp/"*
done

# ---- scripts/scratch.sh ---------------------------------------------------------------------
cat >"$work/scratch_user.sh" <<EOF
set -euo pipefail
source "$source_dir/scripts/scratch.sh"
scratch_dir folder
echo written >"\$folder/file"
(trap '' INT; exec sleep infinity) &
echo "\$folder \$!" >"$ready_fifo"
case \$1 in
  exit) exit 3 ;;
  error) false ;;
  wait) sleep infinity & wait \$! ;;
esac
EOF
cases=("exit|3" "error|1")
for signal in INT TERM HUP; do
  for whom in process group; do cases+=("wait $signal $whom|$((128 + $(kill -l $signal)))"); done
done
for row in "${cases[@]}"; do
  IFS='|' read -r case status <<<"$row"
  read -r mode signal whom <<<"$case"
  out=$work/out
  set -m
  TMPDIR="$work/tmp" bash "$work/scratch_user.sh" "$mode" >"$out" 2>&1 &
  set +m
  run=$! job="" stage_group=""
  if await; then
    read -r folder job <<<"$message"
    if [ "$mode" != wait ]; then :
    elif [ "$whom" = group ]; then kill -s "$signal" -- "-$run"; else kill -s "$signal" "$run"; fi
  fi
  await_end
  [ "$got" = "$status" ] || fail "exit status $got, not $status" "$out"
  [ -z "$(ls -A "$work/tmp")" ] || fail "left in the scratch space: $(ls -A "$work/tmp")" "$out"
  end_left_over $job
  rm -rf "${work:?}/tmp/"*
done

[ "$failed" = 0 ] && echo "interrupted runs: as expected"
exit "$failed"

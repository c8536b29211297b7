#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: for every fuzz target, replays its corpus fuzz/corpus/<target>/
# in full (the seeds and every input that once found a fault, named regression-*), then
# fuzzes it for SECONDS, in one run that starts from a copy of that corpus, with the
# target's own libFuzzer options, if it has any, from fuzz/<target>.options (one a line;
# "#" begins a comment; a relative -dict= path names a dictionary in fuzz/, so the script
# may run from any folder). libFuzzer runs every input of the corpus before it reports INITED
# and begins to mutate, so a run that ends without that line failed on an input of the
# corpus. What the timed run finds stays in the copy; a reproducer worth keeping goes into
# the corpus folder by hand.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1; seconds=${2:-10}
options=(-timeout=10 -rss_limit_mb=2048)
passed=0; failed=0; replayed=0
source "$here/scripts/scratch.sh"
scratch_dir work
for exe in "$build"/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  corpus=$here/fuzz/corpus/$name
  log=$build/fuzz_$name.log
  copy=$work/$name
  mkdir "$copy"
  own=()
  if [ -f "$here/fuzz/$name.options" ]; then
    mapfile -t own < <(sed 's/#.*//; /^[[:space:]]*$/d' "$here/fuzz/$name.options")
    for i in "${!own[@]}"; do
      case ${own[i]} in
        -dict=/*) ;;
        -dict=*) own[i]=-dict=$here/fuzz/${own[i]#-dict=} ;;
      esac
    done
  fi
  verdict=ok
  [ -d "$corpus" ] && cp -r "$corpus/." "$copy/"
  if ! "$exe" "${options[@]}" ${own[@]+"${own[@]}"} -max_total_time="$seconds" "$copy" >"$log" 2>&1; then
    if grep -q INITED "$log"; then verdict=FAILED; else verdict="FAILED replaying fuzz/corpus/$name"; fi
  elif [ -d "$corpus" ]; then
    replayed=$(( replayed + $(find "$corpus" -type f | wc -l) ))
  fi
  if [ "$verdict" = ok ]; then
    passed=$((passed + 1)); echo "fuzz $name: ok"
  else
    failed=$((failed + 1)); echo "fuzz $name: $verdict"; tail -40 "$log"
  fi
  rm -rf "$copy"
done
echo "fuzz: $replayed corpus inputs replayed"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

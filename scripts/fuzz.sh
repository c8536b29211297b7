#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target for SECONDS on its seed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1; seconds=${2:-10}
passed=0; failed=0
for exe in "$build"/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  corpus=$(mktemp -d)
  [ -d "$here/fuzz/corpus/$name" ] && cp -r "$here/fuzz/corpus/$name/." "$corpus/"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" \
       >"$build/fuzz_$name.log" 2>&1; then
    passed=$((passed + 1)); echo "fuzz $name: ok"
  else
    failed=$((failed + 1)); echo "fuzz $name: FAILED"; tail -40 "$build/fuzz_$name.log"
  fi
  rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

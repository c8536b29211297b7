# Scratch folders of a script, removed however it ends. Sourced (not run) by the scripts and
# tests that need a folder of their own:
#
#   source "$root/scripts/scratch.sh"
#   scratch_dir work    # makes a folder below $TMPDIR (or /tmp) and sets $work to it
#
# The folders go at the script's exit, a failure included, and on INT, TERM or HUP, after
# which the script ends by that signal, as it would have without this file. Ctrl-C reaches
# every process of the terminal's foreground group, so the script's own background jobs,
# which may still write into a folder (started with `&`, they ignore SIGINT), are stopped
# and waited for first; a second signal does not cut the removal short (rm ignores it too).
# The file sets the script's EXIT, INT, TERM and HUP traps.

scratch_dirs=()

# scratch_dir NAME: a new folder, named after the script, in $NAME.
scratch_dir() {
  local dir
  dir=$(mktemp -d -t "lyth-$(basename "$0" .sh).XXXXXX")
  scratch_dirs+=("$dir")
  printf -v "$1" '%s' "$dir"
}

remove_scratch_dirs() {
  trap '' INT TERM HUP
  local running
  running=$(jobs -p)
  if [ -n "$running" ]; then
    # shellcheck disable=SC2086
    kill $running 2>/dev/null || true
    # A job that was just forked when the signal came may not have its own handlers yet:
    # the TERM is then lost on the shell that is about to become its program. What is left
    # after a few seconds is killed.
    local pid tries=50
    for pid in $running; do
      while [ $tries -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        sleep 0.1
        tries=$((tries - 1))
      done
      kill -KILL "$pid" 2>/dev/null || true
    done
    # shellcheck disable=SC2086
    wait $running 2>/dev/null || true
  fi
  [ ${#scratch_dirs[@]} -eq 0 ] || rm -rf "${scratch_dirs[@]}"
  scratch_dirs=()
}

# scratch_signal_trap SIGNAL: the script's handler of SIGNAL. A child that the script has
# just forked (a background job that has not started its program yet) may run it too: the
# child only ends by the signal, so that it neither removes the folders nor starts its
# program with the signals ignored, which would leave the script waiting for it.
scratch_signal_trap() {
  if [ "$BASHPID" != "$$" ]; then
    trap - "$1" EXIT
    kill -s "$1" "$BASHPID"
    return
  fi
  remove_scratch_dirs
  trap - "$1" EXIT
  kill -s "$1" $$
}

trap remove_scratch_dirs EXIT
for scratch_signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "scratch_signal_trap $scratch_signal" "$scratch_signal"
done
unset scratch_signal

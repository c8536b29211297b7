#!/usr/bin/env bash
# What configuring says about the Python module when it can be built and when it cannot:
# the interpreter looked at, what it lacks, and what to do. Each case configures the source
# tree SOURCE afresh, without the tests, but for those that configure one tree again with
# another interpreter; PYTHON is an interpreter with NumPy and SWIG 4.4 or later beside it
# (the build's).
# Usage: python_module.sh SOURCE PYTHON
set -euo pipefail
source=$1 python=$2
# The interpreter as a path relative to the folder above its own: bin/python in a venv.
above=$(cd "$(dirname "$python")/.." && pwd -P)
relative=$(basename "$(dirname "$python")")/$(basename "$python")
source "$(dirname "$0")/../../scripts/scratch.sh"
scratch_dir work

# An interpreter without NumPy (a bare environment made from the same Python), and a SWIG
# that is too old.
"$python" -m venv --without-pip "$work/bare"
mkdir "$work/old"
printf '#!/bin/sh\necho "SWIG Version 4.1.0"\n' >"$work/old/swig"
chmod +x "$work/old/swig"

failed=0
# configure NAME STATUS EXPECTED... -- cmake arguments: configures in $work/NAME (in
# $work/$tree when the variable tree is given, to configure one tree again) from the
# directory $above; the exit status must be STATUS and the output hold every EXPECTED line
# (fixed texts, white space collapsed).
configure() {
  local name=$1 status=$2 expected=() got=0
  shift 2
  while [ "$1" != -- ]; do expected+=("$1"); shift; done
  shift
  (cd "$above" && cmake -S "$source" -B "$work/${tree:-$name}" -DLYTH_TESTS=OFF "$@") >"$work/$name.log" 2>&1 || got=$?
  local text
  text=$(tr -s ' \n' '  ' <"$work/$name.log")
  local ok=1
  [ "$got" = "$status" ] || ok=0
  for e in "${expected[@]}"; do grep -qF -- "$e" <<<"$text" || ok=0; done
  if [ "$ok" = 0 ]; then
    failed=1
    echo "case $name: exit status $got (expected $status); expected to find:"
    printf '  %s\n' "${expected[@]}"
    echo "in:"
    cat "$work/$name.log"
  fi
}

# cache_holds CASE TREE ENTRY VALUE: the cache of $work/TREE sets an entry whose name
# matches the pattern ENTRY to VALUE.
cache_holds() {
  if ! grep -qxF -- "$4" <(sed -nE "s/^$3:[A-Z]*=//p" "$work/$2/CMakeCache.txt"); then
    failed=1
    echo "case $1: no entry $3 in the cache holds $4"
  fi
}

# What to do, said with every failure: the README's interpreter; and, when there is an
# interpreter, what to install into it.
use_venv="To build it, configure with the interpreter of build/venv (scripts/setup.sh makes it, with NumPy and SWIG), named by its absolute path: -DPython3_EXECUTABLE=$source/build/venv/bin/python"
install_into() { echo "or install both into $1: $1 -m pip install swig numpy"; }

# A relative path is taken from the directory cmake was started in, typed or not, and said.
for typed in "" ":FILEPATH"; do
  configure "relative$typed" 0 \
    "-- _lythpy: Python3_EXECUTABLE $relative is a relative path; taken from the directory cmake was started in: $above/$relative" \
    "-- _lythpy: built for $above/$relative (Python " \
    -- "-DPython3_EXECUTABLE$typed=$relative"
done

# A path where nothing is.
configure missing 0 \
  "-- _lythpy: not built: Python3_EXECUTABLE $work/none/python does not exist. $use_venv" \
  -- "-DPython3_EXECUTABLE=$work/none/python"
configure missing-on 1 \
  "_lythpy cannot be built (LYTH_PYTHON is ON): Python3_EXECUTABLE $work/none/python does not exist." \
  -- "-DPython3_EXECUTABLE=$work/none/python" -DLYTH_PYTHON=ON

# An interpreter without NumPy.
configure bare 0 \
  "-- _lythpy: not built: $work/bare/bin/python (Python 3." \
  ") has no NumPy. $use_venv $(install_into "$work/bare/bin/python")" \
  -- "-DPython3_EXECUTABLE=$work/bare/bin/python"

# An interpreter that the system keeps (Debian's, which refuses pip's installs) and that has
# no NumPy: the remedy is a virtual environment of it. Where the machine has no such
# interpreter the case cannot be made, and says so.
system=/usr/bin/python3
if "$system" -c 'import os, sys, sysconfig
sys.exit(sys.prefix != sys.base_prefix or not os.path.exists(
    os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' 2>/dev/null &&
   ! "$system" -c 'import numpy' 2>/dev/null; then
  version=$("$system" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv=$source/build/venv-python$version
  configure system-kept 0 \
    "-- _lythpy: not built: $system (Python $version" ") has no NumPy. $use_venv" \
    "or, since the system keeps $system, make a virtual environment of it with both and configure with its interpreter: $system -m venv $venv && $venv/bin/python -m pip install swig numpy -DPython3_EXECUTABLE=$venv/bin/python" \
    -- "-DPython3_EXECUTABLE=$system"
  if grep -qF -- "-m pip install swig numpy" <<<"$(grep -v ' -m venv ' "$work/system-kept.log")"; then
    failed=1
    echo "case system-kept: pip is told to install into the interpreter the system keeps"
  fi
else
  echo "case system-kept: not made ($system is no interpreter that the system keeps without NumPy)"
fi

# A SWIG too old: named with its version, and forgotten, so that the next configuration
# looks again (after `pip install swig`, say).
configure old-swig 0 \
  "-- _lythpy: not built: SWIG 4.1.0 ($work/old/swig) is older than 4.4. $use_venv $(install_into "$python")" \
  -- "-DPython3_EXECUTABLE=$python" "-DLYTH_SWIG_EXECUTABLE=$work/old/swig"
if grep -q "^LYTH_SWIG_EXECUTABLE:.*$work/old/swig" "$work/old-swig/CMakeCache.txt"; then
  failed=1
  echo "case old-swig: the SWIG that is too old stays in the cache"
fi
configure old-swig-on 1 \
  "_lythpy cannot be built (LYTH_PYTHON is ON): SWIG 4.1.0 ($work/old/swig) is older than 4.4." \
  -- "-DPython3_EXECUTABLE=$python" "-DLYTH_SWIG_EXECUTABLE=$work/old/swig" -DLYTH_PYTHON=ON

# A tree configured again with another interpreter looks for that one's headers and NumPy,
# not keeping what was found for the first: from an interpreter without NumPy of another
# Python version to the build's, and from the build's to the oldest supported Python
# (build/venv-oldest, with NumPy; SWIG is the build's). Where the machine has no such second
# Python the cases cannot be made, and say so.
oldest=$source/build/venv-oldest/bin/python
python_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
if [ -x "$oldest" ] && "$oldest" -c 'import numpy' 2>/dev/null &&
   [ "$(python_version "$oldest")" != "$(python_version "$python")" ]; then
  oldest_version=$(python_version "$oldest")
  version=$(python_version "$python")
  oldest_include=$("$oldest" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  swig=$(dirname "$python")/swig
  "$oldest" -m venv --without-pip "$work/bare-oldest"

  tree=again-numpy configure again-numpy-bare 0 \
    "-- _lythpy: not built: $work/bare-oldest/bin/python (Python $oldest_version" ") has no NumPy." \
    -- "-DPython3_EXECUTABLE=$work/bare-oldest/bin/python"
  tree=again-numpy configure again-numpy-venv 0 "-- _lythpy: built for $python (Python $version" \
    -- "-DPython3_EXECUTABLE=$python"

  tree=again-version configure again-version-venv 0 "-- _lythpy: built for $python (Python $version" \
    -- "-DPython3_EXECUTABLE=$python"
  tree=again-version configure again-version-oldest 0 \
    "-- _lythpy: built for $oldest (Python $oldest_version" \
    -- "-DPython3_EXECUTABLE=$oldest" "-DLYTH_SWIG_EXECUTABLE=$swig"
  # (FindPython keeps the folder in an entry of its own, named differently by CMake's versions.)
  cache_holds again-version-oldest again-version '[A-Za-z0-9_]*INCLUDE_DIR' "$oldest_include"

  # Headers named by hand belong to the interpreter they were named with: they go with it,
  # unless named again, for the next one, in the same configuration.
  tree=again-given configure again-given-oldest 0 "-- _lythpy: built for $oldest (Python $oldest_version" \
    -- "-DPython3_EXECUTABLE=$oldest" "-DPython3_INCLUDE_DIR=$oldest_include" "-DLYTH_SWIG_EXECUTABLE=$swig"
  tree=again-given configure again-given-venv 0 "-- _lythpy: built for $python (Python $version" \
    -- "-DPython3_EXECUTABLE=$python"
  tree=again-given configure again-given-oldest-named 0 \
    "-- _lythpy: built for $oldest (Python $oldest_version" \
    -- "-DPython3_EXECUTABLE=$oldest" "-DPython3_INCLUDE_DIR=$oldest_include"
  tree=again-given configure again-given-venv-named 0 "-- _lythpy: built for $python (Python $version" \
    -- "-DPython3_EXECUTABLE=$python" "-DPython3_INCLUDE_DIR=$include"
  cache_holds again-given-venv-named again-given Python3_INCLUDE_DIR "$include"

  # So is the SWIG found beside an interpreter (in its venv): another interpreter with a
  # SWIG of its own beside it gets that one, each way; one named by hand stays. The twin is
  # a venv of the oldest Python that sees its NumPy and has a SWIG of its own.
  twin=$work/twin/bin/python
  "$oldest" -m venv --without-pip "$work/twin"
  "$oldest" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' \
    >"$("$twin" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/oldest.pth"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$swig" >"$work/twin/bin/swig"
  chmod +x "$work/twin/bin/swig"
  tree=again-swig configure again-swig-venv 0 "with SWIG" "($swig)" -- "-DPython3_EXECUTABLE=$python"
  tree=again-swig configure again-swig-twin 0 "-- _lythpy: built for $twin (Python $oldest_version" \
    "($work/twin/bin/swig)" -- "-DPython3_EXECUTABLE=$twin"
  tree=again-swig configure again-swig-venv-again 0 "with SWIG" "($swig)" -- "-DPython3_EXECUTABLE=$python"
  tree=again-swig configure again-swig-named 0 "($work/twin/bin/swig)" \
    -- "-DPython3_EXECUTABLE=$python" "-DLYTH_SWIG_EXECUTABLE=$work/twin/bin/swig"
  tree=again-swig configure again-swig-named-twin 0 "($work/twin/bin/swig)" -- "-DPython3_EXECUTABLE=$twin"
  tree=again-swig configure again-swig-named-venv 0 "($work/twin/bin/swig)" -- "-DPython3_EXECUTABLE=$python"

  # A tree configured before SWIG was kept apart holds the one found for the first
  # interpreter as LYTH_SWIG_EXECUTABLE, as find_program left it (the preload stands for
  # that cache): it is a SWIG found all the same, and looked for afresh; one named by hand
  # over it stays.
  printf 'set(LYTH_SWIG_EXECUTABLE "%s" CACHE FILEPATH "Path to a program.")\n' "$swig" \
    >"$work/older-swig.cmake"
  configure older-swig-twin 0 "-- _lythpy: built for $twin (Python $oldest_version" \
    "($work/twin/bin/swig)" -- -C "$work/older-swig.cmake" "-DPython3_EXECUTABLE=$twin"
  tree=older-swig-named configure older-swig-named 0 "($swig)" \
    -- -C "$work/older-swig.cmake" "-DPython3_EXECUTABLE=$twin" "-DLYTH_SWIG_EXECUTABLE=$swig"
  tree=older-swig-named configure older-swig-named-again 0 "($swig)" -- "-DPython3_EXECUTABLE=$twin"
else
  echo "case again-*: not made ($oldest is no Python with NumPy of another version than $python)"
fi

[ "$failed" = 0 ] && echo "configuration messages: as expected"
exit "$failed"

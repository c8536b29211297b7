#!/usr/bin/env bash
# Installs what a fresh Debian 12 or 13 machine needs to build and test the libraries.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ---- Debian packages ------------------------------------------------------------------
# python3-venv and python3-dev: a stock Debian has neither the venv module nor the headers
# and library the extension module builds against.
packages=(g++ cmake make pkg-config libboost-dev libtinyxml-dev libfmt-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev
          clang pigz libsimdjson-dev libfast-float-dev python3 python3-venv python3-dev)
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
}
install_missing "${packages[@]}"
# libFuzzer's runtime comes in a package named after the clang version; the
# unversioned name resolves to the one that matches the default clang.
source "$here/scripts/scratch.sh"
scratch_dir probe
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o "$probe/f" - >/dev/null 2>&1; then
  install_missing libclang-rt-dev
fi

# ---- Python: virtual environments --------------------------------------------------------
# The supported Pythons are 3.11 (Debian 12's) to 3.13 (Debian 13's). build/venv holds the
# newest one found, with everything the builds, tests and benchmarks use; build/venv-oldest
# the oldest one, which the test command builds the module against once more (the wheel)
# and runs the tests that need no host with. SWIG comes from build/venv.
oldest_supported=3011 newest_supported=3013
# pick_python newest|oldest: a supported Python 3 with venv, ensurepip and its C headers.
pick_python() {
  local best="" bestv=0 c v
  # Debian's own interpreters first, so that of two of the same version it is Debian's.
  for c in /usr/bin/python3* $(compgen -c python3 | grep -E '^python3(\.[0-9]+)?$' | sort -u) \
           "$HOME"/.pyenv/versions/*/bin/python3; do
    [ -x "$(command -v "$c" 2>/dev/null || echo "$c")" ] || continue
    v=$("$c" -c 'import sys; print(sys.version_info[0]*1000+sys.version_info[1])' 2>/dev/null) || continue
    [ "$v" -ge "$oldest_supported" ] && [ "$v" -le "$newest_supported" ] || continue
    "$c" -c 'import venv, ensurepip, os, sysconfig
assert os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' \
      >/dev/null 2>&1 || continue
    if [ -z "$best" ] || { [ "$1" = newest ] && [ "$v" -gt "$bestv" ]; } ||
       { [ "$1" = oldest ] && [ "$v" -lt "$bestv" ]; }; then
      best=$c; bestv=$v
    fi
  done
  echo "$best"
}
# make_venv DIR newest|oldest REQUIREMENTS: (re)creates DIR when its requirements changed.
make_venv() {
  local venv=$1 which=$2 requirements=$3 py
  [ -f "$venv/.lyth-requirements" ] && [ "$(cat "$venv/.lyth-requirements")" = "$requirements" ] &&
    return 0
  py=$(pick_python "$which")
  [ -n "$py" ] || { echo "setup: no Python 3.11 to 3.13 with venv and headers found" >&2; exit 1; }
  echo "setup: virtual environment with $("$py" --version) in $venv"
  mkdir -p "$build"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # shellcheck disable=SC2086
  "$venv/bin/python" -m pip install -q $requirements
  echo "$requirements" > "$venv/.lyth-requirements"
}
make_venv "$build/venv" newest 'numpy>=2,<3 swig>=4.4,<5 pytest scikit-build-core>=0.10 tifffile'
make_venv "$build/venv-oldest" oldest 'numpy>=2,<3 pytest scikit-build-core>=0.10'

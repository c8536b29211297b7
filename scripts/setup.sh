#!/usr/bin/env bash
# Installs what a fresh Debian 12 or 13 machine needs to build and test the libraries.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LYTH_BUILD_ROOT:-$here/build}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ---- Debian packages ------------------------------------------------------------------
packages=(g++ cmake make pkg-config libboost-dev libtinyxml-dev libfmt-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev
          clang pigz libsimdjson-dev libfast-float-dev)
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
probe=$(mktemp -d)
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o "$probe/f" - >/dev/null 2>&1; then
  install_missing libclang-rt-dev
fi
rm -rf "$probe"

# ---- Python: the newest Python 3 on the machine, in a virtual environment ----------------
pick_python() {
  local best="" bestv=0 c v
  for c in $(compgen -c python3 | grep -E '^python3(\.[0-9]+)?$' | sort -u) \
           "$HOME"/.pyenv/versions/*/bin/python3 /usr/bin/python3*; do
    [ -x "$(command -v "$c" 2>/dev/null || echo "$c")" ] || continue
    v=$("$c" -c 'import sys; print(sys.version_info[0]*1000+sys.version_info[1])' 2>/dev/null) || continue
    [ "$v" -ge 3009 ] || continue
    "$c" -c 'import venv, ensurepip' >/dev/null 2>&1 || continue
    if [ "$v" -gt "$bestv" ]; then best=$c; bestv=$v; fi
  done
  echo "$best"
}
venv=$build/venv
requirements='numpy>=2,<3 swig>=4.4,<5 pytest scikit-build-core>=0.10 tifffile'
stamp=$venv/.lyth-requirements
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$requirements" ]; then
  py=$(pick_python)
  [ -n "$py" ] || { echo "setup: no Python 3 with venv found" >&2; exit 1; }
  echo "setup: virtual environment with $("$py" --version) in $venv"
  mkdir -p "$build"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # shellcheck disable=SC2086
  "$venv/bin/python" -m pip install -q $requirements
  echo "$requirements" > "$stamp"
fi

#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix, then builds and runs a small program
# against the installed tree alone: once through find_package(Lyth), once through
# pkg-config. The prefix is then moved, and the program still runs (RUNPATHs are relative).
# Usage: consumer.sh BUILD CXX "FLAGS"
set -euo pipefail
build=$1 cxx=$2 flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

for lib in "$work"/prefix/lib/lib*.so; do
  readelf -d "$lib" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "no relative RUNPATH in $lib"; exit 1; }
done
# Every header an installed header includes is installed too.
while read -r inc; do
  [ -f "$work/prefix/include/$inc" ] || { echo "installed headers need $inc, which is not installed"; exit 1; }
done < <(grep -rhoE '#include "[^"]+"' "$work/prefix/include" | sed -E 's/#include "(.*)"/\1/' | sort -u)

# Through the CMake package.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
cmake --install "$work/cmake-build" >/dev/null
out=$("$work/prefix/bin/consumer")
grep -q 'oprop_version="1"' <<<"$out" || { echo "unexpected output: $out"; exit 1; }

# Through pkg-config.
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$here/consumer/main.cpp" -o "$work/prefix/bin/consumer-pc" \
       $(pkg-config --cflags --libs LythRemote) -Wl,-rpath,'$ORIGIN/../lib'
[ "$("$work/prefix/bin/consumer-pc")" = "$out" ] || { echo "pkg-config build differs"; exit 1; }

# The installed tree moves as a whole.
mv "$work/prefix" "$work/moved"
[ "$("$work/moved/bin/consumer")" = "$out" ] || { echo "moved tree does not run"; exit 1; }
echo "$out"

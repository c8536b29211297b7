#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix, then builds and runs a small program
# against the installed tree alone: once through find_package(Lyth), in a project that sets
# no language level of its own, once through pkg-config, whose flags alone give it. The
# prefix is then moved, and the program still runs (RUNPATHs are relative).
# The client example is built against the installed tree as its users build it, and runs
# against the build's test host program; the host example is built so too and starts and
# ends; the README's C++ snippets compile against it.
# Usage: consumer.sh BUILD CXX "FLAGS"
set -euo pipefail
build=$1 cxx=$2 flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/scratch.sh"
scratch_dir work

cmake --install "$build" --prefix "$work/prefix" >/dev/null

for lib in "$work"/prefix/lib/lib*.so; do
  readelf -d "$lib" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "no relative RUNPATH in $lib"; exit 1; }
done
# Every header an installed header includes is installed too.
includes=$(grep -rhoE '#include "[^"]+"' "$work/prefix/include" | sed -E 's/#include "(.*)"/\1/' | sort -u)
while read -r inc; do
  [ -f "$work/prefix/include/$inc" ] || { echo "installed headers need $inc, which is not installed"; exit 1; }
done <<<"$includes"
# and nothing else: a header that no installed header includes is one a user includes, and
# so one the README names among the headers by area. Internal helpers stay in the tree.
named=$(grep -oE '`[a-z_]+\.hpp`' "$root/README.md" | tr -d '`' | sort -u)
while read -r h; do
  grep -qxF "$h" <<<"$includes" && continue
  grep -qxF "${h##*/}" <<<"$named" || { echo "$h is installed, but no installed header needs it and the README does not name it"; exit 1; }
done < <(cd "$work/prefix/include" && find . -name '*.hpp' | sed 's|^\./||' | sort)

# Through the CMake package.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
cmake --install "$work/cmake-build" >/dev/null
out=$("$work/prefix/bin/consumer")
grep -q 'oprop_version="1"' <<<"$out" || { echo "unexpected output: $out"; exit 1; }

# Through pkg-config, with the README's command line (this build's compiler and flags in
# place of g++): the program finds the libraries without LD_LIBRARY_PATH.
pc_path="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cxx" $flags "$here/consumer/main.cpp" -o "$work/prefix/bin/consumer-pc" \
       $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs LythRemote)
[ "$("$work/prefix/bin/consumer-pc")" = "$out" ] || { echo "pkg-config build differs"; exit 1; }
# So does the client example, built with the line of its own comment (and the README's).
# shellcheck disable=SC2046,SC2086
"$cxx" $flags "$root/examples/lyth_client_demo.cpp" -o "$work/prefix/bin/lyth_client_demo" \
       $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs LythRemote)
bash "$root/scripts/client_demo.sh" "$build/bin/lyth_test_host" "$work/prefix/bin/lyth_client_demo" \
     >"$work/client_demo.log" 2>&1 || { cat "$work/client_demo.log"; echo "the client example failed"; exit 1; }
# So does the host example, which listens, and ends at SIGTERM with status 0.
# shellcheck disable=SC2046,SC2086
"$cxx" $flags "$root/examples/lyth_host_demo.cpp" -o "$work/prefix/bin/lyth_host_demo" \
       $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs LythRemote)
coproc served { exec "$work/prefix/bin/lyth_host_demo" 0 2>&1; }
served_pid=$served_PID listening="" served_status=0
IFS= read -r listening <&"${served[0]}" || true
kill -TERM "$served_pid" 2>/dev/null || true
wait "$served_pid" || served_status=$?
[[ $listening == '{"port": '* && $served_status == 0 ]] ||
  { echo "the host example said \"$listening\" and ended with status $served_status"; exit 1; }
# So does a program linked through each library's own file.
echo 'int main() { return 0; }' >"$work/empty.cpp"
for pc in "$pc_path"/*.pc; do
  name=$(basename "$pc" .pc)
  # shellcheck disable=SC2046,SC2086
  "$cxx" $flags -Wl,--no-as-needed "$work/empty.cpp" -o "$work/prefix/bin/empty-$name" \
         $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs "$name")
  readelf -d "$work/prefix/bin/empty-$name" | grep -q "NEEDED.*lib$name.so" || { echo "empty-$name does not link $name"; exit 1; }
  "$work/prefix/bin/empty-$name" || { echo "a program linked through $name.pc does not start"; exit 1; }
done

# Every C++ snippet of the README compiles as it stands against the installed tree, with
# the pkg-config flags: its #include lines head a file of its own, the rest becomes the body
# of a function. What a snippet takes from the program around it is declared here.
mkdir "$work/readme"
cat >"$work/readme/given.hpp" <<'EOF'
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
namespace Remote { class Application; }
extern const std::string ome_xml_text;
extern const std::vector<std::uint16_t> frame;
extern const std::shared_ptr<Remote::Application> my_application;
// What a snippet that runs is checked against at its end (tests/install/readme_run.cpp).
void readme_check_server(unsigned short port);
void readme_check_file();
void readme_check_ome(const std::string& ome_xml);
#ifndef README_SNIPPET_END
#define README_SNIPPET_END
#endif
EOF
awk -v dir="$work/readme" '
  /^```cpp$/ { n++; inside = 1; head = "#include \"given.hpp\"\n"; body = ""; next }
  inside && /^```$/ {
    printf "%s[[maybe_unused]] static void readme_snippet() {\n%s  README_SNIPPET_END\n}\n", head, body > (dir "/snippet-" n ".cpp")
    inside = 0; next }
  inside && /^#include / { head = head $0 "\n"; next }
  inside { body = body $0 "\n" }' "$root/README.md"
snippets=("$work"/readme/snippet-*.cpp)
[ -f "${snippets[0]}" ] || { echo "no C++ snippet found in the README"; exit 1; }
# In parallel, each with SIGINT as a foreground command has it (a background job would
# ignore it), so that Ctrl-C stops the compilers too.
pids=()
for snippet in "${snippets[@]}"; do
  # shellcheck disable=SC2046,SC2086
  (trap - INT; exec "$cxx" $flags -Wno-unused -c "$snippet" -o "${snippet%.cpp}.o" \
         $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags LythRemote)) >"${snippet%.cpp}.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!snippets[@]}"; do
  wait "${pids[$i]}" && continue
  failed=1
  echo "the README's C++ snippet number $(basename "${snippets[$i]}" .cpp | tr -dc 0-9) does not compile:"
  cat "${snippets[$i]}" "${snippets[$i]%.cpp}.log"
done
[ "$failed" = 0 ] || exit 1

# Four snippets run as well, with AddressSanitizer (added when the build's flags lack it):
# the server's, which a peer of another language sends bad parameters ([], a wrong type,
# too many) and then good ones, and which hands it an object that its release removes; the
# growing stack's, whose file must describe it, lengths and voxel size included; the one
# that builds an OME document, whose text must read back as written; and the client's,
# against the build's test host program as it starts (a host that shares no samples of
# the stack) and once the stack's samples are shared.
asan=()
grep -q -- '-fsanitize=[a-z,]*address' <<<"$flags" || asan=(-fsanitize=address)
# with_test_host [HOST_COMMAND...] -- PROGRAM: PROGRAM run against the build's test host
# program, after the host has answered the commands given, its port in LYTH_SERVER_PORT.
with_test_host() {
  local commands=() status=0 answer started
  while [ "$1" != -- ]; do commands+=("$1"); shift; done
  shift
  coproc host { exec "$build/bin/lyth_test_host" 0; }
  local host_pid=$host_PID to_host=${host[1]} from_host=${host[0]}
  IFS= read -r started <&"$from_host"
  for command in "${commands[@]}"; do
    echo "$command" >&"$to_host"; IFS= read -r answer <&"$from_host"
  done
  LYTH_SERVER_PORT=${started//[^0-9]/} "$@" || status=$?
  echo quit >&"$to_host"
  wait "$host_pid"
  return "$status"
}
# run_snippet PATTERN CHECK [RUNNER...]: the one snippet holding PATTERN, run in its folder
# (by RUNNER when given)
run_snippet() {
  local snippet
  snippet=$(grep -l -- "$1" "${snippets[@]}")
  [ "$(wc -l <<<"$snippet")" = 1 ] || { echo "not one README snippet holds $1: $snippet"; exit 1; }
  # shellcheck disable=SC2046,SC2086
  "$cxx" $flags "${asan[@]}" -Wno-unused -I"$work/readme" "-DREADME_SNIPPET=\"$snippet\"" \
         "-DREADME_SNIPPET_END=$2" "$here/readme_run.cpp" -o "${snippet%.cpp}.run" \
         $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs LythRemote) ||
    { cat "$snippet"; echo "the README's snippet holding $1 does not build as a program"; exit 1; }
  (cd "$work/readme" && "${@:3}" "${snippet%.cpp}.run") ||
    { cat "$snippet"; echo "the README's snippet holding $1 fails when run${3:+ (by ${*:3})}"; exit 1; }
}
run_snippet 'struct Greeter' 'readme_check_server(port);'
run_snippet 'last axis grows' 'readme_check_file();'
run_snippet 'OME::Root metadata(' 'readme_check_ome(ome_xml);'
run_snippet 'get_application(c)' 'readme_check_client(samples, lyth);' with_test_host --
run_snippet 'get_application(c)' 'readme_check_client(samples, lyth);' with_test_host \
  'stack stack[0] 4 4 3' -- env README_SNIPPET_MUST_END=1

# The installed tree moves as a whole.
mv "$work/prefix" "$work/moved"
[ "$("$work/moved/bin/consumer")" = "$out" ] || { echo "moved tree does not run"; exit 1; }
echo "$out"

#!/usr/bin/env bash
# client_demo.sh HOST_PROGRAM CLIENT_PROGRAM: runs the client example (examples/
# lyth_client_demo.cpp, built as CLIENT_PROGRAM) against the test host program, which it
# has do through its input what a host does on its own: list measurements, share the
# samples of an active stack, refuse to open a file that is missing, and ask the client a
# question once the client listens for one. Exits with the client's status.
set -euo pipefail
host_program=$1 client_program=$2

coproc host { exec "$host_program" 0; }
host_pid=$host_PID to_host=${host[1]} from_host=${host[0]}
ask() { echo "$1" >&"$to_host"; IFS= read -r answer <&"$from_host"; }
IFS= read -r started <&"$from_host"
port=${started//[^0-9]/}
ask 'script Lyth.measurement_names ["overview","z-stack"]'
ask 'stack active_stack 4 4 3'
ask 'fail Lyth.open No such file: /data/missing.vbf'

LYTH_SERVER_PORT=$port "$client_program" &
client=$!
# The question, as soon as the client's callback is connected (the client waits for it a
# few seconds, this loop at most 30 s).
for ((i = 0; i < 600; i++)); do
  kill -0 "$client" 2>/dev/null || break
  ask 'connected query_cb'
  if [ "$answer" != '{"result":[]}' ]; then
    ask 'fire query_cb [{"buttons":["Yes","No"],"id":"q","message":"go on?","tasks":{},"type":2}]'
    break
  fi
  sleep 0.05
done
status=0
wait "$client" || status=$?
ask journal
echo "the host recorded the calls: $(grep -o '"method":"[a-z_]*"' <<<"$answer" | cut -d'"' -f4 | paste -sd' ')"
ask quit
wait "$host_pid"
exit "$status"

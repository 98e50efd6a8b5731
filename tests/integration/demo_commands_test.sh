#!/usr/bin/env bash
# scripts/demo as a new user runs it: start it, paste every command it prints
# (the agent's requests and the host's command line), each as printed, and
# stop it with Ctrl-C. Every command must succeed; the doctor must pass every
# check and status must show the demo's own host, Studio window and live view.
# Usage: demo_commands_test.sh PRESET
set -euo pipefail
preset=${1:?usage: demo_commands_test.sh PRESET}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo-test.XXXXXX")
demo=

finish() {
  local status=$?
  # Ctrl-C, then SIGTERM: either lets the demo stop what it started.
  local signal
  for signal in INT TERM; do
    [[ -n $demo ]] && kill -0 "$demo" 2>/dev/null || break
    kill -"$signal" "$demo" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
  done
  wait 2>/dev/null || true
  rm -rf "$out"
  exit "$status"
}
trap finish EXIT

problem() {
  echo "demo_commands_test: $*" >&2
  echo "--- what the demo printed:" >&2
  cat "$out/printed" >&2 || true
  echo "--- its log:" >&2
  tail -n 40 "$out/log" >&2 || true
  exit 1
}

# A command started with & ignores SIGINT unless told otherwise; the demo
# must take Ctrl-C as a person's terminal delivers it.
env --default-signal=INT "$root/scripts/demo" --preset "$preset" >"$out/printed" 2>"$out/log" &
demo=$!
for _ in $(seq 2400); do
  grep -q 'Press Ctrl-C' "$out/printed" 2>/dev/null && break
  kill -0 "$demo" 2>/dev/null || problem "the demo ended before it was ready"
  sleep 0.1
done
grep -q 'Press Ctrl-C' "$out/printed" || problem "the demo was not ready in time"

# The commands are the indented lines that start with a path to run.
mapfile -t commands < <(sed -n 's/^  \(\/[^ ]* .*\)$/\1/p' "$out/printed")
((${#commands[@]} >= 9)) || problem "expected at least 9 commands, found ${#commands[@]}"

mkdir "$out/paste"
n=0
for command in "${commands[@]}"; do
  n=$((n + 1))
  if ! (cd "$out/paste" && bash -c "$command") >"$out/paste/out.$n" 2>"$out/paste/err.$n"; then
    cat "$out/paste/out.$n" "$out/paste/err.$n" >&2
    problem "this printed command failed: $command"
  fi
  case $command in
    *"host status")
      for want in ', running (pid ' 'State:    Connected' 'Studio:   1 window open' 'Live:     available'; do
        grep -qF "$want" "$out/paste/out.$n" || { cat "$out/paste/out.$n" >&2; problem "status lacks: $want"; }
      done ;;
    *"host doctor")
      if grep -v '^✓' "$out/paste/out.$n" | grep -q .; then
        cat "$out/paste/out.$n" >&2
        problem "the doctor did not pass every check"
      fi ;;
    *"host logs")
      grep -q 'Started' "$out/paste/out.$n" || problem "the log shows no start" ;;
    *"host unpair")
      grep -qx "Unpaired. This computer's key is gone." "$out/paste/out.$n" || problem "unpair said something else" ;;
    *"> still.jpg")
      [[ $(head -c 2 "$out/paste/still.jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] ||
        problem "still.jpg is no JPEG" ;;
    *" POST "*"/mcp "*)
      grep -q '^status 200$' "$out/paste/err.$n" || problem "an MCP request did not succeed: $(cat "$out/paste/err.$n")" ;;
  esac
done

kill -INT "$demo"
for _ in $(seq 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$demo" 2>/dev/null || problem "the demo did not stop on Ctrl-C"
wait "$demo" || true
demo=
work=$(sed -n 's/^  files *\([^ ]*\) .*/\1/p' "$out/printed")
[[ -n $work && ! -e $work ]] || problem "the demo left its files in $work"
echo "demo_commands_test: ${#commands[@]} printed commands succeeded"

#!/usr/bin/env bash
# scripts/demo as a new user runs it: start it, paste every command it prints
# (the agent's requests and the host's command line), each as printed, then
# the agent's lines again (after the printed unpair and pair, which make the
# computer a new host), and stop it with Ctrl-C. Every command must succeed;
# the doctor must pass every check, status must show the demo's own host,
# Studio window and live view, and a still must be the JPEG's bytes exactly.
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
    kill -"$signal" -- -"$demo" 2>/dev/null || true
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

# Started with & from this script, the demo begins with SIGINT ignored, as
# from any launcher that is not a terminal; it must still take Ctrl-C, which
# a terminal sends to its whole process group: here its own.
setsid "$root/scripts/demo" --preset "$preset" >"$out/printed" 2>"$out/log" &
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
# The live view page is printed through a line that follows the host.
printf '%s\n' "${commands[@]}" | grep -q '/agent viewer$' || problem "no line prints the viewer page"

mkdir "$out/paste"
n=0
paste() {
  local command=$1
  n=$((n + 1))
  if ! (cd "$out/paste" && timeout 100 bash -c "$command") >"$out/paste/out.$n" 2>"$out/paste/err.$n"; then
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
      # The JPEG exactly: its start and its end marker, nothing after it.
      [[ $(head -c 2 "$out/paste/still.jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] ||
        problem "still.jpg is no JPEG"
      [[ $(tail -c 2 "$out/paste/still.jpg" | od -An -tx1 | tr -d ' ') == ffd9 ]] ||
        problem "still.jpg does not end where its JPEG ends" ;;
    *" POST "*"/mcp "*)
      grep -q '^status 200$' "$out/paste/err.$n" || problem "an MCP request did not succeed: $(cat "$out/paste/err.$n")" ;;
    *"/agent GET /v1/sessions/"*)
      grep -q '^status 200$' "$out/paste/err.$n" || problem "the session is not there: $(cat "$out/paste/err.$n")" ;;
    *"/agent viewer")
      # The live view page of the host the service knows now.
      current=$(curl -sf "$admin/admin/hosts" | jq -r '[.[] | select(.removed | not)][0].hostId')
      grep -qx "$admin/viewer?host=$current&session=[^&]*" "$out/paste/out.$n" ||
        problem "the viewer address is not the current host's ($current): $(cat "$out/paste/out.$n")" ;;
  esac
}
admin=$(sed -n 's/^  admin address *//p' "$out/printed")
first_host=$(sed -n 's/^  host *\([^ ]*\) .*/\1/p' "$out/printed")
for command in "${commands[@]}"; do paste "$command"; done

# The printed unpair and pair made the computer a new host; the agent's
# lines reach it as printed, with its answers.
current=$(curl -sf "$admin/admin/hosts" | jq -r '[.[] | select(.removed | not)][0].hostId')
[[ -n $current && $current != null && $current != "$first_host" ]] ||
  problem "the printed pair made no new host (now: $current)"
rm -f "$out/paste/still.jpg"
again=0
for command in "${commands[@]}"; do
  [[ $command == */agent\ * ]] || continue
  again=$((again + 1))
  paste "$command"
done
((again >= 5)) || problem "expected at least 5 agent lines, found $again"

# The printed MCP line as the agent's writer lease ends. Another writer taking
# the session voids the agent's token at once, as the end of its lease does;
# the agent's clock set forward takes it past its lease's end at once, and it
# renews the lease, which the host, whose minute has barely begun, keeps.
agent=$(printf '%s\n' "${commands[@]}" | sed -n 's/ viewer$//p')
mcp=$(printf '%s\n' "${commands[@]}" | grep -m1 ' POST .*/mcp ')
take_lease() { # as another writer (the agent keeps no lease it is asked for); prints its fence
  local session generation
  read -r _ session generation < <("$agent" session)
  "$agent" POST "/v1/sessions/$session/writer-lease" "{\"expected_generation\":$generation}" \
    2>/dev/null | jq -r '.fence // empty'
}
fence=$(take_lease) || true
[[ $fence =~ ^[0-9]+$ ]] || problem "the test could not take the session's writer lease"
paste "$mcp"
KELVANE_DEMO_CLOCK_OFFSET=3600 paste "$mcp"
# One new lease after the lost one; the renewal kept it.
[[ $(take_lease) == $((fence + 2)) ]] ||
  problem "the agent took other leases than one after the lost lease"

kill -INT -- -"$demo"
for _ in $(seq 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$demo" 2>/dev/null || problem "the demo did not stop on Ctrl-C"
wait "$demo" || true
demo=
grep -qx 'Stopping...' "$out/log" && ! grep -q 'The host ended' "$out/log" ||
  problem "Ctrl-C did not say Stopping..."
work=$(sed -n 's/^  files *\([^ ]*\) .*/\1/p' "$out/printed")
[[ -n $work && ! -e $work ]] || problem "the demo left its files in $work"
echo "demo_commands_test: ${#commands[@]} printed commands succeeded, $again agent lines again after a new pairing, and the MCP line as its lease ended"

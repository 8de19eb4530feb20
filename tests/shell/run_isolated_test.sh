#!/usr/bin/env bash
# scripts/run, the simulated match, from this build's programs (YONU_RUN_BIN)
# on a machine whose user has a display, a sound server and a state folder of
# their own: the match passes, and none of the three sees anything of it (no
# window on the user's display, no stream on the user's sound server, no file
# in the user's state folder), while what it promises is in its run folder.
#   tests/shell/run_isolated_test.sh BIN
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
# The user's session.
. "$root/scripts/lib/display.sh"
yonu_start_session
work=$(mktemp -d /tmp/yonu-run-isolated.XXXXXX)
watchers=()
cleanup() {
  for pid in "${watchers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  yonu_stop_session
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
mkdir -p "$work/home/.local/state"
# Every stream and window that reaches the user's session, as it comes.
pactl subscribe > "$work/sound-events" 2>&1 &
watchers+=($!)
( while :; do xwininfo -root -children 2>/dev/null | grep -c '^ *0x' ; sleep 1; done ) > "$work/window-counts" &
watchers+=($!)
sleep 2
windows_before=$(tail -1 "$work/window-counts")

out=$work/run.out
status=0
HOME=$work/home XDG_STATE_HOME=$work/home/.local/state YONU_RUN_BIN=$bin \
  "$root/scripts/run" > "$out" 2>&1 || status=$?
sed 's/^/  run: /' "$out"
[ "$status" = 0 ] || fail "scripts/run failed with $status"
run_dir=$(grep -o '/tmp/yonu-run\.[A-Za-z0-9]*' "$out" | head -1)
[ -n "$run_dir" ] && [ -d "$run_dir" ] || fail "scripts/run named no run folder"

grep -q "sink-input" "$work/sound-events" && fail "a stream reached the user's sound server: $(grep sink-input "$work/sound-events" | head -3)"
max_windows=$(sort -n "$work/window-counts" | tail -1)
[ "$max_windows" -le "$windows_before" ] || fail "windows appeared on the user's display ($windows_before, then up to $max_windows)"
left=$(find "$work/home" -mindepth 1 ! -path "$work/home/.local" ! -path "$work/home/.local/state")
[ -z "$left" ] || fail "the run left files in the user's home: $left"
[ -f "$run_dir/state/yonu/yonu-recorder-debug.log" ] || fail "the engine's log is not in the run: $run_dir/state/yonu"
for shot in main-window mid-match end-of-match; do
  [ -f "$run_dir/$shot.png" ] || grep -qF "no screenshot" "$out" || fail "$shot.png is missing and the run did not say so"
done
rm -rf "$run_dir"
echo "ok: the match stayed in its own session"

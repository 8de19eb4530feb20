#!/usr/bin/env bash
# scripts/run --live from this build's programs (YONU_RUN_BIN) with a home of
# its own, no state folder yet and the services out of reach: the folder and
# the files it makes are the user's alone (0700, 0600), as the program makes
# them, and what it says follows the program's log: with a login stored it
# waits for the League client, without one for a login. SIGTERM ends the
# program through its shutdown.
#   tests/shell/run_live_test.sh BIN
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
. "$root/scripts/lib/display.sh"
yonu_start_session
work=$(mktemp -d /tmp/yonu-run-live.XXXXXX)
runner=""
out=""
cleanup() {
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill -TERM "$runner" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
  yonu_stop_session
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "$out" ] && [ -f "$out" ] && sed 's/^/  run: /' "$out" >&2
  exit 1
}
wait_said() {
  for _ in $(seq 1 1200); do
    grep -qF "$1" "$out" && return 0
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$1" "$out"
}

for login in stored none; do
  echo "== a login $login"
  home=$work/$login
  mkdir -p "$home"
  if [ "$login" = stored ]; then
    (umask 077 && mkdir -p "$home/.local/share/yonu" &&
      printf '{"authToken":"token-do-teste"}\n' > "$home/.local/share/yonu/config.json")
    said="yonu started with the stored login: waiting for the League client"
    not_said="waiting for a login"
  else
    said="yonu started: waiting for a login in its window"
    not_said="waiting for the League client (LeagueClientUx.exe, under Wine) to start"
  fi
  out=$work/$login.out
  HOME=$home XDG_STATE_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= YONU_DEBUG_LOG= YONU_RUN_BIN=$bin \
    YONU_WEB_ORIGIN=http://127.0.0.1:1 YONU_API_BASE=http://127.0.0.1:1/api YONU_STORAGE_ORIGIN=http://127.0.0.1:1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$root/scripts/run" --live > "$out" 2>&1 &
  runner=$!
  wait_said "$said" || fail "it did not say: $said"
  ! grep -qF "$not_said" "$out" || fail "it said: $not_said"
  state=$home/.local/state/yonu
  for f in "$state" "$state/yonu-debug.log" "$state/yonu-live.out"; do
    want=600
    [ -d "$f" ] && want=700
    [ "$(stat -c %a "$f")" = "$want" ] || fail "$f has mode $(stat -c %a "$f"), not $want"
  done
  kill -TERM "$runner"
  wait_said "yonu ended with exit code 0" || fail "yonu did not end with exit code 0 after SIGTERM"
  wait "$runner" || true
  runner=""
  grep -qF "[Yonu] Encerrado." "$state/yonu-debug.log" || fail "the log does not say the program ended"
  echo "ok: a login $login"
done

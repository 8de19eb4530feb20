#!/usr/bin/env bash
# `yonu` and `yonu-previous` in a Wayland session as a desktop has it: a
# headless Wayland compositor (weston) with XWayland, both WAYLAND_DISPLAY and
# XWayland's DISPLAY set. Each starts, its main window shows the page (the
# test service's pages are #123a6b) over most of it, and SIGTERM ends it with
# exit code 0. Under a compositor without XWayland (no DISPLAY) each says why
# in an error box on the Wayland display, and SIGTERM ends it with code 1.
#
#   tests/shell/wayland_session_test.sh BIN
set -eEuo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
yonu_script_name=wayland_session_test
. "$root/scripts/lib/peers.sh"

# Every way out says why: a command that fails under `set -e` names itself,
# its line and the step, and a signal names itself (bash would otherwise end
# on it without running the exit trap).
step="start"
trap 'echo "$yonu_script_name: FAILED: $step: line $LINENO: \"$BASH_COMMAND\" exited with $?" >&2' ERR
for signal in TERM INT HUP; do
  # shellcheck disable=SC2064 # the signal's name is fixed here
  trap "trap - ERR; fail \"\$step: stopped by SIG$signal\"" "$signal"
done
echo "== weston with XWayland, headless"

run=$(mktemp -d /tmp/yonu-wayland.XXXXXX)
chmod 700 "$run"
pids=()
program_pid=""
held_locks=()
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
  # Only a lock that still names this script: a server that took the
  # number meanwhile wrote its own.
  for lock in "${held_locks[@]}"; do
    [ "$(cat "$lock" 2>/dev/null)" != "$(printf '%10d' "$$")" ] || rm -f "$lock"
  done
}
trap cleanup EXIT

step="compositor"
for tool in weston Xwayland xdpyinfo xdotool import; do
  command -v "$tool" >/dev/null || fail "$step: $tool is not installed (scripts/setup installs it)"
done
export XDG_RUNTIME_DIR="$run/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
# Weston's XWayland takes the first X display number whose lock it can
# make, then binds that number's sockets (the abstract one and the file in
# /tmp/.X11-unix), and crashes when it cannot: a socket another account's
# server left there without its lock (a server that ended badly), or a
# server of a mount namespace of its own (its lock and its file out of
# sight, its abstract socket shared), is not weston's to take. Each such
# number is held for this run by a lock of its own, naming this script,
# which weston leaves alone while the script lives; the locks go when it
# ends.
held_locks=()
abstract=$(awk '$8 ~ /^@\/tmp\/\.X11-unix\/X[0-9]+$/ { print substr($8, 2) }' /proc/net/unix 2>/dev/null || true)
for n in $(seq 0 63); do
  [ -e "/tmp/.X$n-lock" ] && continue
  if ! grep -qxF "/tmp/.X11-unix/X$n" <<<"$abstract"; then
    [ -e "/tmp/.X11-unix/X$n" ] || break
    [ -O "/tmp/.X11-unix/X$n" ] && break
  fi
  if (set -o noclobber && printf '%10d\n' "$$" >"/tmp/.X$n-lock") 2>/dev/null; then
    held_locks+=("/tmp/.X$n-lock")
  fi
done
# The crash may still come of a race with a server starting or ending at
# that moment: weston is then started again, up to three times.
display=""
for attempt in 1 2 3; do
  rm -f "$run/weston.log" "$run/weston.out"
  weston --backend=headless-backend.so --socket=wayland-yonu --xwayland --idle-time=0 --width=1600 --height=1000 \
    --log="$run/weston.log" </dev/null >"$run/weston.out" 2>&1 &
  weston_pid=$!
  pids+=("$weston_pid")
  # Weston writes its log some time after it starts: until then there is no
  # file to read (sed's error, under pipefail, would end the script).
  for _ in $(seq 1 150); do
    if [ -f "$run/weston.log" ]; then
      display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p;T;q' "$run/weston.log")
    fi
    [ -n "$display" ] && [ -S "$XDG_RUNTIME_DIR/wayland-yonu" ] && break
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$display" ] && [ -S "$XDG_RUNTIME_DIR/wayland-yonu" ] && break
  kill -0 "$weston_pid" 2>/dev/null || { echo "weston ended at start (attempt $attempt):"; cat "$run/weston.log" "$run/weston.out" 2>/dev/null | tail -5 || true; }
  kill "$weston_pid" 2>/dev/null || true
  wait "$weston_pid" 2>/dev/null || true
  display=""
done
if [ -z "$display" ] || [ ! -S "$XDG_RUNTIME_DIR/wayland-yonu" ]; then
  fail "$step: weston started no XWayland with its socket in three attempts (/tmp/.X11-unix: $(stat -c '%A %U' /tmp/.X11-unix 2>&1))"
fi
export WAYLAND_DISPLAY=wayland-yonu DISPLAY=$display
# XWayland starts on the first X client.
for _ in $(seq 1 150); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "$step: XWayland on $display does not answer"

step="fake service"
export YONU_TEST_PKI_DIR="$run/pki"
mkdir -p "$YONU_TEST_PKI_DIR"
"$bin/yonu-fake-service" --events="$run/events.jsonl" >"$run/service.out" 2>&1 &
pids+=($!)
origin=$(wait_ready "$run/service.out" "$step" | awk '{print $2}')
export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin" YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
live_port=$(free_port)
export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$live_port"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# share_in PICTURE KIND: the share of a picture in the page's colour (KIND
# "page"; fails under half) or in a dialog's light grey (KIND "box"; fails
# under 1 %, the compositor's background and clock being darker).
share_in() {
  LC_ALL=C python3 - "$1" "$bin/ffmpeg" "$2" <<'PY'
import subprocess, sys
shot, ffmpeg, kind = sys.argv[1:4]
raw = subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-i", shot, "-vf", "scale=256:160:flags=neighbor",
                      "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], stdout=subprocess.PIPE, check=True).stdout
n = len(raw) // 3
page = (0x12, 0x3a, 0x6b)
if kind == "page":
    near = lambda i: all(abs(raw[i + k] - page[k]) <= 12 for k in range(3))
else:
    near = lambda i: all(raw[i + k] >= 200 for k in range(3))
share = sum(1 for i in range(0, n * 3, 3) if near(i)) / max(n, 1)
what = "the page's colour covers" if kind == "page" else "light pixels cover"
where = "the main window" if kind == "page" else "the screen"
print(f"{what} {share:.1%} of {where}")
sys.exit(0 if share >= (0.5 if kind == "page" else 0.01) else 1)
PY
}

# try PROGRAM: starts it in its own data folder, finds its main window, looks
# at its picture, ends it with SIGTERM.
try() {
  local program=$1 out="$run/$1" host="" shown="" share="" code=0
  step="$program"
  echo "== $program under weston with XWayland ($DISPLAY, $WAYLAND_DISPLAY)"
  mkdir -p "$out/data"
  XDG_DATA_HOME="$out/data" XDG_STATE_HOME="$out/state" XDG_CACHE_HOME="$out/cache" \
    YONU_DEBUG_LOG="$out/debug.log" "$bin/$program" >"$out/stdout" 2>"$out/stderr" </dev/null &
  program_pid=$!
  for _ in $(seq 1 600); do
    host=$(xdotool search --onlyvisible --class '^Yonu$' 2>/dev/null | head -1 || true)
    [ -n "$host" ] && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$host" ]; then
    wait "$program_pid" || code=$?
    program_pid=""
    fail "$step: no main window (exit code $code): $(tail -5 "$out/stderr")"
  fi
  # The window found last: a program may make its main window again while
  # it starts.
  for _ in $(seq 1 120); do
    host=$(xdotool search --onlyvisible --class '^Yonu$' 2>/dev/null | tail -1 || true)
    if [ -n "$host" ] && import -window "$host" "$out/main-window.png" >/dev/null 2>&1 &&
      share=$(share_in "$out/main-window.png" page); then
      shown=$share
      break
    fi
    sleep 0.5
  done
  [ -n "$shown" ] || fail "$step: the main window does not show its page ($(share_in "$out/main-window.png" page 2>&1 ||
    true)); its log: $(grep -E "Pagina|ERRO|erro" "$out/debug.log" | tail -3)"
  echo "$shown"
  if ! kill -TERM "$program_pid" 2>/dev/null; then
    wait "$program_pid" || code=$?
    program_pid=""
    fail "$step: it ended by itself before SIGTERM (exit code $code): $(tail -5 "$out/stderr")"
  fi
  for _ in $(seq 1 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "$step: SIGTERM did not end it within 60 s"
  wait "$program_pid" || code=$?
  program_pid=""
  [ "$code" = 0 ] || fail "$step: exit code $code after SIGTERM: $(tail -5 "$out/stderr")"
  echo "$program ended on SIGTERM with exit code 0"
}

# A second compositor, with no XWayland: a Wayland session where the X
# programs cannot start. It paints (pixman) and lets a client take its
# screenshot (--debug), so the test sees what the user would.
step="compositor without XWayland"
nox_log="$run/weston-nox.log"
weston --backend=headless-backend.so --use-pixman --debug --socket=wayland-yonu-nox --idle-time=0 --width=1280 \
  --height=800 --log="$nox_log" </dev/null >"$run/weston-nox.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do [ -S "$XDG_RUNTIME_DIR/wayland-yonu-nox" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/wayland-yonu-nox" ] || fail "$step: weston made no socket: $(tail -5 "$nox_log" 2>/dev/null)"

# without_xwayland PROGRAM: in a Wayland session that has no XWayland (no
# DISPLAY) it says why on standard error and in its log, shows its error box
# on the Wayland display (the compositor's screenshot has it), and SIGTERM
# ends it with code 1 while the box is open.
without_xwayland() {
  local program=$1 out="$run/$1-no-x" code=0 shown="" shot="" shots=()
  local cause="Causa: nenhuma tela X11 (DISPLAY vazio); a sessao Wayland nao tem o XWayland ligado."
  step="$program without XWayland"
  echo "== $program with WAYLAND_DISPLAY=wayland-yonu-nox and no DISPLAY"
  mkdir -p "$out/data" "$out/shots"
  env -u DISPLAY WAYLAND_DISPLAY=wayland-yonu-nox XDG_DATA_HOME="$out/data" XDG_STATE_HOME="$out/state" \
    XDG_CACHE_HOME="$out/cache" YONU_DEBUG_LOG="$out/debug.log" "$bin/$program" >"$out/stdout" 2>"$out/stderr" \
    </dev/null &
  program_pid=$!
  for _ in $(seq 1 120); do
    kill -0 "$program_pid" 2>/dev/null || break
    rm -f "$out/shots/"*.png
    if (cd "$out/shots" && WAYLAND_DISPLAY=wayland-yonu-nox weston-screenshooter >/dev/null 2>&1); then
      shots=("$out/shots/"*.png)
      shot=${shots[0]}
      if [ -f "$shot" ] && shown=$(share_in "$shot" box); then break; fi
      shown=""
    fi
    sleep 0.5
  done
  if ! kill -0 "$program_pid" 2>/dev/null; then
    wait "$program_pid" || code=$?
    program_pid=""
    fail "$step: it ended by itself (exit code $code) without an error box: $(tail -5 "$out/stderr")"
  fi
  [ -n "$shown" ] || fail "$step: no error box on the Wayland display: $(share_in "$shot" box 2>&1 || true)"
  echo "$shown"
  kill -TERM "$program_pid"
  for _ in $(seq 1 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "$step: SIGTERM did not end it within 60 s while its box was open"
  wait "$program_pid" || code=$?
  program_pid=""
  [ "$code" = 1 ] || fail "$step: exit code $code, not 1: $(tail -5 "$out/stderr")"
  grep -qF -- "$cause" "$out/stderr" || fail "$step: standard error does not give the cause: $(tail -5 "$out/stderr")"
  grep -qF -- "$cause" "$out/debug.log" || fail "$step: the log does not give the cause: $(tail -3 "$out/debug.log")"
  echo "$program showed its error box on Wayland, said why, and SIGTERM ended it with code 1"
}

try yonu
try yonu-previous
without_xwayland yonu
without_xwayland yonu-previous
echo "passed: both programs run in a Wayland session through XWayland, and show why they cannot without it"

# Sourced by the scripts: gives the commands that follow an X display (Xvfb)
# and a PulseAudio server with a null sink when the machine has none, and
# stops both when the calling script exits. When either cannot be started,
# yonu_start_session says why and returns non-zero: the tests that need them
# would otherwise only skip.

yonu_session_pids=()

# Whether process $1 still runs, its start (the 22nd field of its /proc
# stat, which tells it from a later process given the same id) left in
# yonu_started: a zombie has ended (it writes nothing more) though its entry
# stays until its parent reaps it, which, for a server whose parent has gone,
# is whenever the machine's init gets to it (a second or two on some).
yonu_started=
yonu_running() {
  local stat=
  yonu_started=
  IFS= read -r -d '' stat 2>/dev/null <"/proc/$1/stat" || true
  [ -n "$stat" ] || return 1
  local -a f
  read -ra f <<<"${stat##*) }"
  case "${f[0]}" in Z | X) return 1 ;; esac
  yonu_started=${f[19]}
}

# Returns once process $1, which started at $2 (yonu_running's
# yonu_started), has ended: the kernel says when (a pidfd), nothing polls.
# A keeper waits this way for the whole of its case, and a suite runs
# hundreds of them.
yonu_wait_ended() {
  python3 - "$1" "$2" <<'PY'
import os, select, sys

pid, started = int(sys.argv[1]), sys.argv[2]
try:
    fd = os.pidfd_open(pid)
except OSError:
    sys.exit(0)  # already gone
# The id may have passed to a later process before the open.
try:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
except OSError:
    sys.exit(0)
if fields[0] in ("Z", "X") or fields[19] != started:
    sys.exit(0)
select.select([fd], [], [])
PY
}

# Ends the servers PID... and returns once they have: SIGTERM, ten seconds,
# then SIGKILL. Their folder goes only after: a sound server still shutting
# down writes in it again, and the removal would fail.
yonu_end_servers() {
  local pid deadline=$((SECONDS + 10))
  for pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid; do
    while yonu_running "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    yonu_running "$pid" && kill -KILL "$pid" 2>/dev/null || true
  done
}

yonu_stop_session() {
  yonu_end_servers "${yonu_session_pids[@]}"
  if [ -n "${yonu_runtime_dir:-}" ]; then
    rm -rf "$yonu_runtime_dir" || true
  fi
  return 0
}

# Waits up to ten seconds for "$@" to succeed while process $1 lives.
yonu_wait_for() {
  local pid=$1
  shift
  for _ in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

yonu_start_session() {
  trap yonu_stop_session EXIT
  yonu_runtime_dir=$(mktemp -d)
  chmod 700 "$yonu_runtime_dir"
  if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
    if ! command -v Xvfb >/dev/null; then
      echo "display.sh: Xvfb is not installed (scripts/setup installs it)" >&2
      return 1
    fi
    # Sessions starting at once would pick the same free number; the one
    # whose Xvfb lost it would then talk to the other's server, and lose
    # its display when that session ends. The number is picked and taken
    # under a lock (read access is enough for flock).
    local lock_file=/tmp/.yonu-display.lock lock n=90 up=0
    [ -e "$lock_file" ] || (umask 0 && : >>"$lock_file") 2>/dev/null || true
    { exec {lock}<"$lock_file"; } 2>/dev/null || exec {lock}</dev/null
    flock -w 60 "$lock" || true
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    # Without the lock's descriptor, which would otherwise hold the lock for
    # as long as the server runs.
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$yonu_runtime_dir/xvfb.log" 2>&1 {lock}<&- &
    yonu_session_pids+=($!)
    export DISPLAY=":$n"
    yonu_wait_for "$!" xdpyinfo && up=1
    exec {lock}<&-
    if [ "$up" != 1 ]; then
      echo "display.sh: Xvfb did not start on :$n:" >&2
      sed 's/^/  /' "$yonu_runtime_dir/xvfb.log" >&2
      return 1
    fi
  fi
  if ! pactl info >/dev/null 2>&1; then
    if ! command -v pulseaudio >/dev/null; then
      echo "display.sh: pulseaudio is not installed (scripts/setup installs it)" >&2
      return 1
    fi
    export XDG_RUNTIME_DIR="$yonu_runtime_dir"
    export PULSE_RUNTIME_PATH="$yonu_runtime_dir/pulse"
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
      --load="module-native-protocol-unix" \
      --load="module-null-sink sink_name=yonu_null" \
      --load="module-always-sink" >"$yonu_runtime_dir/pulseaudio.log" 2>&1 &
    yonu_session_pids+=($!)
    if ! yonu_wait_for "$!" pactl info || ! pactl set-default-sink yonu_null >/dev/null 2>&1; then
      echo "display.sh: PulseAudio did not start with its null sink:" >&2
      sed 's/^/  /' "$yonu_runtime_dir/pulseaudio.log" >&2
      return 1
    fi
  fi
}

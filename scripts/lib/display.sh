# Sourced by the scripts: gives the commands that follow an X display (Xvfb)
# and a PulseAudio server with a null sink when the machine has none, and
# stops both when the calling script exits.

yonu_session_pids=()

yonu_stop_session() {
  for pid in "${yonu_session_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  [ -n "${yonu_runtime_dir:-}" ] && rm -rf "$yonu_runtime_dir"
  return 0
}

yonu_start_session() {
  trap yonu_stop_session EXIT
  if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    yonu_session_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 1 100); do
      xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  if ! pactl info >/dev/null 2>&1; then
    yonu_runtime_dir=$(mktemp -d)
    chmod 700 "$yonu_runtime_dir"
    export XDG_RUNTIME_DIR="$yonu_runtime_dir"
    export PULSE_RUNTIME_PATH="$yonu_runtime_dir/pulse"
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
      --load="module-native-protocol-unix" \
      --load="module-null-sink sink_name=yonu_null" \
      --load="module-always-sink" >/dev/null 2>&1 &
    yonu_session_pids+=($!)
    for _ in $(seq 1 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    pactl set-default-sink yonu_null >/dev/null 2>&1 || true
  fi
}

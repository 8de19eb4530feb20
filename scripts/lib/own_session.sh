#!/usr/bin/env bash
# Runs a test case with an X server and a PulseAudio server of its own, laid
# out as the suite's session (display.sh): one 1920x1080 screen of 24 bits,
# and a null sink as the default. The cases that read the screen, take the
# focus, grab the keyboard, set the screen's resources or listen to the
# default sink then run side by side instead of one at a time, and none sees
# or hears another's. Both servers end with the case, even when CTest kills
# it at its timeout: they get SIGTERM when the process that started them,
# which becomes the case through exec, ends; so does the keeper of their
# runtime folder, which then removes it. Listing a program's cases starts
# neither.
#   scripts/lib/own_session.sh TEST_PROGRAM [ARG...]
set -euo pipefail
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
for tool in Xvfb pulseaudio pactl setpriv; do
  command -v "$tool" >/dev/null || { echo "own_session.sh: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
chmod 700 "$dir"
setpriv --pdeathsig TERM bash -c 'trap '\''kill "$!" 2>/dev/null; rm -rf "$0"; exit 0'\'' TERM; sleep infinity & wait' "$dir" &

fail() {
  echo "own_session.sh: $1:" >&2
  sed 's/^/  /' "$2" >&2
  exit 1
}

exec {numbers}< <(exec setpriv --pdeathsig TERM Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>"$dir/xvfb.log")
n=
read -r -t 60 n <&"$numbers" || true
exec {numbers}<&-
[ -n "$n" ] || fail "Xvfb did not start" "$dir/xvfb.log"
export DISPLAY=":$n"

unset PULSE_SERVER
export XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse"
setpriv --pdeathsig TERM pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load="module-native-protocol-unix" \
  --load="module-null-sink sink_name=yonu_null" \
  --load="module-always-sink" >"$dir/pulseaudio.log" 2>&1 &
pulse=$!
up=0
for _ in $(seq 1 200); do
  pactl info >/dev/null 2>&1 && { up=1; break; }
  kill -0 "$pulse" 2>/dev/null || break
  sleep 0.05
done
[ "$up" = 1 ] && pactl set-default-sink yonu_null >/dev/null 2>&1 ||
  fail "PulseAudio did not start with its null sink" "$dir/pulseaudio.log"
exec "$@"

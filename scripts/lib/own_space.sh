#!/usr/bin/env bash
# Runs one test case apart from the others, so that cases which would meet
# on something the machine has once run side by side instead of one at a
# time:
#   --session    an X server and a PulseAudio server of its own, laid out as
#                the suite's (display.sh): one 1920x1080 screen of 24 bits and
#                a null sink as the default. For the cases that read the
#                screen, take the focus, grab the keyboard, set the screen's
#                resources or listen to the default sink.
#   --processes  a process space of its own (alone.sh's: an ordinary account
#                makes it inside a user namespace where it keeps its own user
#                id). For the cases that start a program under the League
#                client's or the game's name, or look for one: the programs
#                take the first they find, system-wide.
# Each case also gets a temporary folder of its own (TMPDIR), laid out as
# /tmp: the tests name their files after their process id, which cases in
# process spaces of their own share.
# Everything the case started ends with it, even when CTest kills it at its
# timeout: everything in its process space goes with the space; the servers,
# which stay outside it, get SIGTERM when the process that started them
# ends (the case's, through exec, or unshare's). A keeper watches that
# process (its id stays through exec) and, once it has ended and the servers
# after it, removes the case's folders: a server still shutting down may yet
# write in its folder, and a signal could reach a keeper not yet ready for
# it. Listing a program's cases starts nothing.
#   scripts/lib/own_space.sh [--session] [--processes] TEST_PROGRAM [ARG...]
set -euo pipefail

. "$(dirname "$0")/display.sh"

if [ "${1-}" = --keep ]; then
  # The keeper: own_space.sh --keep PID FOLDER...
  launcher=$2
  shift 2
  if yonu_running "$launcher"; then
    start=$yonu_started
    # Polling only if the kernel could not be asked, and said.
    if ! yonu_wait_ended "$launcher" "$start"; then
      echo "own_space.sh: no pidfd for process $launcher; its keeper polls" >&2
      while yonu_running "$launcher" && [ "$yonu_started" = "$start" ]; do sleep 0.05; done
    fi
  fi
  # The servers, as the launcher noted them when it started them (the sound
  # server removes its own note of itself as it begins to shut down).
  servers=()
  for folder in "$@"; do
    for pid in $(cat "$folder/servers.pids" 2>/dev/null); do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in Xvfb | pulseaudio) servers+=("$pid") ;; esac
    done
  done
  # They had their SIGTERM as the launcher ended.
  yonu_end_servers ${servers[@]+"${servers[@]}"}
  rm -rf "$@" || true
  exit 0
fi

session=0 processes=0 inside=0
while :; do
  case "${1-}" in
    --session) session=1 ;;
    --processes) processes=1 ;;
    --inside) inside=1 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: own_space.sh [--session] [--processes] TEST_PROGRAM [ARG...]" >&2; exit 2; }
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac

fail() {
  echo "own_space.sh: $1:" >&2
  sed 's/^/  /' "$2" >&2
  exit 1
}

start_session() {
  local dir=$1 n= up=0 pulse
  exec {numbers}< <(exec setpriv --pdeathsig TERM Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>"$dir/xvfb.log")
  read -r -t 60 n <&"$numbers" || true
  exec {numbers}<&-
  [ -n "$n" ] || fail "Xvfb did not start" "$dir/xvfb.log"
  echo "$!" >"$dir/servers.pids"
  export DISPLAY=":$n"
  unset PULSE_SERVER
  export XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse"
  setpriv --pdeathsig TERM pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=yonu_null" \
    --load="module-always-sink" >"$dir/pulseaudio.log" 2>&1 &
  pulse=$!
  echo "$pulse" >>"$dir/servers.pids"
  for _ in $(seq 1 400); do
    pactl info >/dev/null 2>&1 && { up=1; break; }
    kill -0 "$pulse" 2>/dev/null || break
    sleep 0.05
  done
  [ "$up" = 1 ] && pactl set-default-sink yonu_null >/dev/null 2>&1 ||
    fail "PulseAudio did not start with its null sink" "$dir/pulseaudio.log"
}

if [ "$inside" = 1 ]; then
  # The first process of the space: it runs the case and reaps what the
  # case's programs leave behind (an orphan of the space becomes its child;
  # a test program would leave it a zombie, alive to kill(pid, 0)). When it
  # ends, the kernel ends everything in the space.
  "$@" &
  case_pid=$!
  trap 'kill -TERM "$case_pid" 2>/dev/null' TERM INT HUP
  status=0
  while :; do
    wait "$case_pid" && status=0 || status=$?
    kill -0 "$case_pid" 2>/dev/null || break
  done
  exit "$status"
fi

for tool in setpriv $([ "$session" = 0 ] || echo Xvfb pulseaudio pactl) $([ "$processes" = 0 ] || echo unshare); do
  command -v "$tool" >/dev/null || { echo "own_space.sh: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d)
chmod 1777 "$tmp"
dir=
if [ "$session" = 1 ]; then
  dir=$(mktemp -d)
  chmod 700 "$dir"
fi
bash "$0" --keep "$$" "$tmp" ${dir:+"$dir"} &
export TMPDIR=$tmp
# The servers stay outside the case's process space: killed with the space,
# an X server would leave its socket and lock behind in /tmp.
[ "$session" = 0 ] || start_session "$dir"
if [ "$processes" = 1 ]; then
  own_users=()
  [ "$(id -u)" = 0 ] || own_users=(--user --map-current-user)
  exec unshare "${own_users[@]}" --pid --fork --mount-proc --kill-child -- bash "$0" --inside "$@"
fi
exec "$@"

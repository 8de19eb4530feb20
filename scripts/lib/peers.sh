# Sourced by the scripts that run `yonu` against the fake peers: failing
# with the step's name, waiting for a peer's "ready" line and for a line of
# the program's debug log ($run/yonu-debug.log), a free loopback port, the
# processes writing into a folder.

fail() {
  echo "${yonu_script_name:-scripts/run}: FAILED: $*" >&2
  exit 1
}

# Reads the "ready ..." line a peer prints, from its output file.
wait_ready() {
  local file=$1 what=$2
  for _ in $(seq 1 150); do
    grep -q '^ready ' "$file" 2>/dev/null && { grep -m1 '^ready ' "$file"; return 0; }
    sleep 0.1
  done
  fail "$what: not ready"
}

wait_log() {
  local text=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qF -- "$text" "$run/yonu-debug.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "${step:-yonu}: the log never showed: $text"
}

# league_client_runs [NAME]: whether a process of that name (the League
# client by default) runs, found as the program finds it: the executable's
# file name, or under Wine's loader the last part of the Windows path in its
# first argument, in any case. pgrep -x matches the kernel's short name,
# which keeps only 15 characters and never equals "LeagueClientUx.exe".
league_client_runs() {
  local want=${1:-LeagueClientUx.exe} dir exe name arg0
  want=${want,,}
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || exe=
    name=${exe##*/}
    case $name in
      '' | wine | wine64 | wine-preloader | wine64-preloader)
        arg0=
        { IFS= read -r -d '' arg0 < "$dir/cmdline"; } 2>/dev/null || true
        [ -n "$arg0" ] || continue
        arg0=${arg0##*/}
        [ -z "$name" ] || arg0=${arg0##*\\}
        name=$arg0
        ;;
    esac
    [ "${name,,}" = "$want" ] && return 0
  done
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# yonu_run_bin BIN_DIR PROGRAM...
# Sets $bin: BIN_DIR (a benchmark's), else when it is empty the run
# configuration's folder (build/run, as scripts/run makes it), built first;
# exits when one of the programs is missing there.
yonu_run_bin() {
  if [ -n "${1:-}" ]; then
    bin=$(cd "$1" && pwd)
  else
    local build=${YONU_RUN_BUILD:-$root/build/run}
    cmake -S "$root" -B "$build" -G Ninja -DYONU_BUILD_PEERS=ON >/dev/null
    "$root/scripts/build" >/dev/null
    bin="$build/bin"
  fi
  shift
  local f
  for f in "$@"; do
    [ -x "$bin/$f" ] || { echo "missing $bin/$f" >&2; exit 1; }
  done
}

# start_peers_for_run EVENTS: the run's own data folder (config.json holding
# a token, so the program starts logged in), debug log and leak reports
# off, then the fake service (its page's events written to EVENTS) and the
# fake League client, started from $bin and ended with the run ($pids).
# Sets origin, lcu_port, lcu_password, log and rec_dir, and exports the
# addresses the program reads.
start_peers_for_run() {
  local events=$1
  export YONU_TEST_PKI_DIR="$run/pki"
  mkdir -p "$YONU_TEST_PKI_DIR"
  export XDG_DATA_HOME="$run/data"
  mkdir -p "$XDG_DATA_HOME/yonu"
  chmod 700 "$XDG_DATA_HOME/yonu"
  printf '{"authToken":"token-do-run"}\n' > "$XDG_DATA_HOME/yonu/config.json"
  chmod 600 "$XDG_DATA_HOME/yonu/config.json"
  export YONU_DEBUG_LOG="$run/yonu-debug.log"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  log="$run/yonu-debug.log"
  rec_dir="$XDG_DATA_HOME/yonu/recordings"

  "$bin/yonu-fake-service" --events="$events" > "$run/service.out" 2>&1 &
  pids+=($!)
  origin=$(wait_ready "$run/service.out" "servico falso" | awk '{print $2}')
  export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin"
  export YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
  export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$(free_port)"

  lcu_port=$(free_port)
  lcu_password="senha-$RANDOM$RANDOM"
  "$bin/LeagueClientUx.exe" --app-port="$lcu_port" --remoting-auth-token="$lcu_password" > "$run/lcu.out" 2>&1 &
  pids+=($!)
  wait_ready "$run/lcu.out" "League client falso" >/dev/null
}

# start_match_driver FIXTURE OUTPUT: the match driver walks the fake League
# client through FIXTURE and starts the fake game in its phase; its pid in
# $driver (among $pids), its lines in OUTPUT.
start_match_driver() {
  "$bin/yonu-match-driver" --lcu-port="$lcu_port" --lcu-password="$lcu_password" --fixture="$1" \
    --game="$bin/League of Legends.exe" --game-fixture="$root/tests/league/fixtures/live_game.json" \
    > "$2" 2>&1 &
  driver=$!
  pids+=("$driver")
}

# The opening of a whole-program test: no League client of the machine's
# own may run (the program would follow it instead of the fake one), then a
# display and a sound server of the run's own and its folder (open_run).
begin_whole_program_run() {
  if league_client_runs; then
    fail "um League client ja roda nesta maquina"
  fi
  . "$root/scripts/lib/display.sh"
  yonu_start_session
  open_run "$1"
}

# open_run NAME: the run's folder beside the build ($bin/../NAME.XXXXXX, so
# that the program's links to the build can be hard links), or, where the
# account that runs the tests may not write in the build, in its own folder
# beside it (scripts/test's <build>.yonu-tester), else in the temporary
# folder. At exit the program ($yonu_pid), the peers ($pids) and the session
# end; a failed run's folder is kept for its logs, a passed one's removed.
open_run() {
  local base
  run=
  for base in "$bin/.." "$(cd "$bin/.." && pwd).yonu-tester" "${TMPDIR:-/tmp}"; do
    [ -d "$base" ] && run=$(mktemp -d "$base/$1.XXXXXX" 2>/dev/null) && break
  done
  [ -n "$run" ] || fail "no folder for the run's files"
  run=$(cd "$run" && pwd)
  pids=()
  yonu_pid=
  trap close_run EXIT
}
close_run() {
  local rc=$?
  [ -n "$yonu_pid" ] && kill -KILL "$yonu_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  yonu_stop_session
  if [ "$rc" != 0 ]; then echo "pasta do run: $run" >&2; else rm -rf "$run"; fi
}

# fake_engine_app: the program's own folder ($app, in the run's folder) with
# the fake engine in the real one's place, and what the engine writes for
# a recording ($video: three seconds of picture and sound). The engine reads
# its scenario beside itself ($app/scenario.json), at each launch.
fake_engine_app() {
  app="$run/bin"
  mkdir -p "$app"
  local f d
  # A link that cannot be made (another account's file, for an ordinary
  # account) is copied, a symbolic link as itself: the program finds
  # ffprobe beside where its ffmpeg really lies.
  for f in yonu ffmpeg fake-recorder; do
    [ -e "$bin/$f" ] || fail "falta $bin/$f"
    ln "$bin/$f" "$app/$f" 2>/dev/null || cp -P "$bin/$f" "$app/$f"
  done
  mv "$app/fake-recorder" "$app/yonu-recorder"
  for d in web-extensions; do [ -e "$bin/$d" ] && ln -s "$bin/$d" "$app/$d"; done
  video="$run/three-seconds.mp4"
  "$app/ffmpeg" -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=160x90:rate=10:duration=3 \
    -f lavfi -i sine=duration=3 -c:v mpeg4 -c:a aac -y "$video" || fail "video de tres segundos"
}

# count_log TEXT: how many lines of the program's log ($log) hold TEXT;
# count_event NAME: how many events NAME the page received ($events).
count_log() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
count_event() { grep -c "\"name\":\"$1\"" "$events" 2>/dev/null || true; }
# wait_driver PID SECONDS STEP: waits up to SECONDS for the match driver to
# end, and fails STEP with the driver's last words ($run/driver.out) when it
# does not end or ends in failure.
wait_driver() {
  local pid=$1 step=$3
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null || fail "$step: o driver nao terminou: $(tail -3 "$run/driver.out")"
  wait "$pid" || fail "$step: o driver falhou: $(tail -3 "$run/driver.out")"
}
# wait_count TEXT N SECONDS / wait_event NAME N SECONDS: until the log holds
# TEXT, or the page received NAME, N times; past SECONDS the run fails,
# naming the step ($step) it was in.
wait_count() {
  local text=$1 n=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    [ "$(count_log "$text")" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "${step:+$step: }o log nao mostrou $n vez(es): $text"
}
wait_event() {
  local name=$1 n=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    [ "$(count_event "$name")" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "${step:+$step: }a pagina nao recebeu $n vez(es) $name"
}
# page_command JSON: a command as the web page sends it, through the fake
# service ($origin).
page_command() {
  curl -sk --max-time 10 --cacert "$YONU_CA_FILE" -X POST -H 'Content-Type: application/json' \
    --data "$1" "$origin/__page-command" >/dev/null || fail "comando da pagina: $1"
}

# end_yonu SECONDS: SIGTERM to the program ($yonu_pid); the run fails unless
# it ends within SECONDS with code 0.
end_yonu() {
  local seconds=$1 code=0
  kill -TERM "$yonu_pid"
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$yonu_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$yonu_pid" 2>/dev/null && fail "yonu nao encerrou em ${seconds}s"
  wait "$yonu_pid" || code=$?
  yonu_pid=
  [ "$code" = 0 ] || fail "yonu saiu com $code"
}

# recording_writers DIR: the processes holding a file of DIR open for
# writing, as "pid:name:file" words (nothing when none does).
recording_writers() {
  python3 - "$1" <<'PY'
import os, sys
folder = os.path.realpath(sys.argv[1]) + os.sep
out = []
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        continue
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if not target.startswith(folder):
                continue
            flags = int(next(l for l in open(f"/proc/{pid}/fdinfo/{fd}") if l.startswith("flags:")).split()[1], 8)
        except (OSError, StopIteration, ValueError):
            continue
        if flags & os.O_ACCMODE != os.O_RDONLY:
            name = open(f"/proc/{pid}/comm").read().strip()
            out.append(f"{pid}:{name}:{os.path.basename(target)}")
print(" ".join(out))
PY
}

# writers_left DIR SECONDS: waits until no process holds a file of DIR open
# for writing, and prints the writers that are left when it gives up (nothing
# when none is). Clip and montage cuts (FFmpeg's clip_*/montage_* files and
# their logs) are the library cutting what the match's end asked for, not
# recording, and take a while on a slow machine: they get up to SECONDS. Any
# other writer (a recording's muxer closing after its finish, which on a
# busy machine can take some seconds) gets ten seconds from when it is first
# seen with no cut beside it, counted in time rather than in looks at the
# processes (each look can take a second), so a recording left open is still
# caught, whether it shows before, beside or after the cuts.
writers_left() {
  local dir=$1 until=$((SECONDS + $2)) w word cutting alone_since=
  while :; do
    w=$(recording_writers "$dir")
    [ -n "$w" ] || return 0
    cutting=0
    for word in $w; do
      case ${word#*:*:} in
        clip_* | montage_*) cutting=1 ;;
      esac
    done
    if [ "$cutting" = 1 ]; then
      alone_since=
    elif [ -z "$alone_since" ]; then
      alone_since=${EPOCHREALTIME//[!0-9]/}
    fi
    if { [ -n "$alone_since" ] && [ $((${EPOCHREALTIME//[!0-9]/} - alone_since)) -ge 10000000 ]; } ||
      [ "$SECONDS" -ge "$until" ]; then
      echo "$w"
      return 0
    fi
    sleep 0.2
  done
}

#!/usr/bin/env bash
# Idle cost of the earlier build, run by hand (not part of CTest):
#   benchmarks/previous/idle_cpu.sh [BIN_DIR] [SECONDS]
# BIN_DIR holds yonu-previous, yonu-recorder, LeagueClientUx.exe and
# yonu-fake-service (default build/release/bin). Starts a private Xvfb and
# PulseAudio, the fake service and the fake League client (credentials in
# its flags, so the program connects), starts yonu-previous, lets it settle
# for 15 s and then measures for SECONDS (default 60) the CPU time of the
# program's own process, and of it with its children (recorder engine, web
# processes), against the budget of 2 % of one core.
set -euo pipefail

# The program follows the first "LeagueClientUx.exe" it sees: where user and
# PID namespaces are at hand, the run sees only its own processes.
if [ -z "${YONU_IDLE_ALONE:-}" ] && unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
  export YONU_IDLE_ALONE=1
  exec unshare --user --map-root-user --pid --fork --mount-proc -- "$0" "$@"
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/bin}
seconds=${2:-60}

for f in yonu-previous yonu-recorder LeagueClientUx.exe yonu-fake-service; do
  [ -x "$bin/$f" ] || { echo "missing $bin/$f" >&2; exit 1; }
done

work=$(mktemp -d)
unset DISPLAY
. "$root/scripts/lib/display.sh"
yonu_start_session
trap 'kill ${app:-} ${client:-} ${service:-} 2>/dev/null || true; wait ${app:-} ${client:-} ${service:-} 2>/dev/null || true; yonu_stop_session; rm -rf "$work"' EXIT

export XDG_DATA_HOME=$work/data YONU_TEST_PKI_DIR=$work/pki YONU_DEBUG_LOG=$work/debug.log
mkdir -p "$XDG_DATA_HOME" "$YONU_TEST_PKI_DIR"

"$bin/yonu-fake-service" --events="$work/events.jsonl" > "$work/service.out" 2>/dev/null &
service=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
origin=$(sed -n 's/^ready //p' "$work/service.out")
[ -n "$origin" ] || { echo "fake service did not start" >&2; exit 1; }

# The earlier build reads the port from the client's command line, so the
# client gets a real one (another try when it is taken).
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  "$bin/LeagueClientUx.exe" --app-port=$port --remoting-auth-token=pw-bench \
    --fixture="$root/tests/league/fixtures/league_client.json" > "$work/client.out" 2>/dev/null &
  client=$!
  for _ in $(seq 100); do grep -q '^ready ' "$work/client.out" 2>/dev/null && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready ' "$work/client.out" && break
done

export YONU_WEB_ORIGIN=$origin YONU_API_BASE=$origin/api YONU_CA_FILE=$YONU_TEST_PKI_DIR/ca.pem
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
"$bin/yonu-previous" 2> "$work/stderr.txt" &
app=$!
for _ in $(seq 900); do grep -q 'League Client detectado' "$work/debug.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'League Client detectado' "$work/debug.log" || {
  echo "the program did not connect to the client" >&2; tail -n 5 "$work/debug.log" "$work/stderr.txt" >&2; exit 1; }
sleep 15

hz=$(getconf CLK_TCK)
ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }
tree() {
  local p=$1 total
  total=$(ticks "$p")
  for c in $(pgrep -P "$p" 2>/dev/null || true); do total=$((total + $(tree "$c"))); done
  echo "$total"
}
own0=$(ticks $app); all0=$(tree $app)
sleep "$seconds"
own1=$(ticks $app); all1=$(tree $app)
awk -v a="$own0" -v b="$own1" -v c="$all0" -v d="$all1" -v hz="$hz" -v s="$seconds" 'BEGIN {
  own = (b - a) / hz / s * 100; all = (d - c) / hz / s * 100;
  printf "yonu-previous idle, client connected, %d s: own process %.2f %% of one core, with children %.2f %% (budget 2 %%): %s\n",
         s, own, all, own <= 2 ? "ok" : "OVER";
}'

#!/usr/bin/env bash
# Idle cost of the optimised desktop program: `yonu` logged in, the fake
# League client connected and in Lobby, no game. Measures, from /proc, the
# CPU time `yonu` and its WebKit processes use in 60 s and their memory
# (PSS, with the largest mappings of each process), and fails when `yonu`
# and its WebKit processes together use 0.6 CPU-seconds or more in 60 s (1 %
# of one core), when `yonu` alone uses 0.3 s or more, or when their PSS
# exceeds 280 MiB. The fake service's pages cost nothing while no page
# command is sent, so the figures are the program's.
#
#   benchmarks/shell/idle_cpu.sh [SECONDS] [BIN_DIR]    (default 60)
#
# BIN_DIR holds yonu and the fake peers from an optimised build (for example
# build/release/bin); without it the run configuration (build/run, as
# scripts/run does) is built first. Also prints the busiest threads of
# `yonu` and the load average, to tell its own cost from a busy machine's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
. "$root/scripts/lib/peers.sh"
yonu_run_bin "${2:-}" yonu yonu-fake-service LeagueClientUx.exe

yonu_script_name=idle_cpu
. "$root/scripts/lib/display.sh"
yonu_start_session
run=$(mktemp -d /tmp/yonu-idle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  yonu_stop_session
}
trap cleanup EXIT

export YONU_TEST_PKI_DIR="$run/pki" XDG_DATA_HOME="$run/data" YONU_DEBUG_LOG="$run/yonu-debug.log"
mkdir -p "$YONU_TEST_PKI_DIR" "$XDG_DATA_HOME/yonu"
chmod 700 "$XDG_DATA_HOME/yonu"
printf '{"authToken":"token-do-benchmark"}\n' > "$XDG_DATA_HOME/yonu/config.json"
chmod 600 "$XDG_DATA_HOME/yonu/config.json"

"$bin/yonu-fake-service" --events="$run/events.jsonl" > "$run/service.out" 2>&1 &
pids+=($!)
origin=$(wait_ready "$run/service.out" "fake service" | awk '{print $2}')
export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin" YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$(free_port)"

lcu_port=$(free_port)
lcu_password="senha-$RANDOM$RANDOM"
"$bin/LeagueClientUx.exe" --app-port="$lcu_port" --remoting-auth-token="$lcu_password" > "$run/lcu.out" 2>&1 &
pids+=($!)
wait_ready "$run/lcu.out" "fake League client" >/dev/null
# Lobby, as the match driver scripts it.
curl -sfk -u "riot:$lcu_password" -H 'Content-Type: application/json' \
  -d '{"method":"GET","path":"/lol-gameflow/v1/session","replies":[{"status":200,"body":{"phase":"Lobby","gameData":{"queue":{"id":420}}}}]}' \
  "https://127.0.0.1:$lcu_port/__fake/script" >/dev/null || fail "fake League client in Lobby"

"$bin/yonu" > "$run/yonu.out" 2>&1 &
yonu_pid=$!
pids+=($yonu_pid)
wait_log "[Yonu] All services started. Entering message loop..." 60
wait_log "[Yonu] League Client detectado!" 30
# Start-up work (first page load, tray panel pre-render) settles first.
sleep 30

# Utime + stime in seconds of a process (0 when it is gone).
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}
webkit_pids() {
  local p
  for p in $(pgrep -P "$yonu_pid" || true); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in WebKit*) echo "$p" ;; esac
  done
}
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# "tid ticks name" for every thread of a process.
threads_of() {
  awk 'FNR == 1 { line = $0; name = $0; sub(/.*\) /, "", line); sub(/^[^(]*\(/, "", name); sub(/\) .*/, "", name);
                  split(line, f, " "); n = split(FILENAME, parts, "/"); print parts[n - 1], f[12] + f[13], name }' \
    /proc/"$1"/task/*/stat 2>/dev/null
}

declare -A before
before[$yonu_pid]=$(cpu_of "$yonu_pid")
for p in $(webkit_pids); do before[$p]=$(cpu_of "$p"); done
threads0=$(threads_of "$yonu_pid")
load0=$(cut -d' ' -f1-3 /proc/loadavg)
sleep "$seconds"
threads1=$(threads_of "$yonu_pid")
load1=$(cut -d' ' -f1-3 /proc/loadavg)
kill -0 "$yonu_pid" 2>/dev/null || fail "yonu ended during the measurement"

yonu_cpu=$(python3 -c 'import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))' "${before[$yonu_pid]}" "$(cpu_of "$yonu_pid")")
web_cpu=0
pss_total=$(pss_kb "$yonu_pid")
echo "yonu (pid $yonu_pid): ${yonu_cpu} CPU-s in ${seconds} s; PSS $(pss_kb "$yonu_pid") kB"
for p in $(webkit_pids); do
  c=$(python3 -c 'import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))' "${before[$p]:-0}" "$(cpu_of "$p")")
  k=$(pss_kb "$p")
  echo "$(cat "/proc/$p/comm") (pid $p): ${c} CPU-s; PSS ${k} kB"
  web_cpu=$(python3 -c 'import sys; print(round(float(sys.argv[1]) + float(sys.argv[2]), 3))' "$web_cpu" "$c")
  pss_total=$((pss_total + k))
done
echo "WebKit: ${web_cpu} CPU-s in ${seconds} s"
total_cpu=$(python3 -c 'import sys; print(round(float(sys.argv[1]) + float(sys.argv[2]), 3))' "$yonu_cpu" "$web_cpu")
echo "yonu and its browser's processes: ${total_cpu} CPU-s in ${seconds} s"
echo "where the PSS is (largest mappings of each process, MiB):"
python3 - "$yonu_pid" $(webkit_pids) <<'PY'
import collections, sys
for pid in sys.argv[1:]:
    agg, name = collections.Counter(), None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if parts and not parts[0].endswith(":"):
                    name = parts[5].rsplit("/", 1)[-1] if len(parts) > 5 else "[anon]"
                elif parts and parts[0] == "Pss:":
                    agg[name] += int(parts[1])
        comm = open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        continue
    print(f"  {comm} ({pid}): " + ", ".join(f"{n} {kb / 1024:.0f}" for n, kb in agg.most_common(6)))
PY
echo "threads of yonu that used CPU while measured (s, tid, name):"
LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2,2.3 <(echo "$threads0" | LC_ALL=C sort) <(echo "$threads1" | LC_ALL=C sort) |
  awk -v hz="$(getconf CLK_TCK)" '{ d = $3 - $2; if (d > 0) printf "  %6.2f %s %s\n", d / hz, $1, $4 }' | sort -rn
echo "load average before: ${load0}; after: ${load1}"
pss_goal_kb=$((280 * 1024))
echo "PSS of yonu and its browser's processes: ${pss_total} kB ($((pss_total / 1024)) MiB; goal: up to 280 MiB)"
limit=$(python3 -c 'import sys; print(round(0.6 * int(sys.argv[1]) / 60, 3))' "$seconds")
yonu_limit=$(python3 -c 'import sys; print(round(0.3 * int(sys.argv[1]) / 60, 3))' "$seconds")
below() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$1" "$2"; }
below "$total_cpu" "$limit" ||
  fail "yonu and its browser's processes used ${total_cpu} CPU-s in ${seconds} s (limit ${limit} s)"
below "$yonu_cpu" "$yonu_limit" || fail "yonu used ${yonu_cpu} CPU-s in ${seconds} s (limit ${yonu_limit} s)"
[ "$pss_total" -le "$pss_goal_kb" ] || fail "PSS of ${pss_total} kB above the goal of ${pss_goal_kb} kB"
echo "ok: below ${limit} s together, ${yonu_limit} s for yonu, and 280 MiB"

#!/usr/bin/env bash
# Start-up time of the optimised desktop program: from exec of `yonu` to its
# main page loaded ("[Yonu] Pagina carregada. Status: 200" for the main
# window's address), against the fake service on loopback, logged in. Runs
# RUNS cold starts (a fresh data folder each), prints the timeline of the
# median run (each debug-log line with the time it appeared, and the steps
# that took the most time) and fails when the median exceeds the goal, 0.8 s.
#
#   benchmarks/shell/startup_time.sh [RUNS] [BIN_DIR]    (default 5)
#
# BIN_DIR holds yonu and the fake peers from an optimised build (for example
# build/run/bin); without it the run configuration (build/run, as scripts/run
# does) is built first. The load average is printed beside the figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
# A desktop session has a session bus. Without one, GLib in `yonu` and in
# each of its web processes forks attempts to start one, a cost no user's
# start-up pays; the run gets a private bus of its own instead.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session > /dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi
. "$root/scripts/lib/peers.sh"
yonu_run_bin "${2:-}" yonu yonu-fake-service

yonu_script_name=startup_time
. "$root/scripts/lib/display.sh"
yonu_start_session
run=$(mktemp -d /tmp/yonu-startup.XXXXXX)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  yonu_stop_session
  rm -rf "$run"
}
trap cleanup EXIT

export YONU_TEST_PKI_DIR="$run/pki"
mkdir -p "$YONU_TEST_PKI_DIR"
"$bin/yonu-fake-service" --events="$run/events.jsonl" > "$run/service.out" 2>&1 &
service_pid=$!
origin=$(wait_ready "$run/service.out" "fake service" | awk '{print $2}')
export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin" YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$(free_port)"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$bin/yonu" "$run" "$runs" "$origin" <<'PY'
import os, signal, subprocess, sys, time

yonu, run, runs, origin = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
done_mark = "[Yonu] Pagina carregada. Status: 200 URL: " + origin + "/"


def one(i):
    data = f"{run}/data{i}"
    os.makedirs(f"{data}/yonu", mode=0o700)
    with open(f"{data}/yonu/config.json", "w") as f:
        f.write('{"authToken":"token-do-benchmark"}\n')
    os.chmod(f"{data}/yonu/config.json", 0o600)
    log = f"{run}/debug{i}.log"
    env = dict(os.environ, XDG_DATA_HOME=data, YONU_DEBUG_LOG=log)
    out = open(f"{run}/yonu{i}.out", "w")
    t0 = time.monotonic()
    p = subprocess.Popen([yonu], env=env, stdout=out, stderr=subprocess.STDOUT)
    lines, buf, pos, end = [], "", 0, None
    while time.monotonic() - t0 < 30 and end is None:
        try:
            with open(log, "rb") as f:
                f.seek(pos)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        if chunk:
            now = time.monotonic() - t0
            pos += len(chunk)
            buf += chunk.decode("utf-8", "replace")
            *whole, buf = buf.split("\n")
            for line in whole:
                line = line.rstrip("\r")
                line = line.split("] ", 1)[1] if line.startswith("[PID ") else line
                lines.append((now, line))
                if line.startswith(done_mark):
                    end = now
        else:
            time.sleep(0.001)
        if p.poll() is not None:
            break
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return end, lines


results = []
for i in range(runs):
    end, lines = one(i)
    if end is None:
        print(f"run {i + 1}: the main page did not load in 30 s", file=sys.stderr)
        for t, line in lines:
            print(f"  {t:7.3f} {line}", file=sys.stderr)
        sys.exit(1)
    print(f"run {i + 1}: main page loaded in {end:.3f} s")
    results.append((end, lines))

results.sort(key=lambda r: r[0])
median, lines = results[len(results) // 2]
print("timeline of the median run (s since exec):")
prev = 0.0
steps = []
for t, line in lines:
    print(f"  {t:7.3f} (+{t - prev:5.3f}) {line[:150]}")
    steps.append((t - prev, line))
    prev = t
    if line.startswith(done_mark):
        break
print("slowest steps (s up to the line):")
for d, line in sorted(steps, reverse=True)[:6]:
    print(f"  {d:6.3f} {line[:120]}")
print(f"main page loaded: median {median:.3f} s in {runs} runs "
      f"(min {results[0][0]:.3f}, max {results[-1][0]:.3f}); goal: up to 0.800 s")
print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
sys.exit(0 if median <= 0.8 else 1)
PY

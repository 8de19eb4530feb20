#!/usr/bin/env bash
# Start-up time of the optimised desktop program as the user sees it: from
# exec of `yonu` to the first frame on the screen that shows its main page
# (the fake service's page colour, #123a6b, over most of the main window),
# read from the benchmark's own X server every few milliseconds. Beside it:
# the first log line, the window on the screen (its own background over most
# of it) and the page's load event ("[Yonu] Pagina carregada. Status: 200"),
# against the fake service on loopback, logged in. Runs RUNS cold starts (a
# fresh data folder each), prints the timeline of the median run (each
# debug-log line with the time it appeared, and the steps that took the most
# time) and fails when the median to the painted page exceeds the goal:
# 0.5 s, or 0.8 s when the run has two cores or fewer (taskset -c 0,1).
#
#   benchmarks/shell/startup_time.sh [RUNS] [BIN_DIR]    (default 9)
#
# BIN_DIR holds yonu and the fake service from an optimised build (for
# example build/run/bin); without it the run configuration (build/run, as
# scripts/run does) is built first. The load average is printed beside the
# figure.
#
# The service's certificate comes from the test CA, which the program trusts
# through YONU_CA_FILE as it trusts the real service's through the system's
# store: the page loads once, as it does for a user.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-9}
# A desktop session has a session bus. Without one, GLib in `yonu` and in
# each of its web processes forks attempts to start one, a cost no user's
# start-up pays; the run gets a private bus of its own instead.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session > /dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi
. "$root/scripts/lib/peers.sh"
yonu_run_bin "${2:-}" yonu yonu-fake-service

yonu_script_name=startup_time
# The screen is read from an X server of the benchmark's own: another
# session's windows (or its compositor) would change what is measured.
unset DISPLAY WAYLAND_DISPLAY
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

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); cores: $(nproc)"
PYTHONPATH="$root/benchmarks/shell${PYTHONPATH:+:$PYTHONPATH}" \
  python3 - "$bin/yonu" "$run" "$runs" "$origin" <<'PY'
import os, signal, statistics, subprocess, sys, time

from screen_watch import Screen

yonu, run, runs, origin = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
done_mark = "[Yonu] Pagina carregada. Status: 200 URL: " + origin + "/"
page_colour = (0x12, 0x3A, 0x6B)     # the fake service's pages
window_colour = (0x0A, 0x0F, 0x1A)   # the main window's own background
cores = len(os.sched_getaffinity(0))
goal = 0.8 if cores <= 2 else 0.5
screen = Screen()


def one(i):
    data = f"{run}/data{i}"
    os.makedirs(f"{data}/yonu", mode=0o700)
    with open(f"{data}/yonu/config.json", "w") as f:
        f.write('{"authToken":"token-do-benchmark"}\n')
    os.chmod(f"{data}/yonu/config.json", 0o600)
    log = f"{run}/debug{i}.log"
    env = dict(os.environ, XDG_DATA_HOME=data, YONU_DEBUG_LOG=log)
    # The screen is read by window class: a window of the last run still
    # mapped would be read as this run's page, painted at once.
    gone_by = time.monotonic() + 5
    while screen.find_window("Yonu") is not None:
        if time.monotonic() > gone_by:
            sys.exit(f"run {i + 1}: a Yonu window is already on the screen before the start")
        time.sleep(0.01)
    out = open(f"{run}/yonu{i}.out", "w")
    t0 = time.monotonic()
    p = subprocess.Popen([yonu], env=env, stdout=out, stderr=subprocess.STDOUT)
    lines, buf, pos = [], "", 0
    marks = {}
    rect = None
    while time.monotonic() - t0 < 30 and not ("painted" in marks and "loaded" in marks):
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
                marks.setdefault("first line", now)
                if line.startswith(done_mark):
                    marks.setdefault("loaded", now)
        if "painted" not in marks:
            rect = screen.find_window("Yonu") if rect is None else rect
            if rect is not None:
                page, own = screen.share_of(rect, [page_colour, window_colour])
                now = time.monotonic() - t0
                if own >= 0.5:
                    marks.setdefault("window", now)
                if page >= 0.5:
                    marks["painted"] = now
                    marks.setdefault("window", now)
                    lines.append((now, "(screen) the page is painted over most of the main window"))
                elif own >= 0.5 and "window line" not in marks:
                    marks["window line"] = now
                    lines.append((now, "(screen) the main window shows its own background"))
        if p.poll() is not None:
            break
        time.sleep(0.002)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    lines.sort(key=lambda l: l[0])
    return marks, lines


results = []
for i in range(runs):
    marks, lines = one(i)
    if "painted" not in marks or "loaded" not in marks:
        what = "painted" if "painted" not in marks else "loaded"
        print(f"run {i + 1}: the main page was not {what} in 30 s", file=sys.stderr)
        for t, line in lines:
            print(f"  {t:7.3f} {line}", file=sys.stderr)
        sys.exit(1)
    print(f"run {i + 1}: first log line {marks['first line']:.3f} s, window {marks.get('window', 0):.3f} s, "
          f"page painted {marks['painted']:.3f} s, load event {marks['loaded']:.3f} s")
    results.append((marks, lines))

results.sort(key=lambda r: r[0]["painted"])
marks, lines = results[len(results) // 2]
print("timeline of the median run (s since exec):")
prev = 0.0
steps = []
for t, line in lines:
    print(f"  {t:7.3f} (+{t - prev:5.3f}) {line[:150]}")
    steps.append((t - prev, line))
    prev = t
    if t >= max(marks["painted"], marks["loaded"]):
        break
print("slowest steps (s up to the line):")
for d, line in sorted(steps, reverse=True)[:6]:
    print(f"  {d:6.3f} {line[:120]}")
for key, name in (("first line", "first log line"), ("window", "window on the screen"),
                  ("loaded", "page's load event"), ("painted", "page painted on the screen")):
    values = sorted(m[0].get(key, float("nan")) for m in results)
    print(f"{name}: median {statistics.median(values):.3f} s (min {values[0]:.3f}, max {values[-1]:.3f})")
painted = sorted(m[0]["painted"] for m in results)
median = statistics.median(painted)
print(f"page painted: median {median:.3f} s in {runs} runs on {cores} cores; goal: up to {goal:.3f} s")
print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
sys.exit(0 if median <= goal else 1)
PY

#!/usr/bin/env bash
# Recording benchmark of the recorder engine, run by hand (not part of CTest):
#   benchmarks/recorder/record_720p30.sh [BIN_DIR] [SECONDS]
# BIN_DIR holds yonu-recorder and yonu_fake_game_window from an optimised
# build (default build/release/bin). Starts a private Xvfb and PulseAudio,
# pins everything to two cores, records a 1280x720 window with a tone at
# 30 fps for SECONDS (default 20) and prints:
#   - the time from "start" to "started" (goal: 1 s) and from launch to
#     "configured", with the engine driven as the desktop program drives it
#     (a "configure" at launch, another right before "start");
#   - the length of the file against the time it was recording (goal: within
#     2 %);
#   - the frames libobs skipped (encoding lag) and lagged (rendering lag),
#     against the 2 % budget;
#   - the engine's CPU time during the recording, per thread, against
#     ffmpeg -f x11grab + libx264 at the same preset, size, rate and bitrate
#     (goal: at most 1.5 times, software rendering included).
# While it runs, one busy process per benchmark core loads the machine as a
# game does (YONU_BENCH_LOAD=0 leaves it quiet); they end with the script.
# The game window plays a tone (YONU_BENCH_SILENT=1: nothing).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/bin}
seconds=${2:-20}
cores=${YONU_BENCH_CORES:-0,1}
bitrate=2764   # what the engine picks by itself for 1280x720 at 30 fps

for f in yonu-recorder yonu_fake_game_window; do
  [ -x "$bin/$f" ] || { echo "missing $bin/$f (build the yonu-recorder and yonu_fake_game_window targets)" >&2; exit 1; }
done

work=$(mktemp -d)
unset DISPLAY
. "$root/scripts/lib/display.sh"
yonu_start_session
busy_pids=()
stop_load() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_load; kill ${game_pid:-} 2>/dev/null || true; yonu_stop_session; rm -rf "$work"' EXIT
if [ "${YONU_BENCH_LOAD:-1}" != 0 ]; then
  # Bounded: each busy loop ends by itself after 10 minutes at the latest.
  for core in $(echo "$cores" | tr ',' ' '); do
    timeout 600 taskset -c "$core" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
fi
ms_since() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (b - a) * 1000}'; }
for pid in "${yonu_session_pids[@]}"; do taskset -apc "$cores" "$pid" >/dev/null; done
export XDG_DATA_HOME=$work

hz=$(getconf CLK_TCK)
# utime + stime of a /proc stat file, read after the name (which may hold
# blanks); 0 for a process that ended meanwhile.
ticks() { sed 's/.*) //' "$1" 2>/dev/null | awk '{t = $12 + $13} END {print t + 0}'; }
# CPU seconds (user+system) of a process and its children still running.
cpu_of() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(ticks "/proc/$p/stat")))
  done
  echo "$total"
}

# YONU_BENCH_SILENT=1: the game plays nothing, as at a match's loading screen.
# YONU_BENCH_KEEP=FILE keeps the engine's recording there, for a look.
tone=--tone
[ "${YONU_BENCH_SILENT:-0}" = 1 ] && tone=
taskset -c "$cores" "$bin/yonu_fake_game_window" --width 1280 --height 720 $tone >/dev/null &
game_pid=$!
sleep 1

# --- the engine ---
configure="{\"cmd\":\"configure\",\"fps\":30,\"resolution\":\"native\",\"bitrate_kbps\":$bitrate,\"encoder\":\"x264\"}"
t_launch=$EPOCHREALTIME
coproc ENGINE { exec taskset -c "$cores" "$bin/yonu-recorder" 2>"$work/engine.log"; }
engine_pid=$ENGINE_PID
read -r -t 60 line <&"${ENGINE[0]}"
case $line in *'"initialized":true'*) ;; *) echo "engine not ready: $line" >&2; exit 1 ;; esac
echo "$configure" >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}"
t_configured=$EPOCHREALTIME
# The engine idles until the match begins; then the desktop program sends
# its settings again and asks for the recording.
sleep 3
t_configure=$EPOCHREALTIME
echo "$configure" >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}"
t_start=$EPOCHREALTIME
echo "{\"cmd\":\"start\",\"output_path\":\"$work/engine.mp4\"}" >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}"
t_started=$EPOCHREALTIME
case $line in *'"started"'*) ;; *) echo "start failed: $line" >&2; exit 1 ;; esac
# One awk reads every thread at once, so the samples bracket the recording
# closely even on a loaded machine: "tid ticks name" per line.
threads_of() {
  awk 'FNR == 1 { line = $0; sub(/.*\) /, "", line); split(line, f, " ");
                  n = split(FILENAME, parts, "/"); print parts[n - 1], f[12] + f[13] }' /proc/"$1"/task/*/stat
}
names_of() { awk '{ n = split(FILENAME, parts, "/"); print parts[n - 1], $0 }' /proc/"$1"/task/*/comm; }
mux_cpu() { local t=0 p; for p in $(pgrep -P "$1" || true); do t=$((t + $(ticks "/proc/$p/stat"))); done; echo "$t"; }
t0=$(threads_of "$engine_pid")
m0=$(mux_cpu "$engine_pid")
sleep "$seconds"
t1=$(threads_of "$engine_pid")
m1=$(mux_cpu "$engine_pid")
names=$(names_of "$engine_pid")
threads=$(join <(echo "$t0" | sort) <(echo "$t1" | sort) -a 2 -e 0 -o 0,1.2,2.2 |
  join - <(echo "$names" | sort) | awk '{d = $3 - $2; $1 = $2 = $3 = ""; sub(/^ +/, ""); sum[$0] += d}
                                         END {for (k in sum) print sum[k], k}' | sort -rn)
engine_cpu=$(echo "$threads" | awk -v m=$((m1 - m0)) '{s += $1} END {print s + m}')
threads=$(printf '%s\n%s obs-ffmpeg-mux (child process)' "$threads" $((m1 - m0)) | sort -rn)
# libobs' own count of frames the video output skipped, while it still runs.
echo '{"cmd":"stream_status"}' >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}"
skipped=$(echo "$line" | sed -n 's/.*"atrasados":\([0-9]*\).*/\1/p')
t_stop=$EPOCHREALTIME
echo '{"cmd":"stop"}' >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}"
echo '{"cmd":"quit"}' >&"${ENGINE[1]}"
read -r -t 30 line <&"${ENGINE[0]}" || true
wait "$engine_pid" || true

cp "$work/engine.log" "${TMPDIR:-/tmp}/yonu-recorder-bench.log"
[ -n "${YONU_BENCH_KEEP:-}" ] && cp "$work/engine.mp4" "$YONU_BENCH_KEEP"
recorded=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$work/engine.mp4" 2>/dev/null || echo 0)
start_latency=$(ms_since "$t_start" "$t_started")
echo "load while recording (one busy process per core on cores $cores): $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v l="$start_latency" -v c="$(ms_since "$t_launch" "$t_configured")" \
    -v c2="$(ms_since "$t_configure" "$t_start")" 'BEGIN {
  printf "start: \"start\" to \"started\" %d ms (goal 1000 ms) %s\n", l, (l <= 1000 ? "PASS" : "FAIL")
  printf "       launch to \"configured\" %d ms; \"configure\" before \"start\" %d ms\n", c, c2
}'
awk -v r="$recorded" -v a="$(ms_since "$t_started" "$t_stop")" 'BEGIN {
  ratio = r * 1000 / a
  printf "duration: %.2f s recorded over %.2f s between \"started\" and \"stop\", ratio %.3f (goal 0.98..1.02) %s\n",
         r, a / 1000, ratio, (ratio >= 0.98 && ratio <= 1.02 ? "PASS" : "FAIL")
}'
# The output's own report at its stop: lagged (rendering) and attempted frames.
lagged=$(grep -o 'Number of lagged frames due to rendering lag/stalls: [0-9]*' "$work/engine.log" | tail -1 | awk '{print $NF}' || true)
# A picture taken straight from the screen repeats frames of its own when late.
repeated=$(grep -o 'Game video: [0-9]* frames repeated' "$work/engine.log" | tail -1 | awk '{print $3}' || true)
lagged=$((${lagged:-0} + ${repeated:-0}))
drawn=$(grep -o 'Total drawn frames: [0-9]* ([0-9]* attempted)' "$work/engine.log" | tail -1 | sed 's/.*(\([0-9]*\) attempted)/\1/' || true)
total=0

# --- ffmpeg at the same preset, size, rate and bitrate ---
geometry=$(xwininfo -root -tree | awk '/"League of Legends \(TM\) Client"/ {print $(NF-1)}' | head -1)
offset=${geometry#*+}; offset=${offset/+/,}
taskset -c "$cores" "$bin/ffmpeg" -hide_banner -loglevel error -y \
  -f x11grab -framerate 30 -video_size 1280x720 -i "$DISPLAY+$offset" \
  -f pulse -i default \
  -c:v libx264 -preset ultrafast -profile:v high -b:v ${bitrate}k -maxrate ${bitrate}k -bufsize ${bitrate}k \
  -x264-params nal-hrd=cbr -pix_fmt yuv420p -c:a aac -b:a 128k \
  -movflags frag_keyframe+empty_moov+default_base_moof -t "$seconds" "$work/ffmpeg.mp4" &
ff_pid=$!
sleep 0.5
ff0=$(cpu_of "$ff_pid")
last=$ff0
while kill -0 "$ff_pid" 2>/dev/null; do
  now=$(cpu_of "$ff_pid")
  [ "$now" -gt "$last" ] && last=$now
  sleep 0.2
done
wait "$ff_pid" || true
ff_cpu=$((last - ff0))

awk -v e="$engine_cpu" -v f="$ff_cpu" -v hz="$hz" -v s="$seconds" -v lag="${lagged:-0}" -v sk="${skipped:-0}" \
    -v tot="${total:-0}" -v att="${drawn:-0}" 'BEGIN {
  frames = (att > tot ? att : tot); if (frames == 0) frames = s * 30
  pct = 100 * (lag + sk) / frames
  printf "recording 1280x720 @ 30 fps for %d s on cores '"$cores"'\n", s
  printf "frames: %d attempted, %d lagged (rendering), %d skipped (encoding): %.2f %% dropped (budget 2 %%) %s\n",
         frames, lag, sk, pct, (pct < 2 ? "PASS" : "FAIL")
  r = (f > 0 ? e / f : 0)
  printf "CPU: engine %.2f s, ffmpeg x11grab+libx264 %.2f s, ratio %.2f (goal 1.50) %s\n", e / hz, f / hz, r,
         (r <= 1.5 ? "PASS" : "FAIL")
}'
render=$(echo "$threads" | awk '$2 ~ /^llvmpipe/ {s += $1} END {print s + 0}')
awk -v e="$engine_cpu" -v r="$render" -v f="$ff_cpu" -v hz="$hz" 'BEGIN {
  printf "CPU without software rendering (llvmpipe threads): engine %.2f s, ratio %.2f\n", (e - r) / hz,
         (f > 0 ? (e - r) / f : 0)
}'
echo "load average while running: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "engine CPU by thread (s):"
echo "$threads" | awk -v hz="$hz" 'NF {n=$1; $1=""; if (n > 0) printf "  %7.2f %s\n", n / hz, $0}'

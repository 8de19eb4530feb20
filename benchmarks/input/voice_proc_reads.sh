#!/usr/bin/env bash
# Reads of /proc by the voice-activity detector during a match: the
# detector runs SECONDS (default 10) with two programs playing, a voice
# chat under its Linux name ("Discord") and a browser, and a third stream
# that starts halfway. Counts, under strace, the /proc entries it opens or
# reads the links of, and the /proc listings it takes; prints the figure per
# second and fails when more than GOAL (default 20) come in the whole run:
# a stream's program is looked up once, when the stream shows.
#
#   benchmarks/input/voice_proc_reads.sh [SECONDS] [BIN_DIR] [GOAL]
#
# BIN_DIR holds input_voice_activity_driver (default build/test/bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
bin=$(cd "${2:-$root/build/test/bin}" && pwd)
goal=${3:-20}
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
[ -x "$bin/input_voice_activity_driver" ] || { echo "missing $bin/input_voice_activity_driver" >&2; exit 1; }

. "$root/scripts/lib/display.sh"
yonu_start_session
run=$(mktemp -d /tmp/yonu-voice-reads.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$run"
  yonu_stop_session
}
trap cleanup EXIT

# Tone players under the programs' names: pacat copies playing a sine.
python3 -c 'import math,struct,sys; sys.stdout.buffer.write(b"".join(struct.pack("<h", int(12000*math.sin(2*math.pi*440*i/44100))) for i in range(44100*60)))' >"$run/tone.raw"
play() {
  cp /usr/bin/pacat "$run/$1"
  "$run/$1" --playback --raw --format=s16le --rate=44100 --channels=1 "$run/tone.raw" &
  pids+=($!)
}
play Discord
play firefox-esr
sleep 0.5

( sleep $((seconds / 2)); cp /usr/bin/pacat "$run/DiscordCanary"
  exec "$run/DiscordCanary" --playback --raw --format=s16le --rate=44100 --channels=1 "$run/tone.raw" ) &
pids+=($!)
# LeakSanitizer cannot run under ptrace.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e trace=openat,readlink,readlinkat,getdents64 -o "$run/trace" \
  "$bin/input_voice_activity_driver" "$seconds"

# Entries of other processes (/proc/PID/...) and listings of /proc itself;
# the program's own /proc/self reads (the sanitizers', the loader's) are not
# the detector's.
entries=$(grep -cE '"/proc/[0-9]+/' "$run/trace" || true)
listings=$(grep -cE 'openat\(.*"/proc", O_RDONLY[^"]*O_DIRECTORY' "$run/trace" || true)
total=$((entries + listings))
echo "voice activity, ${seconds} s, 3 streams: ${entries} /proc entry reads, ${listings} /proc listings" \
  "($(awk -v t="$total" -v s="$seconds" 'BEGIN { printf "%.1f", t / s }') a second)"
[ "$total" -le "$goal" ] || { echo "more than $goal /proc reads" >&2; exit 1; }

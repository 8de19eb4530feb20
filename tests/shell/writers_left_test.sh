#!/usr/bin/env bash
# writers_left (scripts/lib/peers.sh), the check after a match that nothing
# still records: clip cuts are let finish, also when a recording's muxer is
# still closing beside them; a recording left open is reported, whether it
# shows beside a cut or alone; a folder nobody writes in has none.
#   tests/shell/writers_left_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/peers.sh"
dir=$(mktemp -d /tmp/yonu-writers-left.XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
bad() {
  echo "FAIL: $*" >&2
  exit 1
}
# hold FILE SECONDS: a process with FILE open for writing for SECONDS.
hold() {
  bash -c 'exec 3>"$1"; sleep "$2"' hold "$dir/$1" "$2" &
  pids+=($!)
}

[ -z "$(writers_left "$dir" 60)" ] || bad "an empty folder had writers"

# A muxer closing for a few seconds beside a cut of fifteen: both let finish
# (stopping at the first writer that is not a cut, and then giving the cut
# only a few seconds, took the cut for a recording).
hold yonu_1.mp4 4
hold clip_1_4135.webm.part 15
sleep 0.3
left=$(writers_left "$dir" 60)
[ -z "$left" ] || bad "a cut beside a closing muxer was taken for a recording: $left"

# A recording left open beside a cut of two seconds: named once the cut ends.
hold yonu_2.mp4 600
hold clip_2_4135.webm.part 2
sleep 0.3
# The cuts' own limit is far off: the recording is named ten seconds after
# the cut ended, not when the cuts' time runs out.
SECONDS=0
left=$(writers_left "$dir" 300)
case "$left" in
  *yonu_2.mp4*) ;;
  *) bad "a recording left open beside a cut was not reported: [$left]" ;;
esac
[ "$SECONDS" -lt 250 ] || bad "the open recording was reported only when the cuts' time ran out"
echo "ok"

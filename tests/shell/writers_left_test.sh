#!/usr/bin/env bash
# writers_left (scripts/lib/peers.sh), the check after a match that nothing
# still records: clip cuts are let finish, also when a recording's muxer is
# still closing beside them; a recording left open is reported, whether it
# shows beside a cut or alone, long before the cuts' own limit; a folder
# nobody writes in has none. The writers each look finds are played from a
# timeline (the real look at /proc is driven by the whole-program tests).
#   tests/shell/writers_left_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/peers.sh"
dir=$(mktemp -d /tmp/yonu-writers-left.XXXXXX)
player=
trap '[ -z "$player" ] || kill "$player" 2>/dev/null || true; rm -rf "$dir"' EXIT
bad() {
  echo "FAIL: $*" >&2
  exit 1
}
: >"$dir/now"
recording_writers() { cat "$dir/now"; }
# The writers a look finds from now on, put in place whole: a look that read
# the file while it was being written would find none.
set_now() {
  echo "$1" >"$dir/now.next"
  mv "$dir/now.next" "$dir/now"
}
# play SECONDS WRITERS [SECONDS WRITERS ...]: from now on, the writers a look
# finds, each set after the seconds before it.
play() {
  [ -z "$player" ] || kill "$player" 2>/dev/null || true
  set_now "$2"
  shift 2
  (
    while [ $# -ge 2 ]; do
      sleep "$1"
      set_now "$2"
      shift 2
    done
  ) &
  player=$!
}

[ -z "$(writers_left "$dir" 60)" ] || bad "an empty folder had writers"

# A muxer closing for two seconds beside a cut of eight: both let finish
# (stopping at the first writer that is not a cut, and then giving the cut
# only a few seconds, took the cut for a recording).
play 0 "10:obs-muxer:yonu_1.mp4 11:ffmpeg:clip_1_4135.webm.part" \
  2 "11:ffmpeg:clip_1_4135.webm.part" 6 ""
left=$(writers_left "$dir" 60)
[ -z "$left" ] || bad "a cut beside a closing muxer was taken for a recording: $left"

# A recording left open beside a cut of two seconds: named once the cut has
# ended and it has stayed alone ten seconds, not when the cuts' time runs out.
play 0 "12:obs-muxer:yonu_2.mp4 13:ffmpeg:clip_2_4135.webm.part" 2 "12:obs-muxer:yonu_2.mp4"
SECONDS=0
left=$(writers_left "$dir" 120)
[ "$left" = "12:obs-muxer:yonu_2.mp4" ] || bad "a recording left open beside a cut was not reported: [$left]"
[ "$SECONDS" -ge 11 ] || bad "the recording was reported after $SECONDS s, before its ten seconds alone"
[ "$SECONDS" -lt 100 ] || bad "the open recording was reported only when the cuts' time ran out"
echo "ok"

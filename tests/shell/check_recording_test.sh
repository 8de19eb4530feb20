#!/usr/bin/env bash
# The look at a recording (scripts/lib/check_recording.py) on recordings
# made up by FFmpeg: the fake game's picture (its colours and its moving bar)
# with its 440 Hz tone passes; each way a recording can fail its user is
# named.
#   tests/shell/check_recording_test.sh FFMPEG
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ffmpeg=$1
dir=$(mktemp -d /tmp/yonu-check-recording.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The fake game's window at a quarter of its size: red and green move on
# every frame over a blue of 0x40, and a light bar crosses the middle third.
bar='between(X,mod(2*N,320),mod(2*N,320)+14)*between(Y,60,119)'
game="color=black:s=320x180:r=25:d=6,format=rgb24,geq=r='if($bar,240,mod(3*N,256))':g='if($bar,240,mod(5*N,256))':b='if($bar,240,64)'"
still=${game//N/10}
make() {
  local name=$1 picture=$2 sound=$3
  "$ffmpeg" -v error -nostdin -y -f lavfi -i "$picture" -f lavfi -i "$sound" -map 0:v -map 1:a \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$dir/$name.mp4"
}
tone='sine=f=440:d=6:sample_rate=48000'
make game "$game" "$tone"
make black "color=black:s=320x180:r=25:d=6" "$tone"
make window "color=0xc0c0c0:s=320x180:r=25:d=6" "$tone"
make still "$still" "$tone"
# The game's picture with 10 s of black after it: a capture that went dark.
"$ffmpeg" -v error -nostdin -y -i "$dir/game.mp4" -f lavfi -i "color=black:s=320x180:r=25:d=10" -f lavfi -i "$tone" \
  -filter_complex "[0:v][1:v]concat=n=2:v=1:a=0[v]" -map "[v]" -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac \
  "$dir/dark-end.mp4"
make silent "$game" "anullsrc=r=48000:cl=stereo:d=6"
make other "$game" "sine=f=1000:d=6:sample_rate=48000"
make both "$game" "$tone[a];sine=f=1000:d=6:sample_rate=48000[b];[a][b]amix=inputs=2"

failures=0
expect() {
  local name=$1 want=$2 out code=0
  out=$(LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "$dir/$name.mp4" --ffmpeg="$ffmpeg" \
    --game-hz=440 --other-hz=1000 2>&1) || code=$?
  if [ -z "$want" ]; then
    [ "$code" = 0 ] && { echo "ok: $name passes"; return; }
  elif [ "$code" = 1 ] && printf '%s\n' "$out" | grep -qF -- "fault: $want"; then
    echo "ok: $name fails: $want"
    return
  fi
  printf '%s\n' "$out"
  echo "FAILED: $name (exit $code), expected: ${want:-a pass}"
  failures=$((failures + 1))
}
expect game ""
expect black "the picture is black"
expect window "the picture is not the game's window"
expect dark-end "the picture is black for its last"
expect still "the picture does not change as the game's does"
expect silent "the sound track is silent"
expect other "the game's 440 Hz tone is in 0"
expect both "another program's 1000 Hz tone is in the game's track"
[ "$failures" = 0 ]

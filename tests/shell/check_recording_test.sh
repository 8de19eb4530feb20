#!/usr/bin/env bash
# The look at a recording (scripts/lib/check_recording.py) on recordings
# made up by FFmpeg: the fake game's picture (its colours and its moving bar)
# with its 440 Hz tone passes, as do a pointer over it, a moment's gap in
# its sound and the short dropouts of a loaded machine; each way a recording can fail its user is named, also when it
# lasts only a stretch of the recording or covers only part of the picture.
#   tests/shell/check_recording_test.sh FFMPEG
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ffmpeg=$1
dir=$(mktemp -d /tmp/yonu-check-recording.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The fake game's window at a quarter of its size: red and green move on
# every frame over a blue of 0x40, and a light bar crosses the middle third.
bar='between(X,mod(2*N,320),mod(2*N,320)+14)*between(Y,60,119)'
game_of() {
  echo "color=black:s=320x180:r=25:d=$1,format=rgb24,geq=r='if($bar,240,mod(3*N,256))':g='if($bar,240,mod(5*N,256))':b='if($bar,240,64)'"
}
# Drawn once, losslessly, and read back by every recording made from it.
"$ffmpeg" -v error -nostdin -y -f lavfi -i "$(game_of 8)" -c:v ffv1 -pix_fmt bgr0 "$dir/game.mkv"
game="movie=$dir/game.mkv,trim=end=6"
long="movie=$dir/game.mkv"
tone='sine=f=440:d=6:sample_rate=48000'
long_tone='sine=f=440:d=8:sample_rate=48000'
other='sine=f=1000:d=6:sample_rate=48000'
make() {
  local name=$1 picture=$2 sound=$3
  "$ffmpeg" -v error -nostdin -y -f lavfi -i "$picture" -f lavfi -i "$sound" -map 0:v -map 1:a \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$dir/$name.mp4"
}

# name | picture | sound | the fault named (none: it passes)
cases=(
  "game|$game|$tone|"
  "pointer|$game,drawbox=x=100+10*t:y=40:w=6:h=8:color=white:t=fill|$tone|"
  "moment-of-silence|$long|$long_tone,volume=0:enable='between(t,3,4.5)'|"
  "tone-with-dropouts|$game|$tone,volume=0:enable='lt(mod(t,1),0.15)'|"
  "black|color=black:s=320x180:r=25:d=6|$tone|the picture is black"
  "window|color=0xc0c0c0:s=320x180:r=25:d=6|$tone|the picture is not the game's window"
  "still|$(game_of 6 | sed 's/N/10/g')|$tone|the picture does not change as the game's does"
  "dark-third|$game,drawbox=x=0:y=0:w=iw/3:h=ih:color=0x202020:t=fill|$tone|a window covers"
  "corner-for-2s|$game,drawbox=x=200:y=10:w=100:h=50:color=0xc0c0c0:t=fill:enable='between(t,2,4)'|$tone|a window covers"
  "black-for-1.5s|$long,drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='between(t,2.5,4)'|$long_tone|the picture is black for"
  "silent|$game|anullsrc=r=48000:cl=stereo:d=6|the sound track is silent"
  "other|$game|$other|the game's 440 Hz tone is missing"
  "tone-gone-for-3s|$long|$long_tone,volume=0:enable='between(t,2.5,5.5)'|the game's 440 Hz tone is missing for"
  "both|$game|$tone[a];$other[b];[a][b]amix=inputs=2|another program's 1000 Hz tone is in the game's track"
  "other-at-30dB-under|$game|$tone[a];$other,volume=0.03[b];[a][b]amix=inputs=2:normalize=0|another program's 1000 Hz tone"
  "pink-noise|$game|$tone[a];anoisesrc=c=pink:a=0.45:d=6:r=48000[b];[a][b]amix=inputs=2:normalize=0|sound other than the game's"
)
# The recordings are made, and then looked at, side by side: as many at
# once as there are cores.
. "$root/scripts/lib/side_by_side.sh"
side_by_side_dir "$dir"
made() {  # every recording of "$@" was made
  side_by_side_wait
  local name
  for name in "$@"; do
    [ "$(side_by_side_code "$name")" = 0 ] || { side_by_side_out "$name"; echo "FAILED: making $name"; exit 1; }
  done
}
names=()
for c in "${cases[@]}"; do
  IFS='|' read -r name picture sound _ <<<"$c"
  side_by_side "$name" make "$name" "$picture" "$sound"
  names+=("$name")
done
made "${names[@]}"
# The game's picture with 10 s of black after it: a capture that went dark.
"$ffmpeg" -v error -nostdin -y -i "$dir/game.mp4" -f lavfi -i "color=black:s=320x180:r=25:d=10" -f lavfi -i "$tone" \
  -filter_complex "[0:v][1:v]concat=n=2:v=1:a=0[v]" -map "[v]" -map 2:a -c:v libx264 -pix_fmt yuv420p -c:a aac \
  "$dir/dark-end.mp4"
cases+=("dark-end|||the picture is black for its last")

for c in "${cases[@]}"; do
  IFS='|' read -r name _ _ _ <<<"$c"
  side_by_side "look-$name" env LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "$dir/$name.mp4" \
    --ffmpeg="$ffmpeg" --game-hz=440 --other-hz=1000
done
side_by_side_wait
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name _ _ want <<<"$c"
  code=$(side_by_side_code "look-$name")
  out=$(side_by_side_out "look-$name")
  if [ -z "$want" ] && [ "$code" = 0 ]; then
    echo "ok: $name passes"
    continue
  elif [ -n "$want" ] && [ "$code" = 1 ] && printf '%s\n' "$out" | grep -qF -- "fault: $want"; then
    echo "ok: $name fails: $(printf '%s\n' "$out" | sed -n 's/^fault: //p')"
    continue
  fi
  printf '%s\n' "$out"
  echo "FAILED: $name (exit $code), expected: ${want:-a pass}"
  failures=$((failures + 1))
done
[ "$failures" = 0 ]

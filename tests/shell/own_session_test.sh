#!/usr/bin/env bash
# scripts/lib/own_session.sh, which the cases of the "xscreen" tests run
# under: two cases at once get two X servers and two sound servers (a
# window, a root-window resource or a tone of one is not the other's); each
# server is laid out as the suite's (1920x1080, a null default sink); the
# servers and their runtime folder end with the case, also when the case is
# killed; listing a program's cases starts nothing.
#   tests/shell/own_session_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
launch="$root/scripts/lib/own_session.sh"
dir=$(mktemp -d /tmp/yonu-own-session.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What a case sees: its display, the screen's size, the default sink, its
# runtime folder and a resource it sets on its root window, after the
# other case had time to set its own.
probe() {
  local name=$1
  bash "$launch" bash -c '
    xprop -root -f YONU_CASE 8s -set YONU_CASE "$1"
    sleep 2
    echo "display=$DISPLAY"
    echo "size=$(xdpyinfo | awk "/dimensions:/ {print \$2}")"
    echo "sink=$(pactl get-default-sink)"
    echo "runtime=$XDG_RUNTIME_DIR"
    echo "mine=$(xprop -root YONU_CASE | sed "s/.*= //")"
  ' probe "$name" >"$dir/$name.out" 2>"$dir/$name.err"
}
probe one &
a=$!
probe two &
b=$!
wait "$a" || fail "the first case failed: $(cat "$dir/one.err")"
wait "$b" || fail "the second case failed: $(cat "$dir/two.err")"
for c in one two; do
  grep -qx 'size=1920x1080' "$dir/$c.out" || fail "case $c: $(cat "$dir/$c.out")"
  grep -qx 'sink=yonu_null' "$dir/$c.out" || fail "case $c: $(cat "$dir/$c.out")"
  grep -qx "mine=\"$c\"" "$dir/$c.out" || fail "case $c read another case's resource: $(cat "$dir/$c.out")"
done
d1=$(sed -n 's/^display=//p' "$dir/one.out")
d2=$(sed -n 's/^display=//p' "$dir/two.out")
[ -n "$d1" ] && [ "$d1" != "$d2" ] || fail "the two cases shared the display $d1"
r1=$(sed -n 's/^runtime=//p' "$dir/one.out")

# Everything a case started has ended with it.
gone() {
  local display=$1 runtime=$2
  for _ in $(seq 1 100); do
    if ! [ -e "/tmp/.X11-unix/X${display#:}" ] && ! [ -e "$runtime" ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
gone "$d1" "$r1" || fail "the first case's display $d1 or runtime folder $r1 outlived it"

# A case killed outright (as CTest does at its timeout) leaves nothing.
bash "$launch" bash -c 'echo "$DISPLAY $XDG_RUNTIME_DIR" > "$1"; exec sleep 600' killed "$dir/killed.out" &
k=$!
for _ in $(seq 1 100); do [ -s "$dir/killed.out" ] && break; sleep 0.1; done
read -r dk rk <"$dir/killed.out" || fail "the killed case never started"
kill -KILL "$k"
wait "$k" 2>/dev/null || true
gone "$dk" "$rk" || fail "a killed case's display $dk or runtime folder $rk outlived it"

# Listing starts no server.
before=$(pgrep -c Xvfb || true)
out=$(bash "$launch" bash -c 'echo "${DISPLAY:-none}"' list --gtest_list_tests)
[ "$out" = "${DISPLAY:-none}" ] || fail "listing ran on a display of its own: $out"
[ "$(pgrep -c Xvfb || true)" = "$before" ] || fail "listing started an X server"
echo "ok"

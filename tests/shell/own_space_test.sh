#!/usr/bin/env bash
# scripts/lib/own_space.sh, which the cases that would meet on the machine's
# screen, sound server or process table run under:
# - --session: two cases at once get two X servers and two sound servers (a
#   root-window resource of one is not the other's), laid out as the suite's
#   (1920x1080, a null default sink);
# - --processes: two cases at once each see their own program under one
#   name, not the other's; a program's orphan that ends is reaped, not left
#   a zombie that still answers kill(pid, 0);
# - each case has a temporary folder of its own;
# - the servers and folders end with the case, also when it is killed;
#   listing a program's cases starts nothing.
#   tests/shell/own_space_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
launch="$root/scripts/lib/own_space.sh"
dir=$(mktemp -d /tmp/yonu-own-space.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
own_users=()
[ "$(id -u)" = 0 ] || own_users=(--user --map-current-user)
if ! unshare "${own_users[@]}" --pid --fork --mount-proc true 2>/dev/null; then
  echo "skipped: unshare cannot make a process space for this account"
  exit 77
fi

# What a case sees, after the other case had time to set up its own: its
# display, the screen's size, the default sink, its folders, a resource it
# set on its root window and how many programs under the probe's name run.
probe() {
  local name=$1
  bash "$launch" --session --processes bash -c '
    xprop -root -f YONU_CASE 8s -set YONU_CASE "$1"
    exec -a yonu-own-space-probe sleep 30 &
    : >"$TMPDIR/mine"
    sleep 2
    echo "display=$DISPLAY"
    echo "size=$(xdpyinfo | awk "/dimensions:/ {print \$2}")"
    echo "sink=$(pactl get-default-sink)"
    echo "runtime=$XDG_RUNTIME_DIR"
    echo "tmp=$TMPDIR"
    echo "tmpfiles=$(ls "$TMPDIR" | tr "\n" " ")"
    echo "mine=$(xprop -root YONU_CASE | sed "s/.*= //")"
    echo "probes=$(pgrep -c -f "^yonu-own-space-probe" || true)"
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
  grep -qx 'probes=1' "$dir/$c.out" || fail "case $c saw another case's program: $(cat "$dir/$c.out")"
  grep -qx 'tmpfiles=mine ' "$dir/$c.out" || fail "case $c shared its temporary folder: $(cat "$dir/$c.out")"
done
field() { sed -n "s/^$1=//p" "$dir/$2.out"; }
[ -n "$(field display one)" ] && [ "$(field display one)" != "$(field display two)" ] ||
  fail "the two cases shared the display $(field display one)"
[ "$(field tmp one)" != "$(field tmp two)" ] || fail "the two cases shared $(field tmp one)"

# Everything a case started has ended with it.
gone() {
  local display=$1
  shift
  for _ in $(seq 1 100); do
    local left=0
    [ -z "$display" ] || ! [ -e "/tmp/.X11-unix/X${display#:}" ] || left=1
    for f in "$@"; do [ ! -e "$f" ] || left=1; done
    [ "$left" = 1 ] || return 0
    sleep 0.1
  done
  return 1
}
for c in one two; do
  gone "$(field display $c)" "$(field runtime $c)" "$(field tmp $c)" ||
    fail "case $c's display, runtime folder or temporary folder outlived it"
done

# An orphan of the case's programs that ends is reaped at once: a test
# program would leave it a zombie, still there to kill(pid, 0).
out=$(bash "$launch" --processes python3 -c '
import os, subprocess, time
pid = int(subprocess.run(["sh", "-c", "sleep 0.2 & echo $!"], capture_output=True, text=True).stdout)
time.sleep(1.5)
try:
    state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
except FileNotFoundError:
    state = "gone"
print(state)
')
[ "$out" = gone ] || fail "an ended orphan of the case was left as $out"

# A case killed outright (as CTest does at its timeout) leaves nothing.
for mode in "--session" "--session --processes" "--processes"; do
  rm -f "$dir/killed.out"
  # shellcheck disable=SC2086
  bash "$launch" $mode bash -c 'echo "${DISPLAY:-} ${XDG_RUNTIME_DIR:-} $TMPDIR" >"$1.part"; mv "$1.part" "$1"; exec sleep 600' \
    killed "$dir/killed.out" &
  k=$!
  for _ in $(seq 1 100); do [ -s "$dir/killed.out" ] && break; sleep 0.1; done
  [ -s "$dir/killed.out" ] || fail "the killed case ($mode) never started"
  if [ "$mode" = --processes ]; then
    read -r tk <"$dir/killed.out"
    dk= rk=
  else
    read -r dk rk tk <"$dir/killed.out"
  fi
  kill -KILL "$k"
  wait "$k" 2>/dev/null || true
  gone "$dk" ${rk:+"$rk"} "$tk" || fail "a killed case ($mode) left its display $dk or a folder ($rk $tk) behind"
done

# Listing starts no server and enters no space of its own.
before=$(pgrep -c Xvfb || true)
out=$(bash "$launch" --session --processes bash -c 'echo "${DISPLAY:-none} $$"' list --gtest_list_tests)
[ "$out" != "${DISPLAY:-none} 1" ] && [ "${out% *}" = "${DISPLAY:-none}" ] || fail "listing ran apart: $out"
[ "$(pgrep -c Xvfb || true)" = "$before" ] || fail "listing started an X server"
echo "ok"

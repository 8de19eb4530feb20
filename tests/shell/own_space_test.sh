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
    echo "servers=$(tr "\n" " " <"$XDG_RUNTIME_DIR/servers.pids")"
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

# Everything a case started has ended with it: the servers it names (by
# process: another case may take the display's number at once) and the
# folders.
# The keeper gives the servers ten seconds to end before it ends them.
gone() {
  local servers=$1 deadline=$((SECONDS + 20))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    local left=0 pid
    for pid in $servers; do
      # Told by ps, not by the launcher's own helper: a server that has
      # ended and waits to be reaped shows as a zombie (Z).
      local comm= state=
      read -r comm state <<<"$(ps -o comm=,stat= -p "$pid" 2>/dev/null)" || true
      case "$comm:$state" in Xvfb:[!Z]* | pulseaudio:[!Z]*) left=1 ;; esac
    done
    for f in "$@"; do [ ! -e "$f" ] || left=1; done
    [ "$left" = 1 ] || return 0
    sleep 0.1
  done
  return 1
}
for c in one two; do
  [ -n "$(field servers $c)" ] || fail "case $c named no servers: $(cat "$dir/$c.out")"
  gone "$(field servers $c)" "$(field runtime $c)" "$(field tmp $c)" ||
    fail "case $c's servers ($(field servers $c)), runtime folder or temporary folder outlived it"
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
  # (Without --session the case runs in the suite's display and runtime
  # folder, which are not its own.)
  bash "$launch" $mode bash -c '
    {
      echo "$TMPDIR"
      if [ "$2" != --processes ]; then
        echo "$XDG_RUNTIME_DIR"
        echo "$(tr "\n" " " <"$XDG_RUNTIME_DIR/servers.pids")"
      fi
    } >"$1.part"
    mv "$1.part" "$1"
    exec sleep 600' killed "$dir/killed.out" "$mode" &
  k=$!
  for _ in $(seq 1 100); do [ -s "$dir/killed.out" ] && break; sleep 0.1; done
  [ -s "$dir/killed.out" ] || fail "the killed case ($mode) never started"
  { read -r tk; read -r rk || true; read -r sk || true; } <"$dir/killed.out"
  case "$mode" in --session*) [ -n "$sk" ] || fail "the killed case ($mode) named no servers" ;; esac
  kill -KILL "$k"
  wait "$k" 2>/dev/null || true
  gone "$sk" ${rk:+"$rk"} "$tk" || fail "a killed case ($mode) left its servers ($sk) or a folder ($rk $tk) behind"
done

# Listing starts no server, makes no folder and enters no space of its own:
# the listing sees the caller's display and temporary folder, and is not the
# first processes of a space. (Counting X servers would race the suite's other
# cases, which start their own.)
mkdir "$dir/listing-tmp"
out=$(TMPDIR="$dir/listing-tmp" bash "$launch" --session --processes bash -c 'echo "${DISPLAY:-none} $TMPDIR $$"' list --gtest_list_tests)
set -- $out
[ "$1" = "${DISPLAY:-none}" ] && [ "$2" = "$dir/listing-tmp" ] && [ "$3" -gt 2 ] || fail "listing ran apart: $out"
echo "ok"

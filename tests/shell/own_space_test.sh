#!/usr/bin/env bash
# scripts/lib/own_space.sh, which the cases that start or look for a League
# client or game run under:
# - two cases at once each see their own program under one name, not the
#   other's, and each has a temporary folder of its own;
# - a program's orphan that ends is reaped, not left a zombie that still
#   answers kill(pid, 0);
# - a case killed outright leaves neither a program nor its folder behind;
# - listing a program's cases runs in place.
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
# The probes' name, this run's own (the suite runs other cases beside).
probe_name="yonu-own-space-probe-$$"

# What a case sees, after the other case had time to start its own program
# and write its own file: its folder, what is in it, and how many programs
# under the probe's name run.
probe() {
  local name=$1
  bash "$launch" bash -c '
    exec -a "$1" sleep 30 &
    : >"$TMPDIR/mine"
    sleep 2
    echo "tmp=$TMPDIR"
    echo "tmpfiles=$(ls "$TMPDIR" | tr "\n" " ")"
    echo "probes=$(pgrep -c -f "^$1" || true)"
  ' probe "$probe_name" >"$dir/$name.out" 2>"$dir/$name.err"
}
probe one &
a=$!
probe two &
b=$!
wait "$a" || fail "the first case failed: $(cat "$dir/one.err")"
wait "$b" || fail "the second case failed: $(cat "$dir/two.err")"
for c in one two; do
  grep -qx 'probes=1' "$dir/$c.out" || fail "case $c saw another case's program: $(cat "$dir/$c.out")"
  grep -qx 'tmpfiles=mine ' "$dir/$c.out" || fail "case $c shared its temporary folder: $(cat "$dir/$c.out")"
done
field() { sed -n "s/^$1=//p" "$dir/$2.out"; }
[ "$(field tmp one)" != "$(field tmp two)" ] || fail "the two cases shared $(field tmp one)"

# Nothing left of what ran: no program under NAME and none of the folders.
gone() {
  local name=$1
  shift
  for _ in $(seq 1 100); do
    local left=0
    ! pgrep -f "^$name" >/dev/null || left=1
    for f in "$@"; do [ ! -e "$f" ] || left=1; done
    [ "$left" = 1 ] || return 0
    sleep 0.1
  done
  return 1
}
for c in one two; do
  gone "$probe_name" "$(field tmp $c)" || fail "case $c's program or temporary folder outlived it"
done

# An orphan of the case's programs that ends is reaped at once: a test
# program would leave it a zombie, still there to kill(pid, 0).
out=$(bash "$launch" python3 -c '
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

# A case killed outright (as CTest does at its timeout) leaves nothing: not
# its program, nor its folder.
killed_name="yonu-own-space-killed-$$"
bash "$launch" bash -c 'echo "$TMPDIR" >"$1.part"; mv "$1.part" "$1"; exec -a "$2" sleep 600' \
  killed "$dir/killed.out" "$killed_name" &
k=$!
for _ in $(seq 1 100); do [ -s "$dir/killed.out" ] && pgrep -f "^$killed_name" >/dev/null && break; sleep 0.1; done
pgrep -f "^$killed_name" >/dev/null || fail "the killed case never started"
read -r tk <"$dir/killed.out"
kill -KILL "$k"
wait "$k" 2>/dev/null || true
gone "$killed_name" "$tk" || fail "a killed case left its program or its folder ($tk) behind"

# Listing makes no folder and enters no space of its own: it sees the
# caller's temporary folder and is not among the first processes of a space.
mkdir "$dir/listing-tmp"
out=$(TMPDIR="$dir/listing-tmp" bash "$launch" bash -c 'echo "$TMPDIR $$"' list --gtest_list_tests)
set -- $out
[ "$1" = "$dir/listing-tmp" ] && [ "$2" -gt 2 ] || fail "listing ran apart: $out"
echo "ok"

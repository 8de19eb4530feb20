#!/usr/bin/env bash
# Runs one test case in a process space of its own (alone.sh's: an ordinary
# account makes it inside a user namespace where it keeps its own user id),
# so that the cases that start a program under the League client's or the
# game's name, or look for one, run side by side instead of one at a time:
# the programs take the first they find, system-wide, and each case now
# sees only its own. Each case also gets a temporary folder of its own
# (TMPDIR), laid out as /tmp: the tests name their files after their
# process id, which every case in a space of its own shares.
# Everything the case started ends with it, even when CTest kills it at its
# timeout: everything in its space goes with the space, and the keeper that
# removes its folder gets SIGTERM when unshare ends. Listing a program's
# cases runs in place.
#   scripts/lib/own_space.sh TEST_PROGRAM [ARG...]
set -euo pipefail
inside=0
if [ "${1-}" = --inside ]; then
  inside=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: own_space.sh TEST_PROGRAM [ARG...]" >&2; exit 2; }
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac

if [ "$inside" = 1 ]; then
  # The first process of the space: it runs the case and reaps what the
  # case's programs leave behind (an orphan of the space becomes its child;
  # a test program would leave it a zombie, alive to kill(pid, 0)). When it
  # ends, the kernel ends everything in the space.
  "$@" &
  case_pid=$!
  trap 'kill -TERM "$case_pid" 2>/dev/null' TERM INT HUP
  status=0
  while :; do
    wait "$case_pid" && status=0 || status=$?
    kill -0 "$case_pid" 2>/dev/null || break
  done
  exit "$status"
fi

for tool in setpriv unshare; do
  command -v "$tool" >/dev/null || { echo "own_space.sh: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d)
chmod 1777 "$tmp"
setpriv --pdeathsig TERM bash -c 'trap '\''kill "$!" 2>/dev/null; rm -rf "$0"; exit 0'\'' TERM; sleep infinity & wait' "$tmp" &
export TMPDIR=$tmp
own_users=()
[ "$(id -u)" = 0 ] || own_users=(--user --map-current-user)
exec unshare "${own_users[@]}" --pid --fork --mount-proc --kill-child -- bash "$0" --inside "$@"

#!/usr/bin/env bash
# Run by root: removes what the administrator restart's test left of its
# set-user-id stand-in for pkexec. The test installs it in
# yonu-admin-restart-PID in the temporary folder and removes that folder when
# it ends, however it ends; a folder whose test no longer runs (a machine
# that went down mid-test) goes here. A test still running, of this run or of
# another beside it, keeps its own.
#   scripts/lib/stand_ins.sh
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "stand_ins.sh: only root can remove root's set-user-id files" >&2
  exit 2
fi
for dir in "${TMPDIR:-/tmp}"/yonu-admin-restart-*; do
  # Root's own folders only: one an account made under that name is not
  # the test's, and root walks no folder of another's.
  [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u "$dir")" = 0 ] || continue
  pid=${dir##*-}
  case $pid in
    "" | *[!0-9]*) continue ;;
  esac
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  case ${exe##*/} in
    shell_admin_restart_e2e_test*) continue ;;
  esac
  echo "stand_ins.sh: removing $dir, left by a test that no longer runs"
  find "$dir" -xdev -type f -perm -u+s -delete
  rm -rf -- "$dir"
done

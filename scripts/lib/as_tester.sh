#!/usr/bin/env bash
# Run by root: runs COMMAND as the ordinary test account scripts/setup makes
# (yonu-tester), as a player's own account runs the program: no capability,
# no group of root's, a home of its own made for this run, and of root's
# environment only what the tests are told (the CI mode, the sanitisers'
# options, the locale).
#   scripts/lib/as_tester.sh COMMAND [ARG...]
set -euo pipefail
account=yonu-tester
if [ "$(id -u)" != 0 ]; then
  echo "as_tester.sh: only root can start a command as $account" >&2
  exit 2
fi
if ! getent passwd "$account" >/dev/null; then
  echo "as_tester.sh: there is no account $account: scripts/setup makes it" >&2
  exit 2
fi
uid=$(id -u "$account")
gid=$(id -g "$account")
home=$(mktemp -d /tmp/yonu-tester-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
chown "$uid:$gid" "$home"
# The GL shaders Mesa compiles (seconds on llvmpipe, while the recorder
# starts and must say "ready" within 10 s) are kept from run to run, as in a
# player's home and in root's, not compiled again in each run's new home.
shaders=$(getent passwd "$account" | cut -d: -f6)/shader-cache
install -d -o "$uid" -g "$gid" -m 700 "$shaders"
vars=(HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin
  MESA_SHADER_CACHE_DIR="$shaders")
for v in CI YONU_CI_RUN YONU_TEST_RUNS_AS YONU_TEST_ACCOUNT_WORK YONU_TEST_WINE_PREFIXES YONU_KEEP_TEST_FILES ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS \
  LANG LC_ALL TERM; do
  [ -z "${!v+x}" ] || vars+=("$v=${!v}")
done
status=0
setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${vars[@]}" "$@" || status=$?
exit "$status"

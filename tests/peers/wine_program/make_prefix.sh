#!/usr/bin/env bash
# Creates the tests' Wine prefix once (about half a minute) and keeps it in
# the build folder for later runs: one for each account that runs the tests,
# FOLDER/<user id>/prefix, as Wine makes and runs a prefix only in a folder
# of the user's own. Where the build is not the account's to write (root's,
# run by scripts/test as the test account) YONU_TEST_WINE_PREFIXES names the
# account's own folder in its place. Without Wine there is nothing to
# create: the fixture reports itself skipped (exit 77) and so do the tests
# that need it.
#   make_prefix.sh FOLDER
set -u
prefix="${YONU_TEST_WINE_PREFIXES:-$1}/$(id -u)/prefix"
command -v wine >/dev/null 2>&1 || command -v wine64 >/dev/null 2>&1 || { echo "no Wine: skipped"; exit 77; }
if [ -f "$prefix/system.reg" ] && [ -e "$prefix/dosdevices/c:" ]; then
  echo "Wine prefix cached at $prefix"
  exit 0
fi
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
start=$(date +%s)
timeout 240 wineboot -i >/dev/null 2>&1
rc=$?
timeout 60 wineserver -w >/dev/null 2>&1
echo "Wine prefix created at $prefix in $(( $(date +%s) - start )) s (wineboot exit $rc)"
[ -f "$prefix/system.reg" ] || { rm -rf "$prefix"; exit 1; }

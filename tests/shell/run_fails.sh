#!/usr/bin/env bash
# Plays the simulated match in a way that must fail and checks that it does:
# a non-zero exit and the failed step named in the output.
#   tests/shell/run_fails.sh BIN EXPECTED-TEXT [play_match.sh option...]
# BIN "no-engine" stands for a copy of the programs' folder without
# yonu-recorder, made from the folder in $YONU_BIN_DIR.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1 expected=$2
shift 2
if [ "$bin" = no-engine ]; then
  bin=$(bash "$root/scripts/lib/without_engine.sh" "$YONU_BIN_DIR") || exit 1
  trap 'rm -rf "$bin"' EXIT
fi
# Every process the run starts inherits this mark: other tests run `yonu`
# from the same folder at the same time, and theirs are not ours to judge
# or end.
mark="YONU_RUN_FAILS_MARK=$$-$RANDOM$RANDOM"
out=$(env "$mark" bash "$root/scripts/lib/play_match.sh" "$bin" "$@" 2>&1)
code=$?
printf '%s\n' "$out" | tail -n 40
# The pids of the `yonu` processes of this folder that carry the mark.
our_yonu() {
  local dir program
  program=$(realpath "$bin")/yonu
  for dir in /proc/[0-9]*; do
    [ "$(readlink "$dir/exe" 2>/dev/null)" = "$program" ] || continue
    { tr '\0' '\n' < "$dir/environ"; } 2>/dev/null | grep -qxF -- "$mark" && echo "${dir#/proc/}"
  done
  return 0
}
# A failed run ends what it started: no `yonu` it started is left.
left=$(our_yonu)
if [ -n "$left" ]; then
  echo "run_fails: the failed run left yonu running (pid ${left//$'\n'/ })" >&2
  # shellcheck disable=SC2086
  kill -KILL $left 2>/dev/null || true
  exit 1
fi
if [ $code -eq 0 ]; then
  echo "run_fails: the run exited 0" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -qF -- "$expected"; then
  echo "run_fails: the output does not name: $expected" >&2
  exit 1
fi
echo "run_fails: exited $code naming: $expected"

#!/usr/bin/env bash
# Which account a pass of scripts/test runs its tests as: the ordinary test
# account for every test but those tests/root-tests.txt names, root for
# those. scripts/test tells each pass the user id it meant
# (YONU_TEST_RUNS_AS); run by hand, outside scripts/test, there is nothing to
# compare with and the test does not run.
#
# Where root runs the suite, root's pass runs only what root built: the
# account can write nothing in the sources or the build, and a file it
# writes in the folder its CTest works in (YONU_TEST_ACCOUNT_WORK) is never
# run by root's pass. The account's half plants one there, run by a CTest
# that reads that folder: as root it would leave a mark, which root's half
# looks for.
#   tests/shell/runs_as_test.sh account|root SOURCE_DIR BUILD_DIR
set -euo pipefail
want=${1:?account or root}
src=${2:?the source folder}
build=${3:?the build folder}
work=${YONU_TEST_ACCOUNT_WORK:-$build}
mark=$work/planted-ran-as-root
if [ -z "${YONU_TEST_RUNS_AS:-}" ]; then
  echo "run outside scripts/test, which alone says what account runs the suite"
  exit 77
fi
uid=$(id -u)
echo "runs as uid $uid ($(id -un)), HOME=$HOME; the pass was meant for uid $YONU_TEST_RUNS_AS"
if [ "$uid" != "$YONU_TEST_RUNS_AS" ]; then
  echo "FAILED: this pass runs as uid $uid, not the uid $YONU_TEST_RUNS_AS it was started for"
  exit 1
fi
case "$want" in
  account)
    if [ "$uid" = 0 ]; then
      echo "FAILED: a test not named in tests/root-tests.txt runs as root"
      exit 1
    fi
    # The account's own home, its own to write in.
    if [ "$(stat -c %u "$HOME")" != "$uid" ] || ! touch "$HOME/.yonu-runs-as" || ! rm "$HOME/.yonu-runs-as"; then
      echo "FAILED: HOME ($HOME) is not the account's own"
      exit 1
    fi
    if [ "$work" = "$build" ]; then
      echo "the build is this account's own (scripts/test run by it): no root's build to keep"
    else
      writable=$(find "$src" "$build" -path "$work" -prune -o -writable -print 2>/dev/null | head -n 20)
      if [ -n "$writable" ]; then
        echo "FAILED: the account can write where root's pass runs from:"
        echo "$writable" | sed 's/^/  /'
        exit 1
      fi
      rm -f "$mark"
      printf '%s\n' '#!/bin/sh' '[ "$(id -u)" != 0 ] || : >"$(dirname "$0")/planted-ran-as-root"' >"$work/planted.sh"
      chmod +x "$work/planted.sh"
      printf 'execute_process(COMMAND sh [==[%s]==])\n' "$work/planted.sh" >>"$work/CTestTestfile.cmake"
      echo "nothing of the sources or the build is the account's to write; planted $work/planted.sh"
    fi
    ;;
  root)
    if [ "$uid" != 0 ]; then
      echo "FAILED: a test named in tests/root-tests.txt runs as uid $uid"
      exit 1
    fi
    if [ "$work" != "$build" ]; then
      if [ -e "$mark" ]; then
        echo "FAILED: root's pass ran $work/planted.sh, which the account wrote"
        exit 1
      fi
      if ! grep -qF "$work/planted.sh" "$work/CTestTestfile.cmake" 2>/dev/null; then
        echo "the account's half (suite_runs_as_the_account) did not plant its file in this run: nothing to look for"
        exit 77
      fi
      echo "root's pass ran nothing of $work, where the account planted $work/planted.sh"
    fi
    ;;
  *)
    echo "account or root, not $want" >&2
    exit 2
    ;;
esac
echo "ok: runs as the $want"

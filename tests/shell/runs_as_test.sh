#!/usr/bin/env bash
# Which account a pass of scripts/test runs its tests as: the ordinary test
# account for every test but those tests/root-tests.txt names, root for
# those. scripts/test tells each pass the user id it meant
# (YONU_TEST_RUNS_AS); run by hand, outside scripts/test, there is nothing to
# compare with and the test does not run.
#   tests/shell/runs_as_test.sh account|root
set -euo pipefail
want=${1:?account or root}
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
    ;;
  root)
    if [ "$uid" != 0 ]; then
      echo "FAILED: a test named in tests/root-tests.txt runs as uid $uid"
      exit 1
    fi
    ;;
  *)
    echo "account or root, not $want" >&2
    exit 2
    ;;
esac
echo "ok: runs as the $want"

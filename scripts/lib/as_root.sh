#!/usr/bin/env bash
# The one way a test gets root: runs COMMAND as root, for the tests
# tests/root-tests.txt names (each says why). Root runs it as it is; another
# account runs it through sudo when sudo asks no password. Otherwise nothing
# runs and the exit status is 3.
#   scripts/lib/as_root.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" = 0 ]; then
  exec "$@"
fi
if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  exec sudo -n --preserve-env=CI,YONU_CI_RUN,YONU_TEST_RUNS_AS,YONU_TEST_ACCOUNT_WORK,YONU_KEEP_TEST_FILES,ASAN_OPTIONS,LSAN_OPTIONS,UBSAN_OPTIONS,LANG,LC_ALL,TERM \
    -- "$@"
fi
echo "as_root.sh: not root, and sudo is missing or asks a password" >&2
exit 3

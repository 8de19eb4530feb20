#!/usr/bin/env bash
# Runs a whole-program test in a process space of its own, with a display and
# a sound server of its own (display.sh starts both when none is given): its
# programs see no other test's League client, game, window or sound stream,
# and no other test sees theirs. Everything it started ends with it, even
# when CTest kills it at its timeout. An ordinary account makes them inside a
# user namespace of its own, where it keeps its own user id (and no right
# over anything outside); cmake/YonuTesting.cmake uses this only where
# `unshare` works for the account that runs the tests.
#   scripts/lib/alone.sh COMMAND [ARG...]
set -euo pipefail
own_users=()
[ "$(id -u)" = 0 ] || own_users=(--user --map-current-user)
exec unshare "${own_users[@]}" --pid --fork --mount-proc --kill-child -- \
  env -u DISPLAY -u XDG_RUNTIME_DIR -u PULSE_RUNTIME_PATH -u PULSE_SERVER "$@"

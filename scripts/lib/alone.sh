#!/usr/bin/env bash
# Runs a whole-program test in a process space of its own, with a display and
# a sound server of its own (display.sh starts both when none is given): its
# programs see no other test's League client, game, window or sound stream,
# and no other test sees theirs. Everything it started ends with it, even
# when CTest kills it at its timeout. Making the namespaces takes root;
# tests/CMakeLists.txt uses this only where `unshare` works.
#   scripts/lib/alone.sh COMMAND [ARG...]
set -euo pipefail
exec unshare --pid --fork --mount-proc --kill-child -- \
  env -u DISPLAY -u XDG_RUNTIME_DIR -u PULSE_RUNTIME_PATH -u PULSE_SERVER "$@"

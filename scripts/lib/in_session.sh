#!/usr/bin/env bash
# Runs COMMAND under an X display (Xvfb) and a PulseAudio server of the
# calling account's own, started by display.sh and stopped when COMMAND ends.
#   scripts/lib/in_session.sh COMMAND [ARG...]
set -euo pipefail
. "$(dirname "$0")/display.sh"
yonu_start_session
status=0
"$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# Makes a folder in the temporary folder holding the built programs of BIN
# without the engine (yonu-recorder), for runs in which the FFmpeg fallback
# must record, and prints its path. The programs are hard links, or copies
# where no link can be made (across file systems, or another account's
# files, which the kernel lets nobody else link): each finds its siblings
# beside its own path, which a symbolic link would resolve away. The test and
# benchmark programs, which no run starts and which make up nearly all of a
# sanitised build's folder (gigabytes, copied for an account that may not
# link them), are symbolic links.
#   scripts/lib/without_engine.sh BIN
set -euo pipefail
bin=$(cd "$1" && pwd)
copy=$(mktemp -d "${TMPDIR:-/tmp}/yonu-no-engine.XXXXXX")
for f in "$bin"/*; do
  case ${f##*/} in
    yonu-recorder) ;;
    *_test | *_benchmark | bench_*) ln -s "$f" "$copy/" ;;
    *) cp -al "$f" "$copy/" 2>/dev/null || cp -a "$f" "$copy/" ;;
  esac
done
echo "$copy"

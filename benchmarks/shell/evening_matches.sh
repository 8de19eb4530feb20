#!/usr/bin/env bash
# Twenty short matches in one run of the optimised desktop program against
# the fake service, League client and game: the threads, open descriptors,
# RSS and PSS of `yonu` and of its WebKit processes after the first match and
# after the last. Goal: the same threads and descriptors of `yonu`, and the
# memory of `yonu` and, apart, of its WebKit processes within 10 MiB, after
# the last match as after the first.
#
#   benchmarks/shell/evening_matches.sh [MATCHES] [BIN_DIR]    (default 20)
#
# BIN_DIR holds yonu, yonu-recorder and the fake peers from an optimised
# build; without it the run configuration (build/run) is configured with the
# peers and only the programs the run needs are built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
matches=${1:-20}
if [ -n "${2:-}" ]; then
  bin=$(cd "$2" && pwd)
else
  build=${YONU_RUN_BUILD:-$root/build/run}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYONU_BUILD_PEERS=ON >/dev/null
  cmake --build "$build" -j 4 --target yonu yonu-recorder yonu_updater yonu_fake_game_process \
    yonu_fake_league_client_program yonu_match_driver yonu_fake_service_program >/dev/null
  bin="$build/bin"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash "$root/scripts/lib/play_evening.sh" "$bin" --bench="$matches" | tee "$out"
python3 - "$out" "$matches" <<'PY'
import re, sys
path, last = sys.argv[1], sys.argv[2]
rows = {}
for line in open(path):
    parts = line.rstrip("\n").split("\t")
    if len(parts) < 7 or not parts[0].startswith("depois da partida"):
        continue
    when = parts[0].split()[-1]
    fig = dict(p.split("=", 1) for p in parts[2:])
    rows.setdefault(when, []).append((parts[1], fig))
first, end = rows.get("1", []), rows.get(last, [])
if not first or not end:
    sys.exit("incomplete measurements")
def total(rs, key, browser):
    return sum(int(f[key]) for name, f in rs if (name != "yonu") == browser)
ok = True
print()
print("processes   figure       match 1   match %-6s  difference" % last)
for browser, label in ((False, "yonu"), (True, "WebKit")):
    for key in ("threads", "fds", "rss_kib", "pss_kib"):
        a, b = total(first, key, browser), total(end, key, browser)
        print("%-11s %-10s %10d %12d %+11d" % (label, key, a, b, b - a))
        if label == "yonu" and key in ("threads", "fds") and b != a:
            ok = False
        if key in ("rss_kib", "pss_kib") and b - a > 10 * 1024:
            ok = False
print("goal (yonu: the same threads and descriptors; yonu and WebKit: memory within 10 MiB each):",
      "met" if ok else "NOT met")
PY

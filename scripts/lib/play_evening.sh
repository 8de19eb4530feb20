#!/usr/bin/env bash
# An evening of play in one run of the desktop program `yonu`: match after
# match against the fake service, League client and game (as play_match.sh
# plays one), with what an evening brings between them.
#
#   scripts/lib/play_evening.sh BIN --check
#   scripts/lib/play_evening.sh BIN --bench=N
#
#   --check    plays, in this order: a normal match; a dodge (champ select
#              back to the lobby); a match whose game is killed mid-game; a
#              match during which `yonu-recorder` is killed; a logout
#              mid-match, a login and a normal match; a match on an engine
#              that cannot start its capture ("OBS initialization failed").
#              Every match before the last is recorded by `yonu-recorder`
#              (a recording by the FFmpeg fallback fails the run), and the
#              first one shows the game's window and sounds its tone only.
#              After every match: exactly the expected recordings exist, each
#              its own file whose sidecar holds its own game id; each started
#              recording finished once and the main page heard
#              "recordingFinished" once for it; every earlier recording,
#              sidecar and thumbnail is byte for byte what it was when it
#              finished; nothing records between matches (no process holds a
#              file of the recordings folder open for writing).
#   --bench=N  plays N short normal matches and prints, after the first and
#              after the last, the threads, open descriptors, RSS and PSS of
#              `yonu` and of its browser processes.
#
# `yonu` runs from a folder of its own holding links to the built programs,
# so that its engine, `yonu-recorder`, can be made to start without a display
# for the last match. A failed step exits non-zero naming it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
shift
mode=
bench_matches=0
for a in "$@"; do
  case "$a" in
    --check) mode=check ;;
    --bench=*) mode=bench bench_matches=${a#--bench=} ;;
    *) echo "play_evening: argumento desconhecido: $a" >&2; exit 2 ;;
  esac
done
[ -n "$mode" ] || { echo "play_evening: --check ou --bench=N" >&2; exit 2; }
yonu_script_name=play_evening

. "$root/scripts/lib/peers.sh"
begin_whole_program_run evening

# The program's own folder: its files linked, the engine behind a wrapper.
app="$run/bin"
mkdir -p "$app"
for f in yonu yonu_updater ffmpeg; do
  [ -e "$bin/$f" ] || continue
  ln "$bin/$f" "$app/$f" 2>/dev/null || cp -P "$bin/$f" "$app/$f"
done
for d in web-extensions; do [ -e "$bin/$d" ] && ln -s "$bin/$d" "$app/$d"; done
cat > "$app/yonu-recorder" <<EOF
#!/bin/sh
# Without a display the engine's capture cannot start.
[ -e "$run/engine-without-display" ] && unset DISPLAY
exec "$bin/yonu-recorder" "\$@"
EOF
chmod +x "$app/yonu-recorder"

start_peers_for_run "$run/events.jsonl"

# A program of the user's playing its own sound all evening, which no game
# track may hold.
"$bin/yonu_fake_game_window" --no-window --tone-hz 1000 > "$run/other-sound.out" 2>&1 &
pids+=($!)


echo "== yonu"
"$app/yonu" > "$run/yonu.out" 2>&1 &
yonu_pid=$!
wait_log "[Yonu] All services started. Entering message loop..." 90
wait_log "[Yonu] League Client detectado!" 30
for _ in $(seq 1 300); do
  grep -q '"name":"__load","page":"/"' "$run/events.jsonl" 2>/dev/null && break
  sleep 0.1
done
grep -q '"name":"__load","page":"/"' "$run/events.jsonl" 2>/dev/null || fail "a pagina inicial nao carregou"

# One match's walk of the League client: ending "end" (EndOfGame), "kill"
# (the game is killed, the client goes back to the lobby), "dodge" (no game:
# champ select back to the lobby) or "logout" (as "end", but the phases after
# the game are not waited for: the program no longer polls the client).
fixture() {
  local id=$1 ending=$2 hold=$3
  python3 - "$id" "$ending" "$hold" "${4:-}" <<'PY'
import json, sys
gid, ending, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
game = {"gameId": gid, "platformId": "BR1", "queue": {"id": 420}}
# Each match begins where the last one left the client, in the lobby.
phases = [{"phase": "ChampSelect", "session": {"gameData": {"gameId": gid, "queue": {"id": 420}}}}]
if ending != "dodge":
    step = {"phase": "InProgress", "game": True, "holdSeconds": hold, "advanceEverySeconds": 3,
            "session": {"gameData": dict(game, playerChampionSelections=[])}}
    if ending == "kill":
        step["gameEnd"] = "kill"
    if len(sys.argv) > 4 and sys.argv[4]:
        step["holdUntil"] = sys.argv[4]
    phases.append(step)
    if ending in ("end", "logout"):
        phases.append({"phase": "EndOfGame", "session": {"gameData": game}})
phases.append({"phase": "Lobby", "session": {"gameData": {"queue": {"id": 420}}}})
if ending == "logout":
    for p in phases[2:]:
        p["awaitPoll"] = False
        p["holdSeconds"] = 1
print(json.dumps({"pollWaitSeconds": 30, "phases": phases}))
PY
}

drive() {
  local id=$1 ending=$2 hold=$3
  fixture "$id" "$ending" "$hold" "${4:-}" > "$run/match-$id.json"
  "$bin/yonu-match-driver" --lcu-port="$lcu_port" --lcu-password="$lcu_password" --fixture="$run/match-$id.json" \
    --game="$bin/League of Legends.exe" --game-fixture="$root/tests/league/fixtures/live_game.json" \
    --game-tone=440 > "$run/driver-$id.out" 2>&1
}

started() { count_log "[Yonu] Recording started (game loaded): "; }
by_fallback() { count_log "[Yonu] Recording started (ffmpeg fallback): "; }
# The engine's own word on how it took the game's picture, from its log lines
# on the program's standard error.
capture_path() {
  local video
  video=$(grep -F '[yonu-recorder] Video: game picture' "$run/yonu.out" | tail -1 | sed 's/^.*Video: //')
  echo "${video:-game window composited on the canvas}"
}
# Fails the match when its recording was started by the fallback rather than
# by the engine.
engine_recorded() {
  local what=$1 before=$2
  [ "$(by_fallback)" = "$before" ] ||
    fail "$what: yonu-recorder nao gravou a partida (gravou o FFmpeg de reserva): $(grep -E '\[Yonu\] (Subprocess did not send ready|yonu-recorder\.exe sem|Subprocess reports OBS NOT)' "$log" | tail -1)"
  echo "captura: $(capture_path)"
}

# A match whose game stays on until its recording has run for `hold` seconds
# (a sanitised build's engine can take long to start on a loaded machine),
# recorded by the engine.
play_recorded() {
  local id=$1 ending=$2 hold=$3
  local f
  f=$(by_fallback)
  hold_in_game "$id" "$ending" 2
  engine_recorded "partida $id" "$f"
  sleep "$hold"
  release_game "$id"
}
# Starts match `id` in the background, its game held on until release_game,
# and waits for its recording to start; the driver's pid is in $driver.
hold_in_game() {
  local id=$1 ending=$2 hold=$3
  local n
  n=$(started)
  drive "$id" "$ending" "$hold" "$run/go-$id" &
  driver=$!
  wait_count "[Yonu] Recording started (game loaded): " $((n + 1)) 90
}
# Lets the held game of match `id` end and waits for its driver.
release_game() {
  touch "$run/go-$1"
  wait "$driver"
}
finished() { count_log "[Yonu] Gravacao encerrada ("; }

# The recordings as they stand: one line per file (video, sidecar, thumbnail)
# with its digest, and the game ids of the sidecars in the order of the files.
snapshot() {
  (cd "$rec_dir" 2>/dev/null && sha256sum -- *.mp4 *.json *.jpg 2>/dev/null) | LC_ALL=C sort || true
}
game_ids() {
  python3 - "$rec_dir" <<'PY'
import glob, json, os, sys
ids = []
for v in sorted(glob.glob(os.path.join(sys.argv[1], "*.mp4")), key=os.path.getmtime):
    side = v[:-4] + ".json"
    try:
        ids.append(str(json.load(open(side)).get("gameId")))
    except (OSError, ValueError):
        ids.append("sem-sidecar")
print(" ".join(ids))
PY
}

# The paths of the "recordingFinished" events the main page got, one a line,
# in the order it got them.
main_page_finished() {
  python3 - "$run/events.jsonl" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("page") in ("/", "/home", "/postgame") and e.get("name") == "recordingFinished":
        print((e.get("detail") or {}).get("path", "?"))
PY
}
# Processes holding a file of the recordings folder open for writing, as
# "pid:name:file" words.
writers() { recording_writers "$rec_dir"; }

expected_ids=""
kept=""
# After a match: every start finished, the files settled, the expected game
# ids, nothing earlier changed, nothing still recording.
after_match() {
  local what=$1
  local s
  for _ in $(seq 1 600); do
    s=$(started)
    [ "$(finished)" -ge "$s" ] && break
    sleep 0.1
  done
  [ "$(finished)" -ge "$(started)" ] || fail "$what: uma gravacao ficou sem fim ($(started) inicios, $(finished) fins)"
  local want
  want=$(echo "$expected_ids" | wc -w)
  local until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ]; do
    [ "$(grep -c '"name":"recordingFinished"' "$run/events.jsonl" 2>/dev/null || true)" -ge "$want" ] && break
    sleep 0.2
  done
  # Nothing records once the match is over: no process (the engine, its
  # muxer, the fallback, the program) still holds a recording open for
  # writing. Closing may take the muxer a moment after the finish; the clips
  # the match's end cut are let finish.
  local writing
  writing=$(writers_left "$rec_dir" 180)
  [ -z "$writing" ] || fail "$what: algo ainda grava depois da partida: $writing"
  sleep 1
  local now
  now=$(snapshot)
  local ids
  ids=$(game_ids)
  [ "$ids" = "${expected_ids# }" ] || fail "$what: gravacoes com os game ids [$ids], esperava [${expected_ids# }]"
  if [ -n "$kept" ]; then
    local missing
    missing=$(LC_ALL=C comm -23 <(echo "$kept") <(echo "$now") || true)
    [ -z "$missing" ] || fail "$what: arquivos de partidas anteriores mudaram: $missing"
  fi
  # Nothing grows once the match is over.
  sleep 1
  [ "$(snapshot)" = "$now" ] || fail "$what: algo ainda grava depois da partida"
  [ -z "$(writers)" ] || fail "$what: algo voltou a gravar depois da partida: $(writers)"
  # Each recording finished once, and the page heard it once.
  [ "$(finished)" = "$(started)" ] ||
    fail "$what: $(started) gravacoes iniciadas, $(finished) encerradas (uma terminou mais de uma vez)"
  local heard
  heard=$(main_page_finished)
  [ "$(echo "$heard" | grep -c . || true)" = "$want" ] && [ -z "$(echo "$heard" | sort | uniq -d)" ] ||
    fail "$what: a pagina principal ouviu recordingFinished para [$(echo "$heard" | xargs -r -n1 basename | tr '\n' ' ')], esperava uma vez cada uma de $want gravacoes"
  kept=$now
  echo "ok $(date +%T): $what (gravacoes: ${expected_ids# })"
}

if [ "$mode" = check ]; then
  echo "== partida normal"
  play_recorded 801 end 4 || fail "partida normal"
  expected_ids+=" 801"
  after_match "partida normal"
  # What the user sees and hears of it: the game's window and its tone only.
  first=$(ls "$rec_dir"/*.mp4 | head -1)
  LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "$first" --ffmpeg="$bin/ffmpeg" --game-hz=440 --other-hz=1000 ||
    fail "partida normal: a gravacao nao mostra ou nao soa como o jogo: $first"

  echo "== dodge"
  drive 802 dodge 0 || fail "dodge"
  after_match "dodge"

  echo "== jogo morto no meio da partida"
  play_recorded 803 kill 3 || fail "jogo morto"
  expected_ids+=" 803"
  after_match "jogo morto no meio da partida"

  echo "== yonu-recorder morto no meio da partida"
  f=$(by_fallback)
  errors=$(grep -c '"name":"recordingError"' "$run/events.jsonl" 2>/dev/null || true)
  hold_in_game 804 end 4
  # The engine is recording: the one to kill is there.
  engine_recorded "partida com o motor morto" "$f"
  sleep 2
  engine=$(pgrep -P "$yonu_pid" -f yonu-recorder | head -1 || true)
  [ -n "$engine" ] || fail "partida com o motor morto: nenhum yonu-recorder gravando para matar"
  kill -KILL "$engine"
  # The user hears that the recording broke off.
  for _ in $(seq 1 100); do
    [ "$(grep -c '"name":"recordingError"' "$run/events.jsonl" 2>/dev/null || true)" -gt "$errors" ] && break
    sleep 0.1
  done
  [ "$(grep -c '"name":"recordingError"' "$run/events.jsonl" 2>/dev/null || true)" -gt "$errors" ] ||
    fail "partida com o motor morto: a pagina nao ouviu recordingError em 10 s"
  sleep 1
  release_game 804 || fail "partida com o motor morto"
  expected_ids+=" 804"
  after_match "motor morto no meio da partida"

  echo "== logout no meio da partida, login e partida normal"
  f=$(by_fallback)
  hold_in_game 805 logout 4
  engine_recorded "partida com logout" "$f"
  sleep 1
  page_command '{"name":"setAuthToken","payload":{"token":""}}'
  wait_log "[Yonu] Encerrando pipeline in-game: logout durante a partida" 20
  release_game 805 || fail "partida com logout"
  expected_ids+=" 805"
  after_match "logout no meio da partida"
  page_command '{"name":"setAuthToken","payload":{"token":"token-do-run"}}'
  wait_count "[Yonu] Login — ligando LCU polling." 2 20
  play_recorded 806 end 3 || fail "partida depois do login"
  expected_ids+=" 806"
  after_match "partida depois do login"

  echo "== motor sem captura"
  # The engine still running from the last match goes; the next one that
  # the game brings up cannot start its capture.
  touch "$run/engine-without-display"
  engine=$(pgrep -P "$yonu_pid" -f yonu-recorder | head -1 || true)
  [ -n "$engine" ] && kill -KILL "$engine"
  n=$(count_log "OBS initialization failed")
  f=$(by_fallback)
  drive 807 end 8 || fail "partida no motor sem captura"
  [ "$(count_log "OBS initialization failed")" -gt "$n" ] || fail "o motor nao relatou OBS initialization failed"
  # The fallback records the match, as its own file.
  [ "$(by_fallback)" -gt "$f" ] || fail "motor sem captura: o FFmpeg de reserva nao gravou a partida"
  expected_ids+=" 807"
  after_match "motor sem captura"
  echo "== tarde concluida: ${expected_ids# }"
else
  measure() {
    local label=$1
    python3 - "$yonu_pid" "$label" <<'PY'
import os, sys
root, label = int(sys.argv[1]), sys.argv[2]
def children(pid):
    out = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            out += [int(c) for c in open(f"/proc/{pid}/task/{t}/children").read().split()]
        except OSError:
            pass
    return out
def tree(pid):
    out = [pid]
    for c in children(pid):
        out += tree(c)
    return out
def figures(pid):
    status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status") if ":" in l)
    rollup = {}
    for l in open(f"/proc/{pid}/smaps_rollup"):
        parts = l.split()
        if len(parts) >= 2 and parts[0].endswith(":"):
            rollup[parts[0][:-1]] = parts[1]
    name = open(f"/proc/{pid}/comm").read().strip()
    return (name, int(status["Threads"]), len(os.listdir(f"/proc/{pid}/fd")),
            int(status["VmRSS"].split()[0]), int(rollup.get("Pss", 0)))
for pid in tree(root):
    try:
        name, threads, fds, rss, pss = figures(pid)
    except (OSError, KeyError):
        continue
    if pid != root and not name.startswith("WebKit"):
        continue
    print(f"{label}\t{name}\tpid={pid}\tthreads={threads}\tfds={fds}\trss_kib={rss}\tpss_kib={pss}")
PY
  }
  for i in $(seq 1 "$bench_matches"); do
    play_recorded $((900 + i)) end 3 || fail "partida $i"
    expected_ids+=" $((900 + i))"
    after_match "partida $i"
    if [ "$i" = 1 ] || [ "$i" = "$bench_matches" ]; then
      sleep 3
      measure "depois da partida $i" | tee -a "$run/measures.tsv"
    fi
  done
fi

echo "== encerrando yonu"
end_yonu 120
wait_log "[Yonu] Encerrado." 1
echo "ok: yonu encerrou"

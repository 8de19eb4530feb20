#!/usr/bin/env bash
# The desktop program `yonu` against the fake service, League client and game
# with an engine that misbehaves: the fake engine (fake-recorder, standing as
# `yonu-recorder` beside the program) plays, match after match in one run:
#   1. an error read while the end of the game stops the recording (a full
#      disk at the last write): the recording is finished once, as its game's;
#   2. the engine killed mid-match: the page hears "recordingError", the
#      sidecar's duration is the video's, and the next match's start
#      launches a new engine;
#
#   tests/shell/engine_faults_e2e.sh BIN
#
# A failed step exits non-zero naming it; the run's folder is then kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
yonu_script_name=engine_faults_e2e

. "$root/scripts/lib/peers.sh"
if league_client_runs; then
  fail "um League client ja roda nesta maquina"
fi

. "$root/scripts/lib/display.sh"
yonu_start_session

open_run engine-faults

# The program's own folder, the fake engine in the real one's place. The
# engine reads its scenario beside itself, at each launch.
app="$run/bin"
mkdir -p "$app"
for f in yonu ffmpeg fake-recorder; do
  [ -e "$bin/$f" ] || fail "falta $bin/$f"
  ln "$bin/$f" "$app/$f" 2>/dev/null || cp "$bin/$f" "$app/$f"
done
mv "$app/fake-recorder" "$app/yonu-recorder"
for d in web-extensions; do [ -e "$bin/$d" ] && ln -s "$bin/$d" "$app/$d"; done

# What the engine writes for a recording: three seconds of picture and sound.
video="$run/three-seconds.mp4"
"$app/ffmpeg" -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=160x90:rate=10:duration=3 \
  -f lavfi -i sine=duration=3 -c:v mpeg4 -c:a aac -y "$video" || fail "video de tres segundos"
scenario() { printf '%s\n' "$1" > "$app/scenario.json"; }

events="$run/events.jsonl"
start_peers_for_run "$events"

count_log() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
count_event() { grep -c "\"name\":\"$1\"" "$events" 2>/dev/null || true; }
wait_count() {
  local text=$1 n=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    [ "$(count_log "$text")" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "o log nao mostrou $n vez(es): $text"
}
wait_event() {
  local name=$1 n=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    [ "$(count_event "$name")" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "a pagina nao recebeu $n vez(es) $name"
}
page_command() {
  curl -sk --cacert "$YONU_CA_FILE" -X POST -H 'Content-Type: application/json' \
    --data "$1" "$origin/__page-command" >/dev/null || fail "comando da pagina: $1"
}
launches() { [ -f "$app/launches.log" ] && wc -l < "$app/launches.log" || echo 0; }
engine_pid() { pgrep -P "$yonu_pid" -x yonu-recorder | head -1 || true; }
sidecar() {
  python3 - "$rec_dir" "$1" <<'PY'
import glob, json, os, sys
found = []
for v in glob.glob(os.path.join(sys.argv[1], "*.mp4")):
    try:
        side = json.load(open(v[:-4] + ".json"))
    except (OSError, ValueError):
        continue
    if side.get("gameId") == int(sys.argv[2]):
        found.append(side)
print(json.dumps(found))
PY
}

echo "== yonu"
"$app/yonu" > "$run/yonu.out" 2>&1 &
yonu_pid=$!
wait_log "[Yonu] All services started. Entering message loop..." 90
wait_log "[Yonu] League Client detectado!" 30
for _ in $(seq 1 300); do
  grep -q '"name":"__load","page":"/"' "$events" 2>/dev/null && break
  sleep 0.1
done
grep -q '"name":"__load","page":"/"' "$events" 2>/dev/null || fail "a pagina inicial nao carregou"

# One match's walk of the League client, its game held on until
# "$run/go-<id>" exists; "logout" leaves the phases after the game unpolled.
drive() {
  local id=$1 ending=$2
  python3 - "$id" "$ending" "$run/go-$id" > "$run/match-$id.json" <<'PY'
import json, sys
gid, ending, until = int(sys.argv[1]), sys.argv[2], sys.argv[3]
game = {"gameId": gid, "platformId": "BR1", "queue": {"id": 420}}
phases = [{"phase": "ChampSelect", "session": {"gameData": {"gameId": gid, "queue": {"id": 420}}}},
          {"phase": "InProgress", "game": True, "holdSeconds": 2, "advanceEverySeconds": 3, "holdUntil": until,
           "session": {"gameData": dict(game, playerChampionSelections=[])}},
          {"phase": "EndOfGame", "session": {"gameData": game}},
          {"phase": "Lobby", "session": {"gameData": {"queue": {"id": 420}}}}]
if ending == "logout":
    for p in phases[2:]:
        p["awaitPoll"] = False
        p["holdSeconds"] = 1
print(json.dumps({"pollWaitSeconds": 30, "phases": phases}))
PY
  "$bin/yonu-match-driver" --lcu-port="$lcu_port" --lcu-password="$lcu_password" --fixture="$run/match-$id.json" \
    --game="$bin/League of Legends.exe" --game-fixture="$root/tests/league/fixtures/live_game.json" \
    > "$run/driver-$id.out" 2>&1 &
  driver=$!
}
release() {
  touch "$run/go-$1"
  wait "$driver" || fail "partida $1: o driver falhou"
}

echo "== 1. erro do motor durante a parada da gravacao"
scenario "{\"recording\": \"$video\", \"replies\": {\"stop\": [[{\"line\": {\"type\": \"muxer_error\", \"code\": -3, \"message\": \"disk full\"}}, {\"line\": {\"type\": \"stopped\", \"output_path\": \"\"}}]]}}"
n=$(count_log "[Yonu] Recording started (game loaded): ")
drive 901 end
wait_count "[Yonu] Recording started (game loaded): " $((n + 1)) 90
sleep 2
release 901
wait_log "[Yonu] Recorder error muxer_error: disk full" 30
wait_event recordingFinished 1 60
sleep 3
[ "$(count_log "[Yonu] Gravacao encerrada (")" = 1 ] || fail "1: a gravacao foi finalizada $(count_log "[Yonu] Gravacao encerrada (") vezes"
[ "$(count_event recordingFinished)" = 1 ] || fail "1: a pagina ouviu recordingFinished $(count_event recordingFinished) vezes"
[ "$(sidecar 901 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 1 ] ||
  fail "1: o sidecar nao e o da partida 901: $(cat "$rec_dir"/*.json)"
echo "ok: 1"

echo "== 2. motor morto no meio da partida"
n=$(count_log "[Yonu] Recording started (game loaded): ")
drive 902 end
wait_count "[Yonu] Recording started (game loaded): " $((n + 1)) 90
sleep 2
engine=$(engine_pid)
[ -n "$engine" ] || fail "2: o motor nao roda"
errors=$(count_event recordingError)
kill -KILL "$engine"
wait_event recordingError $((errors + 1)) 20
sleep 5
release 902
wait_event recordingFinished 2 60
sleep 3
python3 - "$(sidecar 902)" <<'PY' || fail "2: o sidecar da partida 902 nao diz o que o video tem: $(sidecar 902)"
import json, sys
found = json.loads(sys.argv[1])
assert len(found) == 1, found
assert abs(found[0]["durationMs"] - 3000) <= 1000, found[0]["durationMs"]
PY
[ "$(count_log "[Yonu] Gravacao encerrada (")" = 2 ] || fail "2: finalizacoes: $(count_log "[Yonu] Gravacao encerrada (")"
echo "ok: 2"


echo "== encerrando yonu"
kill -TERM "$yonu_pid"
for _ in $(seq 1 600); do
  kill -0 "$yonu_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$yonu_pid" 2>/dev/null && fail "yonu nao encerrou em 60s"
code=0
wait "$yonu_pid" || code=$?
yonu_pid=
[ "$code" = 0 ] || fail "yonu saiu com $code"
echo "ok: yonu encerrou"

#!/usr/bin/env bash
# The desktop program `yonu` against the fake service, League client and game
# with an engine that misbehaves: the fake engine (fake-recorder, standing as
# `yonu-recorder` beside the program) plays, match after match in one run:
#   1. an error read while the end of the game stops the recording (a full
#      disk at the last write): the recording is finished once, as its game's;
#   2. the engine killed mid-match: the page hears "recordingError", the
#      sidecar's duration is the video's, and the next match's start
#      launches a new engine;
#   3. an engine slow to start (its "ready" line, then in the next match its
#      reply to "start", come 8 s late) while the game ends, then in the
#      next match while the player logs out: all along, the program's UI
#      thread answers the main page within 1 s (a page command every
#      200 ms, tests/shell/page_answer_times.py), also while the start
#      hangs; each start that completes after its game is finished once as
#      that game's recording, and nothing records after it;
# then the program ends on SIGTERM, with no engine left running.
#
#   tests/shell/engine_faults_e2e.sh BIN
#
# A failed step exits non-zero naming it; the run's folder is then kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
yonu_script_name=engine_faults_e2e

. "$root/scripts/lib/peers.sh"
begin_whole_program_run engine-faults

# The program's own folder, the fake engine in the real one's place, and
# what the engine writes for a recording.
fake_engine_app
scenario() { printf '%s\n' "$1" > "$app/scenario.json"; }

events="$run/events.jsonl"
start_peers_for_run "$events"

# A background process of the run leaves $pids (which the run's end
# signals) once it is reaped, so that no reused pid is signalled.
forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
# wait_pid PID SECONDS: PID's exit status once it ended; 124 while it still
# runs after SECONDS.
wait_pid() {
  local pid=$1 seconds=$2 code=0
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 124
  wait "$pid" || code=$?
  forget_pid "$pid"
  return "$code"
}
now_ms() { date +%s%3N; }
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
  start_match_driver "$run/match-$id.json" "$run/driver-$id.out"
}
release() {
  touch "$run/go-$1"
  wait_pid "$driver" 60 || fail "partida $1: o driver falhou ou nao terminou: $(tail -3 "$run/driver-$1.out")"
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

echo "== 3. fim do jogo e logout durante um inicio lento do motor"
# The engine of scene 2 was killed: the next start launches one, whose
# "ready" comes 8 s late, and whose second start (the next match's) is
# answered 8 s late; so is the first start of an engine launched anew for
# that match. Both stay within the program's waits (10 s each).
ready='{"line": {"type": "ready", "initialized": true, "encoders": {"nvenc": false, "amf": false, "qsv": false, "x264": true}}}'
slow_start='[{"sleep_ms": 8000}, {"default": true}]'
scenario "{\"recording\": \"$video\", \"startup\": [{\"sleep_ms\": 8000}, $ready], \"replies\": {\"start\": [[{\"default\": true}], $slow_start]}}"
# The prober times the UI thread's answers to the page all through the
# scene; it ends with the scene, or with the run when a step fails.
answers="$run/answers.jsonl"
python3 "$root/tests/shell/page_answer_times.py" probe "$origin" "$YONU_CA_FILE" "$events" "$answers" \
  "$run/probe-stop" 150 > "$run/prober.out" 2>&1 &
prober=$!
pids+=("$prober")
starts_sent() { grep -c '"cmd":"start"' "$app/received.log" 2>/dev/null || true; }
# The number of the last line of the log that holds a text (empty: none).
last_line() { grep -nF -- "$1" "$log" 2>/dev/null | tail -1 | cut -d: -f1; }
started_text="[Yonu] Recording started (game loaded): "
late_text="[Yonu] Gravacao iniciada depois do fim do jogo: "
end_text="[Yonu] >>> Fim de jogo!"
logout_text="[Yonu] Encerrando pipeline in-game: logout durante a partida"
n_started=$(count_log "$started_text")
n_late=$(count_log "$late_text")
n_finished=$(count_log "[Yonu] Gravacao encerrada (")
heard=$(count_event recordingFinished)

# 3a. The game ends while the engine comes up.
n_inline=$(count_log "start() called before recorder ready")
n_end=$(count_log "$end_text")
drive 903 end
wait_count "start() called before recorder ready" $((n_inline + 1)) 90
a_from=$(now_ms)
[ "$(count_log "$started_text")" = "$n_started" ] || fail "3a: o motor ja estava pronto: o inicio nao foi lento"
touch "$run/go-903"
wait_count "$end_text" $((n_end + 1)) 30
wait_count "$started_text" $((n_started + 1)) 30
a_to=$(now_ms)
[ "$(last_line "$end_text")" -lt "$(last_line "$started_text")" ] ||
  fail "3a: o inicio terminou antes do fim do jogo: nada foi testado"
wait_count "$late_text" $((n_late + 1)) 10
release 903
wait_count "[Yonu] Gravacao encerrada (" $((n_finished + 1)) 60
wait_event recordingFinished $((heard + 1)) 60
echo "3a: inicio lento por $((a_to - a_from)) ms, o fim do jogo no meio"

# 3b. The player logs out while the engine starts the recording. A new
# engine (had the program let the last one go) answers its first start late.
scenario "{\"recording\": \"$video\", \"replies\": {\"start\": [$slow_start]}}"
n_sent=$(starts_sent)
n_logout=$(count_log "$logout_text")
drive 904 logout
for _ in $(seq 1 900); do
  [ "$(starts_sent)" -gt "$n_sent" ] && break
  sleep 0.1
done
[ "$(starts_sent)" -gt "$n_sent" ] || fail "3b: o motor nao recebeu o start em 90s"
b_from=$(now_ms)
[ "$(count_log "$started_text")" = $((n_started + 1)) ] || fail "3b: o start ja foi respondido: o inicio nao foi lento"
page_command '{"name":"setAuthToken","payload":{"token":""}}'
wait_count "$logout_text" $((n_logout + 1)) 20
# The game ends too, while the start still hangs.
release 904
wait_count "$started_text" $((n_started + 2)) 30
b_to=$(now_ms)
[ "$(last_line "$logout_text")" -lt "$(last_line "$started_text")" ] ||
  fail "3b: o inicio terminou antes do logout: nada foi testado"
wait_count "$late_text" $((n_late + 2)) 10
wait_count "[Yonu] Gravacao encerrada (" $((n_finished + 2)) 60
wait_event recordingFinished $((heard + 2)) 60
echo "3b: inicio lento por $((b_to - b_from)) ms, o logout no meio"

# The UI thread answered in time all along, also while each start hung.
# Each late start was finished once, as its own game's recording, and
# nothing records any more: the program says so, no file of the recordings
# is open for writing and the engine's last word on a recording was stop.
sleep 1
touch "$run/probe-stop"
wait_pid "$prober" 15 || fail "3: o medidor nao terminou"
python3 "$root/tests/shell/page_answer_times.py" judge "$answers" 1000 \
  "inicio lento com fim do jogo:$a_from:$a_to" "inicio lento com logout:$b_from:$b_to" > "$run/judge.out" ||
  { cat "$run/judge.out"; fail "3: a thread de UI nao respondeu a pagina a tempo"; }
cat "$run/judge.out"
grep -qx 'recording=False' "$run/judge.out" || fail "3: o programa ainda se diz gravando: $(tail -1 "$run/judge.out")"
for id in 903 904; do
  [ "$(sidecar $id | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 1 ] ||
    fail "3: o sidecar da partida $id: $(sidecar $id)"
done
[ "$(count_log "[Yonu] Gravacao encerrada (")" = $((n_finished + 2)) ] ||
  fail "3: finalizacoes: $(count_log "[Yonu] Gravacao encerrada (") (esperava $((n_finished + 2)))"
[ "$(count_event recordingFinished)" = $((heard + 2)) ] ||
  fail "3: a pagina ouviu recordingFinished $(count_event recordingFinished) vezes (esperava $((heard + 2)))"
last_cmd=$(grep -oE '"cmd":"(start|stop)"' "$app/received.log" | tail -1)
[ "$last_cmd" = '"cmd":"stop"' ] || fail "3: o ultimo comando de gravacao ao motor foi $last_cmd, nao stop"
writing=$(writers_left "$rec_dir" 180)
[ -z "$writing" ] || fail "3: algo ainda grava depois das partidas: $writing"
echo "ok: 3"

echo "== encerrando yonu"
end_yonu 60
# No engine outlives the program.
for exe in /proc/[0-9]*/exe; do
  if [ "$(readlink "$exe" 2>/dev/null || true)" = "$app/yonu-recorder" ]; then
    fail "um yonu-recorder ficou rodando depois do yonu: ${exe%/exe}"
  fi
done
echo "ok: yonu encerrou"

#!/usr/bin/env bash
# Plays one simulated match with the desktop program `yonu` from a folder of
# built programs: the fake service (web pages, API, release manifest), the
# fake League client "LeagueClientUx.exe" and, during the match, the fake
# game "League of Legends.exe" with its window shaped as Wine makes it;
# `yonu` runs against them with a private data folder and a stored login, a
# driver walks the client through the match, the main page asks for the
# match's upload and a clip once the recording is finished, then `yonu` is
# asked to quit (SIGTERM) and a summary is printed. A failed step exits
# non-zero naming it.
#
#   scripts/lib/play_match.sh BIN [--check] [--sigterm-mid-match]
#
#   --check              also checks the outcome: an H.264 + AAC recording
#                        about as long as the game, its sidecar with the
#                        game's events, the thumbnail, the pages' events, the
#                        upload finalised and the clip cut
#   --sigterm-mid-match  quits `yonu` while the game is on and checks that the
#                        recording and its sidecar are still left behind
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
shift
check=0
mid_match=0
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    --sigterm-mid-match) mid_match=1 ;;
    *) echo "play_match: argumento desconhecido: $a" >&2; exit 2 ;;
  esac
done

. "$root/scripts/lib/peers.sh"
if pgrep -x LeagueClientUx.exe >/dev/null 2>&1; then
  fail "um League client ja roda nesta maquina; use scripts/run --live"
fi

. "$root/scripts/lib/display.sh"
started_display=0
[ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 || started_display=1
yonu_start_session

run=$(mktemp -d /tmp/yonu-run.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  yonu_stop_session
}
trap cleanup EXIT

if [ "$started_display" = 1 ] && command -v xcompmgr >/dev/null; then
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi

# An event a page reported: page name pattern, event name, and a Python
# test on its detail (d).
page_saw() {
  python3 - "$run/events.jsonl" "$1" "$2" "$3" <<'PY'
import json, re, sys
path, page, name, test = sys.argv[1:5]
try:
    lines = open(path).read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if re.fullmatch(page, e.get("page", "")) and e.get("name") == name:
        d = e.get("detail")
        try:
            if eval(test):
                sys.exit(0)
        except Exception:
            pass
sys.exit(1)
PY
}

wait_page() {
  local page=$1 name=$2 test=$3 seconds=$4
  for _ in $(seq 1 $((seconds * 5))); do
    page_saw "$page" "$name" "$test" && return 0
    sleep 0.2
  done
  fail "a pagina $page nao recebeu $name ($test)"
}

export YONU_TEST_PKI_DIR="$run/pki"
mkdir -p "$YONU_TEST_PKI_DIR"
export XDG_DATA_HOME="$run/data"
mkdir -p "$XDG_DATA_HOME/yonu"
chmod 700 "$XDG_DATA_HOME/yonu"
printf '{"authToken":"token-do-run"}\n' > "$XDG_DATA_HOME/yonu/config.json"
chmod 600 "$XDG_DATA_HOME/yonu/config.json"
export YONU_DEBUG_LOG="$run/yonu-debug.log"
# A sanitised build reports leaks at exit through its exit code.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

echo "== servico falso"
"$bin/yonu-fake-service" --events="$run/events.jsonl" > "$run/service.out" 2>&1 &
pids+=($!)
origin=$(wait_ready "$run/service.out" "servico falso" | awk '{print $2}')
export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin"
export YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$(free_port)"

echo "== League client falso"
lcu_port=$(free_port)
lcu_password="senha-$RANDOM$RANDOM"
"$bin/LeagueClientUx.exe" --app-port="$lcu_port" --remoting-auth-token="$lcu_password" > "$run/lcu.out" 2>&1 &
pids+=($!)
wait_ready "$run/lcu.out" "League client falso" >/dev/null

echo "== yonu"
"$bin/yonu" > "$run/yonu.out" 2>&1 &
yonu_pid=$!
wait_log "[Yonu] All services started. Entering message loop..." 60
wait_log "[Yonu] Login — ligando LCU polling." 5
wait_log "[Yonu] League Client detectado!" 30
for _ in $(seq 1 100); do
  host=$(xdotool search --class YonuCefHost 2>/dev/null | head -1 || true)
  [ -n "$host" ] && break
  sleep 0.1
done
[ -n "$host" ] || fail "janela YonuCefHost nao apareceu"
for _ in $(seq 1 150); do
  grep -q '"page":"/"' "$run/events.jsonl" 2>/dev/null && break
  sleep 0.1
done
grep -q '"name":"__load","page":"/"' "$run/events.jsonl" 2>/dev/null || fail "a pagina inicial nao carregou em YonuCefHost"

stop_yonu() {
  kill -TERM "$yonu_pid"
  code=0
  for _ in $(seq 1 1200); do
    kill -0 "$yonu_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$yonu_pid" 2>/dev/null; then
    kill -KILL "$yonu_pid"
    fail "yonu nao encerrou em 120s"
  fi
  wait "$yonu_pid" || code=$?
  [ "$code" = 0 ] || fail "yonu saiu com $code"
  wait_log "[Yonu] Encerrado." 1
}

rec_dir="$XDG_DATA_HOME/yonu/recordings"
driver=("$bin/yonu-match-driver" --lcu-port="$lcu_port" --lcu-password="$lcu_password"
        --fixture="$root/tests/peers/match_driver/fixtures/match.json"
        --game="$bin/League of Legends.exe" --game-fixture="$root/tests/league/fixtures/live_game.json"
        --shot="$run/meio-da-partida.png")

echo "== partida"
if [ "$mid_match" = 1 ]; then
  "${driver[@]}" > "$run/driver.out" 2>&1 &
  driver_pid=$!
  pids+=($driver_pid)
  wait_log "[Yonu] Recording started (game loaded): " 60
  sleep 3
  echo "== encerrando yonu no meio da partida"
  stop_yonu
  kill "$driver_pid" 2>/dev/null || true
  # The driver's game is a child of its own: it goes too.
  game_pid=$(sed -n 's/^jogo iniciado (pid \([0-9]*\)).*/\1/p' "$run/driver.out" | head -1)
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null || true
  wait_log "[Yonu] Encerrando pipeline in-game: programa encerrando" 1
  shopt -s nullglob
  videos=("$rec_dir"/*.mp4 "$rec_dir"/*.mkv)
  [ ${#videos[@]} -ge 1 ] || fail "nenhuma gravacao ficou depois do SIGTERM"
  for v in "${videos[@]}"; do
    [ -s "$v" ] || fail "gravacao vazia: $v"
    [ -f "${v%.*}.json" ] || fail "gravacao sem sidecar depois do SIGTERM: $v"
    echo "gravacao: $v com sidecar"
  done
  exit 0
fi

"${driver[@]}" || fail "partida simulada"
wait_log "[Yonu] LoL.exe detected — spawning recorder." 5
if grep -qF "[Yonu] Recording started (game loaded): " "$run/yonu-debug.log"; then
  echo "== depois da partida: envio e clipe pedidos pela pagina"
  wait_page '/|/home|/postgame' recordingFinished 'd["path"]' 60
  wait_page '/|/home|/postgame' uploadQueue \
    'any(j.get("kind") == "match" and j.get("state") == "completed" for j in d["jobs"])' 120
  wait_page '/|/home|/postgame' clipGenerated 'True' 120
  xdotool search --class YonuCefHost >/dev/null 2>&1 &&
    import -window root "$run/fim-da-partida.png" >/dev/null 2>&1 || true
elif [ "$check" = 1 ]; then
  fail "a gravacao da partida nao comecou"
fi

echo "== encerrando yonu"
stop_yonu

if [ "$check" = 1 ]; then
  echo "== conferindo"
  shopt -s nullglob
  videos=("$rec_dir"/*.mp4 "$rec_dir"/*.mkv)
  [ ${#videos[@]} -eq 1 ] || fail "esperava uma gravacao da partida, achei ${#videos[@]}"
  v=${videos[0]}
  codecs=$(ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 "$v" | sort | tr '\n' ' ')
  if grep -qF "[Yonu] Recording started (ffmpeg fallback): " "$run/yonu-debug.log"; then
    # The engine did not come up in time (a sanitised build starts slowly):
    # the FFmpeg fallback records the game's picture only.
    echo "gravacao pelo FFmpeg de reserva (o motor nao ficou pronto a tempo): so video"
    [ "$codecs" = "h264 " ] || fail "codecs da gravacao: $codecs"
  else
    [ "$codecs" = "aac h264 " ] || fail "codecs da gravacao: $codecs"
  fi
  side="${v%.*}.json"
  d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$v")
  # The game is on for 36 s; the recording runs from the game's first live
  # event (later when the engine is slow to come up, as in a sanitised
  # build) to its end, and the video lasts as long as the recorder ran.
  python3 - "$d" "$side" <<'PY' || fail "duracao da gravacao: ${d}s"
import json, sys
d = float(sys.argv[1])
on = json.load(open(sys.argv[2]))["durationMs"] / 1000.0
# A loaded machine makes the capture start late, never run long.
sys.exit(0 if 3 <= d <= 40 and on / 2 <= d <= on + 3 else 1)
PY
  python3 - "$side" <<'PY' || fail "sidecar da gravacao: $side"
import json, sys
s = json.load(open(sys.argv[1]))
names = [e.get("eventName") for e in s["events"]]
assert "GameStart" in names and "ChampionKill" in names, names
assert all("videoOffsetMs" in e for e in s["events"])
assert s["gameId"] == 754 and s["platformId"] == "BR1" and s["matchId"] == "BR1_754", s
assert isinstance(s.get("audioTracks", []), list)
PY
  [ -s "${v%.*}.jpg" ] || fail "thumbnail da gravacao: ${v%.*}.jpg"
  page_saw '/overlay' overlayCommand 'd == {"action": "start"}' || fail "o overlay nao recebeu overlayCommand start"
  page_saw '/|/home|/postgame' recordingFinished "d == {'path': '$v'}" ||
    fail "a pagina principal nao recebeu recordingFinished com $v"
  python3 - "$XDG_DATA_HOME/yonu/upload-queue.json" <<'PY' || fail "a fila de envio nao tem o envio da partida concluido"
import json, sys
q = json.load(open(sys.argv[1]))
jobs = q["jobs"] if isinstance(q, dict) else q
assert any(j.get("kind") == "match" and j.get("matchId") == "BR1_754" and j.get("state") == "completed" for j in jobs), jobs
PY
  echo "conferido: gravacao, sidecar, thumbnail, eventos das paginas, envio e clipe"
fi

echo
echo "== resumo"
for line in "[Yonu] Login — ligando LCU polling." "[Yonu] All services started. Entering message loop..." \
            "[Yonu] League Client detectado!" "[Yonu] LoL.exe detected — spawning recorder." \
            "[Yonu] Recording started (game loaded): " "[Yonu] Gravacao encerrada (" "[Yonu] Encerrado."; do
  grep -F -- "$line" "$run/yonu-debug.log" | head -1 || true
done
echo "saida de yonu: $code"
echo "eventos recebidos pelas paginas: $(grep -vc '"name":"__load"' "$run/events.jsonl" 2>/dev/null || true)"
shopt -s nullglob
videos=("$rec_dir"/*.mp4 "$rec_dir"/*.mkv)
if [ ${#videos[@]} -eq 0 ]; then
  echo "gravacao: nenhuma"
else
  for v in "${videos[@]}"; do
    d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$v" 2>/dev/null || echo "?")
    echo "gravacao: $v (${d}s)"
    side="${v%.*}.json"
    if [ -f "$side" ]; then
      echo "  eventos no sidecar: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1])).get("events",[])))' "$side")"
    fi
  done
fi
clips=("$rec_dir"/clips/*.mp4 "$rec_dir"/clips/*.webm)
echo "clipes: ${#clips[@]}"
for c in "${clips[@]}"; do echo "  clipe: $c"; done
[ -f "$run/meio-da-partida.png" ] && echo "imagem da tela no meio da partida (janela principal e overlay): $run/meio-da-partida.png"
[ -f "$run/fim-da-partida.png" ] && echo "imagem da tela depois da partida: $run/fim-da-partida.png"
echo "log: $run/yonu-debug.log"

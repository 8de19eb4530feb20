#!/usr/bin/env bash
# The desktop program `yonu` against the fake service, League client and game
# (the fake engine standing as `yonu-recorder`), with config.json naming a
# recordings folder on a disk that is not there yet (a file holds the mount
# point's place, so that no account can make the folder):
#   1. the program says in its log that it uses its default folder for this
#      run only, and the page's settings name the user's folder as the one
#      the next start tries;
#   2. the window is closed from the page and a setting is changed as the
#      page changes it (the settings it got, one value changed): config.json
#      still names the user's folder and holds the changed setting, also once
#      the program has ended;
#   3. with the disk back (its folder holding only the program's own
#      leftovers of an earlier run), the next start takes the user's folder
#      without a word of refusal, and a match is recorded there: the video, its sidecar
#      and the clip the page asks for are in the user's folder, none in the
#      default one.
#
#   tests/shell/recordings_disk_late_e2e.sh BIN
#
# A failed step exits non-zero naming it; the run's folder is then kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
yonu_script_name=recordings_disk_late_e2e

. "$root/scripts/lib/peers.sh"
begin_whole_program_run recordings-disk-late

fake_engine_app
printf '{"recording": "%s"}\n' "$video" > "$app/scenario.json"

events="$run/events.jsonl"
start_peers_for_run "$events"

# A panel's tray on a session bus of the run's own, as most desktops show
# one: the window closed from the page hides there and the program goes on
# (without a tray, closing the window quits it).
exec {bus_out}< <(exec dbus-daemon --session --nofork --nopidfile --print-address=1 2>/dev/null)
pids+=($!)
read -r -t 20 -u "$bus_out" DBUS_SESSION_BUS_ADDRESS || fail "tray: the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS
exec {tray_in}> >(exec "$bin/fake-sni-host" > "$run/tray.out" 2>&1)
pids+=($!)
for _ in $(seq 1 100); do grep -q '"ready"' "$run/tray.out" 2>/dev/null && break; sleep 0.1; done
grep -q '"ready"' "$run/tray.out" || fail "tray: fake-sni-host did not start"

# The user's library on a disk that mounts late.
disk="$run/disk"
wanted="$disk/Videos/Yonu"
printf 'not mounted\n' > "$disk"
config="$XDG_DATA_HOME/yonu/config.json"
python3 - "$config" "$wanted" <<'PY'
import json, sys
json.dump({"authToken": "token-do-run", "recording": {"outputDir": sys.argv[2], "fps": 30}}, open(sys.argv[1], "w"))
PY

# config_value KEY: recording.KEY as config.json holds it now (JSON).
config_value() {
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["recording"].get(sys.argv[2])))' \
    "$config" "$1"
}
# last_event NAME: the detail (JSON) of the last NAME the main window's page
# got (the home page, or the match's page it goes to).
last_event() {
  python3 - "$events" "$1" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1]).read().splitlines():
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("page") in ("/", "/home", "/postgame") and e.get("name") == sys.argv[2]:
        last = e.get("detail")
print(json.dumps(last))
PY
}
# main_page_loads: how many times the main page has loaded.
main_page_loads() {
  local n
  n=$(grep -c '"name":"__load","page":"/"' "$events" 2>/dev/null) || true
  echo "${n:-0}"
}
wait_main_page() {
  for _ in $(seq 1 300); do
    [ "$(main_page_loads)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "${step:-yonu}: a pagina inicial nao carregou"
}
start_yonu() {
  "$app/yonu" >> "$run/yonu.out" 2>&1 &
  yonu_pid=$!
}

echo "== 1. o disco nao esta la"
step=1
start_yonu
wait_log "[Yonu] All services started. Entering message loop..." 90
wait_log "[Yonu] Pasta de gravacoes do config.json recusada (a pasta nao esta la agora): $wanted; usando a pasta padrao $rec_dir so nesta execucao" 5
wait_main_page 1
page_command '{"name":"getSettings","payload":{}}'
wait_event settings 1 20
settings=$(last_event settings)
python3 - "$settings" "$rec_dir" "$wanted" <<'PY' || fail "1: a pagina nao soube da pasta guardada: $settings"
import json, sys
s, in_use, kept = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.exit(0 if s["outputDir"] == in_use and s.get("configuredOutputDir") == kept else 1)
PY
[ "$(config_value outputDir)" = "\"$wanted\"" ] || fail "1: o config.json ficou com outra pasta: $(config_value outputDir)"
echo "ok: 1"

echo "== 2. janela fechada e uma configuracao mudada"
step=2
# The user moves the window, then closes it with the page's button: the
# close saves where the window was.
host=$(xdotool search --onlyvisible --class '^Yonu$' | head -1)
[ -n "$host" ] || fail "2: a janela do programa nao aparece"
xdotool windowmove --sync "$host" 200 100
page_command '{"name":"closeWindow","payload":{}}'
# Hidden to the tray.
for _ in $(seq 1 200); do
  grep -qF '[Yonu] Janela CEF fechada' "$log" && break
  sleep 0.1
done
grep -qF '[Yonu] Janela CEF fechada' "$log" || fail "2: a janela nao fechou para a bandeja"
window_x() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("windows", {}).get("main", {}).get("x"))' "$config"; }
for _ in $(seq 1 100); do
  [ "$(window_x)" = 200 ] && break
  sleep 0.1
done
[ "$(window_x)" = 200 ] || fail "2: fechar a janela nao gravou onde ela estava: x $(window_x)"
[ "$(config_value outputDir)" = "\"$wanted\"" ] ||
  fail "2: fechar a janela gravou outra pasta no config.json: $(config_value outputDir)"
# As the page saves: the settings it got, with one value changed.
change=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); s["fps"]=60 if s["fps"]!=60 else 30; print(json.dumps(s))' \
  "$settings")
fps=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["fps"])' "$change")
page_command "{\"name\":\"saveSettings\",\"payload\":$change}"
wait_event settingsSaved 1 20
saved=$(last_event settingsSaved)
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if d.get("success", not d.get("error")) else 1)' \
  "$saved" || fail "2: a configuracao nao foi salva: $saved"
[ "$(config_value fps)" = "$fps" ] || fail "2: o config.json nao guardou fps $fps: $(config_value fps)"
[ "$(config_value outputDir)" = "\"$wanted\"" ] ||
  fail "2: salvar a configuracao gravou outra pasta no config.json: $(config_value outputDir)"
end_yonu 60
[ "$(config_value outputDir)" = "\"$wanted\"" ] ||
  fail "2: ao encerrar o config.json ficou com outra pasta: $(config_value outputDir)"
[ "$(config_value fps)" = "$fps" ] || fail "2: ao encerrar o config.json perdeu fps $fps"
echo "ok: 2"

echo "== 3. o disco de volta: a partida e gravada nele"
step=3
rm "$disk"
# The folder on it holds what an earlier run's refused merge and killed cut
# left: the program's own, not a stranger's folder.
mkdir -p "$wanted/clips"
printf 'merge\n' > "$wanted/_merge_5.log"
printf 'part\n' > "$wanted/clips/clip_5_100.webm.part"
refusals=$(count_log "recusada")
start_yonu
wait_count "[Yonu] All services started. Entering message loop..." 2 90
wait_main_page 2
[ "$(count_log "recusada")" = "$refusals" ] || fail "3: a pasta do usuario foi recusada de novo: $(grep -F recusada "$log" | tail -1)"
page_command '{"name":"getSettings","payload":{}}'
wait_event settings 2 20
settings=$(last_event settings)
python3 - "$settings" "$wanted" "$fps" <<'PY' || fail "3: a pagina recebeu outra configuracao: $settings"
import json, sys
s = json.loads(sys.argv[1])
sys.exit(0 if s["outputDir"] == sys.argv[2] and "configuredOutputDir" not in s and s["fps"] == int(sys.argv[3]) else 1)
PY

gid=961
python3 - "$gid" "$run/go" > "$run/match.json" <<'PY'
import json, sys
gid, until = int(sys.argv[1]), sys.argv[2]
game = {"gameId": gid, "platformId": "BR1", "queue": {"id": 420}}
print(json.dumps({"pollWaitSeconds": 30, "phases": [
    {"phase": "ChampSelect", "session": {"gameData": {"gameId": gid, "queue": {"id": 420}}}},
    {"phase": "InProgress", "game": True, "holdSeconds": 2, "advanceEverySeconds": 3, "holdUntil": until,
     "session": {"gameData": dict(game, playerChampionSelections=[])}},
    {"phase": "EndOfGame", "session": {"gameData": game}},
    {"phase": "Lobby", "session": {"gameData": {"queue": {"id": 420}}}}]}))
PY
start_match_driver "$run/match.json" "$run/driver.out"
wait_count "[Yonu] Recording started (game loaded): " 1 90
sleep 2
touch "$run/go"
wait_driver "$driver" 60 3
keep=()
for p in "${pids[@]}"; do [ "$p" = "$driver" ] || keep+=("$p"); done
pids=("${keep[@]}")
wait_event recordingFinished 1 60
wait_event clipGenerated 1 120
finished=$(last_event recordingFinished)
clip=$(last_event clipGenerated)
python3 - "$wanted" "$rec_dir" "$gid" "$finished" "$clip" <<'PY' || fail "3: a partida nao ficou na pasta do usuario (acima)"
import glob, json, os, sys
wanted, default, gid = sys.argv[1], sys.argv[2], int(sys.argv[3])
finished, clip = json.loads(sys.argv[4]), json.loads(sys.argv[5])
bad = []
videos = glob.glob(os.path.join(glob.escape(wanted), "*.mp4"))
sides = []
for v in videos:
    try:
        sides.append(json.load(open(v[:-4] + ".json")))
    except (OSError, ValueError):
        bad.append("video sem sidecar: " + v)
if len(videos) != 1 or os.path.getsize(videos[0]) == 0 or [s.get("gameId") for s in sides] != [gid]:
    bad.append("na pasta do usuario: %s %s" % (videos, [s.get("gameId") for s in sides]))
if os.path.dirname(finished.get("path", "")) != wanted:
    bad.append("recordingFinished: %s" % finished)
if not os.path.realpath(clip.get("clipPath", "")).startswith(os.path.realpath(wanted) + os.sep) or \
        not os.path.isfile(clip["clipPath"]):
    bad.append("clipGenerated: %s" % clip)
for dirpath, _, files in os.walk(default):
    bad += ["na pasta padrao: " + os.path.join(dirpath, f) for f in files]
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
PY
echo "ok: 3 ($(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"])' "$finished"))"

echo "== encerrando yonu"
end_yonu 60
echo "ok: yonu encerrou"

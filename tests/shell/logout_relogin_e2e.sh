#!/usr/bin/env bash
# The desktop program `yonu` against the fake service (which lists what its
# API received), League client and game, with the fake engine standing as
# `yonu-recorder`: the player logs out in the middle of a draft, the game
# begins while logged out, and the player logs in again during the game.
#   1. From the logout on, the service receives nothing without a token,
#      and until the next login nothing at all: no champ-select coaching, no
#      pick, no teammate's Riot ID, nothing of the game.
#   2. Logged out, the game is not recorded.
#   3. The login during the game finds the game in progress: it is recorded
#      from there.
#   4. A logout and a login again while the client stays in that game: the
#      logout ends the recording, nothing reaches the service until the
#      login, and the login finds the game again and records it from there;
#      each part is finished once, the two become one recording of that
#      game, and the old token is never heard of again.
# then the program ends on SIGTERM.
#
#   tests/shell/logout_relogin_e2e.sh BIN
#
# A failed step exits non-zero naming it; the run's folder is then kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
yonu_script_name=logout_relogin_e2e

. "$root/scripts/lib/peers.sh"
begin_whole_program_run logout-relogin

# The program's own folder, the fake engine in the real one's place.
fake_engine_app
printf '{"recording": "%s"}\n' "$video" > "$app/scenario.json"

events="$run/events.jsonl"
start_peers_for_run "$events"
old_token=token-do-run
new_token=token-do-novo-login

# What the service's API received so far, as a JSON array, into FILE.
api_requests() {
  curl -sf --max-time 10 --cacert "$YONU_CA_FILE" "$origin/__requests" > "$1" || fail "lista de requisicoes do servico"
}
api_count() {
  api_requests "$run/requests-now.json"
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$run/requests-now.json"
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

# The match: a draft whose every session answers four polls (about 24 s of
# bans, hovers and picks, a teammate's Riot ID among them), held until
# "go-cs"; then the game, which begins while the program does not poll the
# client (logged out), held until "go-game"; then the end of the game.
gid=951
python3 - "$gid" "$run/go-cs" "$run/go-game" > "$run/match.json" <<'PY'
import json, sys
gid, go_cs, go_game = int(sys.argv[1]), sys.argv[2], sys.argv[3]
game = {"gameId": gid, "platformId": "BR1", "queue": {"id": 420}}
print(json.dumps({"pollWaitSeconds": 60, "phases": [
    {"phase": "ChampSelect", "draft": True, "draftPolls": 4, "holdUntil": go_cs,
     "session": {"gameData": {"gameId": gid, "queue": {"id": 420}}}},
    {"phase": "InProgress", "game": True, "awaitPoll": False, "holdSeconds": 2, "advanceEverySeconds": 3,
     "holdUntil": go_game, "session": {"gameData": dict(game, playerChampionSelections=[])}},
    {"phase": "EndOfGame", "session": {"gameData": game}},
    {"phase": "Lobby", "session": {"gameData": {"queue": {"id": 420}}}}]}))
PY
start_match_driver "$run/match.json" "$run/driver.out"

echo "== 1. logout no meio do draft"
step=1
# The draft has run past the bans (the own ban is reported, with the
# user's token) and the picks, a teammate's Riot ID among them, are to come.
wait_log "[Yonu] meu ban 64 (jogo $gid)" 90
before=$(api_count)
python3 - "$run/requests-now.json" "$old_token" <<'PY' || fail "1: antes do logout o servico nao ouviu o usuario: $(cat "$run/requests-now.json")"
import json, sys
reqs, token = json.load(open(sys.argv[1])), sys.argv[2]
assert any(r["authorization"] == "Bearer " + token and r["path"] != "/api/users/online" for r in reqs)
PY
page_command '{"name":"setAuthToken","payload":{"token":""}}'
wait_log "[Yonu] auth token limpo (logout) via web bridge" 20
logged_out=$(api_count)
# Time for the picks of the draft, had anything kept polling it.
sleep 10
touch "$run/go-cs"
for _ in $(seq 1 300); do
  grep -q '^jogo iniciado' "$run/driver.out" && break
  sleep 0.1
done
grep -q '^jogo iniciado' "$run/driver.out" || fail "2: o jogo nao comecou: $(tail -3 "$run/driver.out")"
# The game runs for a while with nobody logged in.
sleep 5
[ "$(count_log "[Yonu] Recording started")" = 0 ] || fail "2: deslogado, o jogo foi gravado"
[ "$(count_log "[Yonu] >>> Jogo em andamento!")" = 0 ] || fail "2: deslogado, o jogo foi seguido"
relogin=$(api_count)
cp "$run/requests-now.json" "$run/requests-logged-out.json"
python3 - "$run/requests-logged-out.json" "$before" "$logged_out" "$relogin" <<'PY' || fail "1: depois do logout o servico recebeu o que nao devia (acima)"
import json, sys
reqs = json.load(open(sys.argv[1]))
before, logged_out, relogin = (int(a) for a in sys.argv[2:5])
bad = [r for r in reqs[before:] if not r["authorization"].startswith("Bearer ") or r["authorization"] == "Bearer "]
for r in bad:
    print("sem token depois do logout:", r["method"], r["path"], r["body"][:300])
heard = reqs[logged_out:relogin]
for r in heard:
    print("recebido com o usuario deslogado:", r["method"], r["path"], r["authorization"], r["body"][:300])
sys.exit(1 if bad or heard else 0)
PY
echo "ok: 1 e 2 (deslogado: nada chegou ao servico, nada foi gravado)"

echo "== 3. login durante o jogo"
step=3
page_command "{\"name\":\"setAuthToken\",\"payload\":{\"token\":\"$new_token\"}}"
wait_count "[Yonu] Login — ligando LCU polling." 2 20
wait_count "[Yonu] >>> Jogo em andamento!" 1 30
wait_count "[Yonu] Recording started (game loaded): " 1 90
echo "ok: 3 (o jogo em andamento foi gravado a partir do login)"

echo "== 4. logout e login de novo no mesmo jogo"
step=4
# The client stays in the game all along: the login finds the phase it left.
sleep 2
page_command '{"name":"setAuthToken","payload":{"token":""}}'
wait_count "[Yonu] auth token limpo (logout) via web bridge" 2 20
wait_log "[Yonu] Encerrando pipeline in-game: logout durante a partida" 20
wait_count "[Yonu] Gravacao encerrada (" 1 60
out_again=$(api_count)
sleep 3
back_again=$(api_count)
page_command "{\"name\":\"setAuthToken\",\"payload\":{\"token\":\"$new_token\"}}"
wait_count "[Yonu] Login — ligando LCU polling." 3 20
wait_count "[Yonu] >>> Jogo em andamento!" 2 30
wait_count "[Yonu] Recording started (game loaded): " 2 90
sleep 2
touch "$run/go-game"
wait_driver "$driver" 90 4
wait_count "[Yonu] Gravacao encerrada (" 2 60
for _ in $(seq 1 600); do
  [ "$(count_event recordingFinished)" -ge 2 ] && break
  sleep 0.1
done
sleep 2
[ "$(count_log "[Yonu] Gravacao encerrada (")" = 2 ] || fail "4: $(count_log "[Yonu] Gravacao encerrada (") gravacoes encerradas, esperava 2"
[ "$(count_event recordingFinished)" = 2 ] || fail "4: a pagina ouviu recordingFinished $(count_event recordingFinished) vezes, esperava 2"
# The two parts of the game (up to the logout, from the login on; three
# seconds each from the fake engine) become one recording of that game.
merged() {
  python3 - "$rec_dir" "$gid" <<'PY'
import glob, json, os, sys
sides = [json.load(open(v[:-4] + ".json")) for v in glob.glob(os.path.join(sys.argv[1], "*.mp4"))]
ok = len(sides) == 1 and sides[0].get("gameId") == int(sys.argv[2]) and sides[0].get("durationMs", 0) >= 5000
print(json.dumps([[s.get("gameId"), s.get("durationMs")] for s in sides]))
sys.exit(0 if ok else 1)
PY
}
for _ in $(seq 1 600); do
  merged >/dev/null && break
  sleep 0.1
done
merged >/dev/null || fail "4: as partes da partida $gid nao ficaram uma gravacao dela: $(merged)"
api_requests "$run/requests-end.json"
python3 - "$run/requests-end.json" "$before" "$logged_out" "$out_again" "$back_again" "$old_token" "$new_token" <<'PY' || fail "4: o servico ouviu o que nao devia (acima)"
import json, sys
reqs = json.load(open(sys.argv[1]))
before, logged_out, out_again, back_again = (int(a) for a in sys.argv[2:6])
old, new = sys.argv[6], sys.argv[7]
bad = [r for r in reqs[before:] if not r["authorization"].startswith("Bearer ") or r["authorization"] == "Bearer "]
bad += [r for r in reqs[logged_out:] if old in r["authorization"]]
bad += reqs[out_again:back_again]
for r in bad:
    print("depois do logout:", r["method"], r["path"], r["authorization"], r["body"][:300])
if not any(r["authorization"] == "Bearer " + new for r in reqs[back_again:]):
    print("o novo login nao falou com o servico")
    sys.exit(1)
sys.exit(1 if bad else 0)
PY
echo "ok: 4 (a partida gravada de novo a partir do segundo login, as partes juntas numa gravacao dela)"

echo "== encerrando yonu"
end_yonu 60
echo "ok: yonu encerrou"

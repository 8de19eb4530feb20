#!/usr/bin/env bash
# scripts/lib/passage.sh, as scripts/test uses it run by root: the folders
# above a clone that are closed to the test account let it pass while a run
# needs them, and are as they were once no run does: after one run, after two
# side by side that end in either order, and after a run that died without
# closing them, whose folders the next run closes.
#   tests/shell/passage_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?the source folder}
account=yonu-tester
if [ "$(id -u)" != 0 ]; then
  echo "skipped: only root sets ACL entries on root's folders for another account"
  exit 77
fi
if ! getent passwd "$account" >/dev/null; then
  echo "skipped: there is no account $account (scripts/setup makes it)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
export YONU_PASSAGE_DIR=$tmp/notes
# A clone two closed folders down: one with no ACL beyond its mode, one with
# an entry of another account's that must stay.
clone=$tmp/closed/deeper/clone
mkdir -p "$clone"
chmod 700 "$tmp/closed" "$tmp/closed/deeper"
setfacl -m u:nobody:r "$tmp/closed/deeper"
acls() { getfacl -cp "$tmp/closed" "$tmp/closed/deeper" "$clone"; }
before=$(acls)
passes() { setpriv --reuid="$account" --regid="$account" --init-groups -- test -x "$clone"; }
failed=0
check() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: $3, not $2"
    failed=1
  fi
}
state() { if passes; then echo open; else echo closed; fi; }
same() { if [ "$(acls)" = "$before" ]; then echo "as before"; else printf 'changed:\n%s' "$(acls)"; fi; }

# A run: opens the clone's folders, says so, and closes them when its input
# ends ("close") or dies when told ("die").
start_run() {
  local name=$1
  mkfifo "$tmp/$name.in"
  bash -c '. "$1/scripts/lib/passage.sh"; yonu_open_passage '"$account"' "$2"; echo opened >"$3.out"
    read -r what; [ "$what" = die ] && kill -9 $$; yonu_close_passage; echo closed >"$3.out"' \
    sh "$src" "$clone" "$tmp/$name" <"$tmp/$name.in" &
  eval "exec {${name}_in}>\"\$tmp/\$name.in\""
  for _ in $(seq 1 300); do [ -s "$tmp/$name.out" ] && break; sleep 0.1; done
}
end_run() {
  local name=$1 how=$2 fd_var=${1}_in
  rm -f "$tmp/$name.out"
  echo "$how" >&"${!fd_var}"
  eval "exec {${fd_var}}>&-"
  wait "$3" 2>/dev/null || true
}

check "closed before any run" closed "$(state)"

start_run one
pid_one=$!
check "open while one run needs it" open "$(state)"
end_run one close "$pid_one"
check "closed after that run" closed "$(state)"
check "the folders' ACLs after one run" "as before" "$(same)"

start_run first
pid_first=$!
start_run second
pid_second=$!
end_run first close "$pid_first"
check "open while the second of two runs needs it" open "$(state)"
end_run second close "$pid_second"
check "closed after both runs" closed "$(state)"
check "the folders' ACLs after two runs" "as before" "$(same)"

start_run dies
pid_dies=$!
end_run dies die "$pid_dies"
check "left open by a run that died" open "$(state)"
start_run next
pid_next=$!
end_run next close "$pid_next"
check "closed by the next run" closed "$(state)"
check "the folders' ACLs after the next run" "as before" "$(same)"
exit "$failed"

# Sourced by scripts/test, run by root: lets an account pass through the
# folders above a path that are closed to it (a clone under /root), with an
# ACL entry that gives it "x" and nothing more, and takes each entry away
# again when the run ends, leaving the folder's ACL as it found it. Runs side
# by side share the entries: each notes the folders its account passes
# through under $yonu_passage_dir, and the last live run that needs a folder
# closes it. A run that died without closing its folders leaves its notes,
# which the next run adopts and closes when it ends.
#   yonu_open_passage ACCOUNT PATH...   (the account can then reach each PATH)
#   yonu_close_passage                  (this run's entries, where no other run needs them)

yonu_passage_dir=${YONU_PASSAGE_DIR:-/run/yonu-test-passage}
yonu_passage_account=
yonu_passage_notes=

# Holds the lock on the notes while "$@" runs.
yonu_passage_locked() {
  local lock status=0
  exec {lock}>>"$yonu_passage_dir/.lock"
  flock -w 120 "$lock" || true
  "$@" || status=$?
  exec {lock}>&-
  return "$status"
}

# The notes of the runs that still live, this one's aside.
yonu_passage_others() {
  local note pid
  for note in "$yonu_passage_dir"/run-*; do
    [ -f "$note" ] && [ "$note" != "$yonu_passage_notes" ] || continue
    pid=${note##*/run-}
    kill -0 "$pid" 2>/dev/null && echo "$note"
  done
}

yonu_passage_open_locked() {
  local top dir dirs entry note_entry note pid
  # A dead run's folders become this run's to close.
  for note in "$yonu_passage_dir"/run-*; do
    [ -f "$note" ] && [ "$note" != "$yonu_passage_notes" ] || continue
    pid=${note##*/run-}
    kill -0 "$pid" 2>/dev/null && continue
    cat "$note" >>"$yonu_passage_notes"
    rm -f "$note"
  done
  for top in "$@"; do
    # From / down: a folder counts as closed only once those above it let
    # the account through.
    dirs=()
    dir=$top
    while :; do
      dirs=("$dir" "${dirs[@]}")
      [ "$dir" != / ] || break
      dir=$(dirname "$dir")
    done
    for dir in "${dirs[@]}"; do
      if grep -qxF -- "$dir" <(cut -f2- "$yonu_passage_notes") 2>/dev/null; then
        :
      elif ! setpriv --reuid="$yonu_passage_account" --regid="$yonu_passage_account" --init-groups -- test -x "$dir"; then
        # The account's own entry as it was ("-" for none, "none" when the
        # folder had no ACL beyond its mode), and the folder.
        entry=$(getfacl -cpn -- "$dir" 2>/dev/null | sed -n "s/^user:$(id -u "$yonu_passage_account"):\(...\)$/\1/p")
        if [ "$(getfacl -cp -- "$dir" 2>/dev/null | grep -c .)" = 3 ]; then
          note_entry=none
        else
          note_entry=${entry:--}
        fi
        printf '%s\t%s\n' "$note_entry" "$dir" >>"$yonu_passage_notes"
        setfacl -m "u:$yonu_passage_account:${entry:+${entry:0:2}}x" -- "$dir"
      else
        # Open thanks to another live run's entry: needed here as well.
        for note in $(yonu_passage_others); do
          d=$dir awk -F'\t' '$2 == ENVIRON["d"]' "$note" | head -n 1 >>"$yonu_passage_notes"
        done
      fi
    done
  done
}

yonu_open_passage() {
  yonu_passage_account=$1
  shift
  mkdir -p -m 700 "$yonu_passage_dir"
  yonu_passage_notes=$yonu_passage_dir/run-$$
  touch "$yonu_passage_notes"
  yonu_passage_locked yonu_passage_open_locked "$@"
}

yonu_passage_close_locked() {
  local entry dir others
  others=$(yonu_passage_others | tr '\n' ' ')
  while IFS=$'\t' read -r entry dir; do
    [ -n "$dir" ] || continue
    # shellcheck disable=SC2086
    if [ -n "$others" ] && d=$dir awk -F'\t' '$2 == ENVIRON["d"] { found = 1 } END { exit !found }' $others; then
      continue
    fi
    if [ "$entry" = none ]; then
      setfacl -b -- "$dir" 2>/dev/null || true
    elif [ "$entry" = - ]; then
      setfacl -x "u:$yonu_passage_account" -- "$dir" 2>/dev/null || true
    else
      setfacl -m "u:$yonu_passage_account:$entry" -- "$dir" 2>/dev/null || true
    fi
  done < <(sort -u "$yonu_passage_notes")
  rm -f "$yonu_passage_notes"
}

yonu_close_passage() {
  [ -n "$yonu_passage_notes" ] && [ -f "$yonu_passage_notes" ] || return 0
  yonu_passage_locked yonu_passage_close_locked
}

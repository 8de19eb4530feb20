# Sourced by the scripts that run `yonu` against the fake peers: failing
# with the step's name, waiting for a peer's "ready" line and for a line of
# the program's debug log ($run/yonu-debug.log), a free loopback port.

fail() {
  echo "${yonu_script_name:-scripts/run}: FAILED: $*" >&2
  exit 1
}

# Reads the "ready ..." line a peer prints, from its output file.
wait_ready() {
  local file=$1 what=$2
  for _ in $(seq 1 150); do
    grep -q '^ready ' "$file" 2>/dev/null && { grep -m1 '^ready ' "$file"; return 0; }
    sleep 0.1
  done
  fail "$what: not ready"
}

wait_log() {
  local text=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qF -- "$text" "$run/yonu-debug.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "${step:-yonu}: the log never showed: $text"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# yonu_run_bin BIN_DIR PROGRAM...
# Sets $bin: BIN_DIR (a benchmark's), else when it is empty the run
# configuration's folder (build/run, as scripts/run makes it), built first;
# exits when one of the programs is missing there.
yonu_run_bin() {
  if [ -n "${1:-}" ]; then
    bin=$(cd "$1" && pwd)
  else
    local build=${YONU_RUN_BUILD:-$root/build/run}
    cmake -S "$root" -B "$build" -G Ninja -DYONU_BUILD_PEERS=ON >/dev/null
    "$root/scripts/build" >/dev/null
    bin="$build/bin"
  fi
  shift
  local f
  for f in "$@"; do
    [ -x "$bin/$f" ] || { echo "missing $bin/$f" >&2; exit 1; }
  done
}

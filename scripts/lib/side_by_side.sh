# Sourced by test scripts that run many independent jobs: as many at once as
# there are cores, each job's output and exit code kept under a name, read in
# the script's own order afterwards.
#   side_by_side_dir DIR     where the jobs' outputs go
#   side_by_side NAME CMD... starts CMD (waiting for a free core first)
#   side_by_side_wait        waits for every job started
#   side_by_side_code NAME   the job's exit code
#   side_by_side_out NAME    what it printed (standard output and error)
side_by_side_cores=$(nproc)
side_by_side_dir() { side_by_side_folder=$1; }
side_by_side() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$side_by_side_cores" ]; do wait -n || true; done
  (
    code=0
    "$@" >"$side_by_side_folder/$name.out" 2>&1 || code=$?
    echo "$code" >"$side_by_side_folder/$name.code"
  ) &
}
side_by_side_wait() { wait; }
side_by_side_code() { cat "$side_by_side_folder/$1.code"; }
side_by_side_out() { cat "$side_by_side_folder/$1.out"; }

# One demonstration a folder (sourced by scripts/full_system_demo.sh and
# scripts/demo_recovery.sh, after proc_gone.sh): an flock on <folder>/run.lock, held on fd 8
# for the run's life, and in <folder>/run.pid the holder's pid with its start (start_of), so
# that a later process given the same pid is never taken for the run. The processes a run
# starts close fd 8; one that kept it (a step's tool at the moment the run was killed
# outright) holds the lock after its run is gone: it is a leftover of that run, ended here as
# the run's other leftovers are.
# Every look at the folder's lock, and a taking of it with its pid file written, runs
# under a second lock, <folder>/run.gate (fd 9, closed before anything is started): a run
# that has just taken run.lock and not yet written its pid is never taken for a leftover.
hold_folder() { # <folder> <the demonstration's name> <what a refusal advises>
  local lock=$1/run.lock pidfile=$1/run.pid pid="" start="" p pat left=()
  exec 9>>"$1/run.gate"
  if ! flock -w 10 9; then
    echo "run.sh: $1/run.gate stays held: another ./run.sh $2 is taking $1, or a process of one stopped while it did (see $1/run.gate in /proc/*/fd)" >&2
    exit 1
  fi
  exec 8>>"$lock"
  flock -n 8 && { printf '%s %s\n' "$$" "$(start_of $$)" >"$pidfile"; exec 9>&-; return 0; }
  # The processes holding the lock file open, found with this shell's own copy closed.
  exec 8>&-
  # (/proc names each file by its path without links.)
  pat=$(readlink -f "$lock" | sed 's/[][*?\\]/\\&/g')
  for p in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$pat" 2>/dev/null | cut -d/ -f3 | sort -u); do
    [ "$p" = $$ ] || left+=("$p")
  done
  # Read under the gate: a run holding the lock has written its own pid by now.
  read -r pid start _ <"$pidfile" 2>/dev/null || true
  # The run the pid file names, at the start it gives; one written without its start (by an
  # older run.sh) when that pid holds the lock.
  if [ -n "$pid" ] && { [ -n "$start" ] && [ "$(start_of "$pid")" = "$start" ] ||
    { [ -z "$start" ] && [[ " ${left[*]} " == *" $pid "* ]]; }; }; then
    echo "run.sh: another ./run.sh $2 runs on $1 (pid $pid): $3" >&2
    exit 1
  fi
  if [ ${#left[@]} -gt 0 ]; then
    echo "run.sh: the run that held $1 (pid ${pid:-unknown}) has ended; what it left holding the folder is ended:$(for p in "${left[@]}"; do printf ' %s (%s)' "$p" "$(cat "/proc/$p/comm" 2>/dev/null)"; done)"
    for p in "${left[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  exec 8>>"$lock"
  if ! flock -w 10 8; then
    echo "run.sh: $1 is held by processes of an ended run that do not end (see $lock in /proc/*/fd): stop them, or give this one another folder with HA_DEMO_ROOT" >&2
    exit 1
  fi
  printf '%s %s\n' "$$" "$(start_of $$)" >"$pidfile"
  exec 9>&-
}

#!/usr/bin/env bash
# ./run.sh                   builds, then replicates a directory on this machine: the
#                            capture daemon vazed and a master engine on port 25001
#                            over build/release/demo/master, a replica engine on 25002
#                            over build/release/demo/replica, the sample scenario
#                            (samples/12_1.vkf) between them, its first synchronisation,
#                            then the scenario's state until Ctrl+C, which stops all
#                            three and unmounts. A second ./run.sh resumes on the same roots
#                            (the replica first, one synchronisation); one while another
#                            runs on the same ports or roots refuses at once with the reasons.
# ./run.sh full-system       a whole machine into a virtual machine and back (docs/full-system.md).
# ./run.sh engine [options]  builds and runs one engine in the console on port 25000
#                            (host root build/release/host, or HA_HOST_ROOT).
# ./run.sh recovery [--tui]  a bare-metal recovery: the recovery medium built, a blank
#                            machine restored from a replica host (scripts/demo_recovery.sh).
#
# HA_BIN=<dir> takes the programs from there instead of building (HA_ENGINE=<program>
# does so for the engine alone). HA_DEMO_ROOT, HA_DEMO_MASTER_PORT and
# HA_DEMO_REPLICA_PORT move the demonstration; HA_DEMO_ONCE=1 ends it after the first
# synchronisation and one replicated change, each waited for at most HA_DEMO_WAIT_S
# seconds (default 120).
set -euo pipefail
cd "$(dirname "$0")"
src=$PWD
build=build/release
mess=$src/common/common1/utl/data/mess.txt

build_programs() {
  if [ -n "${HA_BIN:-}" ]; then
    if [ ! -d "$HA_BIN" ]; then
      echo "run.sh: HA_BIN=$HA_BIN is no directory (it names the folder of the built programs)" >&2
      exit 2
    fi
    bin=$(cd "$HA_BIN" && pwd)
    local p missing=
    # Those its caller names, else the demonstration's four.
    [ $# -gt 0 ] || set -- haengine vazed z_sender ha_status
    for p in "$@"; do [ -x "$bin/$p" ] || missing+=" $p"; done
    if [ -n "$missing" ]; then
      echo "run.sh: HA_BIN=$HA_BIN lacks${missing} (./run.sh without HA_BIN builds them)" >&2
      exit 2
    fi
    return
  fi
  ./scripts/setup.sh
  # The compiler and the batches of ./test.sh, so what the tests compiled
  # compiles here too.
  . scripts/compilers.sh
  ha_compilers "$build"
  # The full-system demonstration's engine carries the simulated platform, as the test
  # builds of the program do.
  local tests=OFF
  [[ " $* " == *" haengine_doubles "* ]] && tests=ON
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHA_TESTS=$tests -DHA_CODE_LAYOUT=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DHA_PCH=ON -DHA_UNITY_BUILD=ON >/dev/null
  [ $# -gt 0 ] || set -- haengine vazed z_sender ha_status ha_witness
  cmake --build "$build" -j "$(nproc)" --target "$@"
  bin=$src/$build/bin
}

# A host root's fixed files: the message texts (at every start), the trace settings.
seed_host() {
  mkdir -p "$1/log"
  cp "$mess" "$1/mess.txt"
  # The reports' style sheets and pictures, which the mail and save policies attach.
  mkdir -p "$1/xml"
  cp "$src/engine/haengine/haengine_notifier/xml/"* "$1/xml/"
  [ -f "$1/haengine.tlog" ] || printf 'LogDirectoryName %s/log\n' "$1" >"$1/haengine.tlog"
}

if [ "${1:-}" = ha ]; then
  shift
  . scripts/ha_demo.sh
  exit
fi
if [ "${1:-}" = full-system ]; then
  shift
  [ $# -eq 0 ] || { echo "usage: ./run.sh full-system" >&2; exit 2; }
  . scripts/full_system_demo.sh
  exit
fi
if [ "${1:-}" = recovery ]; then
  shift
  . scripts/demo_recovery.sh
  exit
fi
if [ "${1:-}" = engine ]; then
  shift
  engine=${HA_ENGINE:-}
  if [ -z "$engine" ]; then
    build_programs haengine
    engine=$bin/haengine
  fi
  root=${HA_HOST_ROOT:-$src/$build/host}
  seed_host "$root"
  cat <<TXT
Starting the engine in the console: $engine
  port       25000 (management peers meet the logon gate; scenario peers reach their scenario)
Ctrl+C stops it.
TXT
  export HA_HOST_ROOT=$root
  exec "$engine" -p 25000 "$@"
fi
if [ $# -gt 0 ]; then
  echo "usage: ./run.sh | ./run.sh engine [haengine options] | ./run.sh ha [kill-master | restart-master | switch-back] | ./run.sh full-system | ./run.sh recovery [--tui]" >&2
  exit 2
fi

mport=${HA_DEMO_MASTER_PORT:-25001} rport=${HA_DEMO_REPLICA_PORT:-25002}
# Said at once, before anything starts: a setting that cannot be used.
is_port() { [[ $1 =~ ^[0-9]{1,5}$ ]] && [ "$((10#$1))" -ge 1 ] && [ "$((10#$1))" -le 65535 ]; }
is_port "$mport" || { echo "run.sh: HA_DEMO_MASTER_PORT=$mport is not a port (1 to 65535)" >&2; exit 2; }
is_port "$rport" || { echo "run.sh: HA_DEMO_REPLICA_PORT=$rport is not a port (1 to 65535)" >&2; exit 2; }
mport=$((10#$mport)) rport=$((10#$rport))
[ "$mport" != "$rport" ] ||
  { echo "run.sh: the master and the replica need a port each; both are $mport (HA_DEMO_MASTER_PORT, HA_DEMO_REPLICA_PORT)" >&2; exit 2; }
[[ ${HA_DEMO_WAIT_S:-120} =~ ^[0-9]+$ ]] ||
  { echo "run.sh: HA_DEMO_WAIT_S=$HA_DEMO_WAIT_S is not a number of seconds" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: the capture daemon mounts the master's drive: run it as root" >&2; exit 1; }
build_programs
demo=${HA_DEMO_ROOT:-$src/$build/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
m=$demo/master r=$demo/replica client=$demo/client

listening() { ss -ltnH "sport = :$1" | grep -q .; }
# Another run (or another program) holding the ports or the master's host root: said at
# once, before anything here starts or touches the other run's mount, with the reasons
# of the programs that could not start.
refused=0
for port in "$mport" "$rport"; do
  if listening "$port"; then
    holder=$(ss -ltnpH "sport = :$port" | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -1 | sed 's/users:(("\([^"]*\)",pid=/\1, pid /')
    echo "run.sh: haengine cannot start: port $port is already bound${holder:+ (by $holder)}" >&2
    refused=1
  fi
done
if [ -e "$m/vazed/daemon.lock" ] && ! flock -n "$m/vazed/daemon.lock" true; then
  # vazed says why in its own words, and starts nothing.
  HA_HOST_ROOT=$m "$bin/vazed" 2>&1 | sed 's/^/run.sh: /' >&2 || true
  refused=1
fi
if [ "$refused" = 1 ]; then
  echo "run.sh: another ./run.sh (or engine) holds these; stop it, or choose other ports and roots with HA_DEMO_MASTER_PORT, HA_DEMO_REPLICA_PORT and HA_DEMO_ROOT" >&2
  exit 1
fi

# The master: drive C with a volume name (the capture journals volumes by name), its
# spool on C (capture writes its journals there), no account check of the master
# (the sample scenario carries no credentials); the scenario with both ports.
seed_host "$m"
mkdir -p "$m/drives/C/data" "$m/config_$mport"
[ -f "$m/volumes.cfg" ] || printf 'C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n' >"$m/volumes.cfg"
[ -f "$m/haengine.cfg" ] || printf 'SpoolDirectory = "C:/spool"\nEnableMasterAuth = False\n' >"$m/haengine.cfg"
[ -f "$m/config_$mport/12_1.vkf" ] ||
  sed -e "s/val=\"25001\"/val=\"$mport\"/" -e "s/val=\"25002\"/val=\"$rport\"/" samples/12_1.vkf >"$m/config_$mport/12_1.vkf"
# The replica: no logon check of its master (no accounts on either host).
seed_host "$r"
mkdir -p "$r/drives/C/copy"
[ -f "$r/haengine.cfg" ] || printf 'EnableAuth = False\n' >"$r/haengine.cfg"
mkdir -p "$client"

pids=() names=()
stop_all() {
  # Every step runs, whatever the one before met (a process that ended first, a mount
  # gone with its daemon), and a second Ctrl+C does not cut it short: each wait is bounded.
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  # The watcher too is waited for only once it has ended: a wait on a live one has no bound.
  if [ -n "${watcher:-}" ]; then
    gone "$watcher" || kill -TERM "$watcher" 2>/dev/null
    ended_within 5 "$watcher" || { kill -KILL "$watcher" 2>/dev/null; ended_within 5 "$watcher"; }
    gone "$watcher" && reap "$watcher"
  fi
  # The master first (it unloads the capture), then the replica, then the daemon,
  # whichever order they started in.
  local i order=()
  for want in "the master engine" "the replica engine" vazed; do
    for i in "${!names[@]}"; do [ "${names[i]}" = "$want" ] && order+=("$i"); done
  done
  for i in "${order[@]}"; do
    if gone "${pids[i]}"; then
      echo "run.sh: ${names[i]} had ended before the stop"
      reap "${pids[i]}"
      continue
    fi
    kill -TERM "${pids[i]}" 2>/dev/null
    # Each stops within seconds; a hung one is not waited for without end.
    if ! ended_within 20 "${pids[i]}"; then
      echo "run.sh: ${names[i]} did not stop within 20 s: killed" >&2
      kill -KILL "${pids[i]}" 2>/dev/null
      # A process that a kill -9 does not end (a thread stuck in the kernel) is left, said.
      ended_within 10 "${pids[i]}" || { echo "run.sh: ${names[i]} (pid ${pids[i]}) does not end" >&2; continue; }
    fi
    reap "${pids[i]}"
  done
  # From the mount table: a dead daemon's mount fails a look at the directory itself.
  if findmnt -rn --mountpoint "$m/drives/C" >/dev/null; then
    fusermount3 -u "$m/drives/C" 2>/dev/null || umount -l "$m/drives/C"
  fi
  echo "Stopped: both engines and vazed; $m/drives/C is unmounted."
}
trap stop_all EXIT
# A signal stops everything itself: one that comes while the stop run by the exit has not yet
# set its signals aside would otherwise end the shell with the stop cut short.
trap 'stop_all; exit 0' INT
trap 'stop_all; exit 143' TERM
# A closed terminal too: without its own trap bash ends on SIGHUP without the EXIT trap.
trap 'stop_all; exit 129' HUP

# gone: no such process, a zombie with no thread left, or its pid taken by another process
# since it started (each start is kept in born as it starts); ended_within.
. scripts/lib/proc_gone.sh
# Collects an ended child's status; one already collected (no /proc entry) is not waited
# for: bash's wait, run in a trap that came while the script waited, has been seen to
# block on such a pid as if it still ran.
reap() { [ ! -e "/proc/$1" ] || wait "$1" 2>/dev/null || true; }

# Each in a session of its own: Ctrl+C reaches this script alone, which stops them in order.
# vazed says "ready" on a pipe once it serves its port (a socket left by an earlier run proves nothing).
mkdir -p "$m/vazed"
ready=$m/vazed/run-sh-ready
rm -f "$ready" && mkfifo -m 600 "$ready"
HA_HOST_ROOT=$m setsid "$bin/vazed" --ready-fd 3 3>"$ready" 2>>"$m/log/vazed.txt" &
pids+=($!) names+=(vazed)
born[$!]=$(start_of $!)
said=
read -r -t 30 said <"$ready" || true
rm -f "$ready"
if [ "$said" != ready ]; then
  echo "run.sh: the capture daemon did not start:" >&2
  tail -n 3 "$m/log/vazed.txt" | sed 's/^/  /' >&2
  exit 1
fi
start_master() {
  HA_HOST_ROOT=$m setsid "$bin/haengine" -p "$mport" >>"$m/log/console.txt" 2>&1 &
  pids+=($!) names+=("the master engine")
  born[$!]=$(start_of $!)
  wait_for_engine $! "master engine" "$mport" "$m/log/console.txt"
}
start_replica() {
  # One deployment: the replica takes the secret the master made at its first start.
  mkdir -p -m 700 "$r/secrets"
  install -m 600 "$m/secrets/deployment.key" "$r/secrets/deployment.key"
  # So does the status client, which talks to the master as a host of the scenario.
  mkdir -p -m 700 "$client/secrets"
  install -m 600 "$m/secrets/deployment.key" "$client/secrets/deployment.key"
  HA_HOST_ROOT=$r setsid "$bin/haengine" -p "$rport" >>"$r/log/console.txt" 2>&1 &
  pids+=($!) names+=("the replica engine")
  born[$!]=$(start_of $!)
  wait_for_engine $! "replica engine" "$rport" "$r/log/console.txt"
}
# Listening, or ended with its reason (the last lines of its console).
wait_for_engine() {
  local pid=$1 what=$2 port=$3 console=$4 _
  for _ in $(seq 600); do
    listening "$port" && return 0
    if gone "$pid"; then
      echo "run.sh: the $what ended:" >&2
      tail -n 3 "$console" | sed 's/^/  /' >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: no $what on port $port after 60 s (see $console)" >&2
  exit 1
}
# A resume: the master resumes its scenario as it starts, so the replica listens first.
if [ -s "$m/secrets/deployment.key" ]; then
  resumed=1
  start_replica
  start_master
else
  resumed=0
  start_master
  start_replica
fi

cat <<TXT
Master  127.0.0.1:$mport  host root $m (capture: $m/log/vazed.txt)
Replica 127.0.0.1:$rport  host root $r
Write into      $m/drives/C/data
The copy is in  $r/drives/C/copy
Ctrl+C stops both engines and vazed.
TXT
status=(env HA_HOST_ROOT="$client" "$bin/ha_status" 127.0.0.1 "$mport")
# The scenario the master resumed synchronises as it starts: one synchronisation, not two.
sync=--sync
if [ "$resumed" = 1 ] &&
  HA_HOST_ROOT=$client "$bin/z_sender" 127.0.0.1 "$mport" GetScenarioState prod=1 cfg=12 host=1 | grep -q ' State="0"'; then
  sync=
fi
if [ "${HA_DEMO_ONCE:-}" = 1 ]; then
  within=${HA_DEMO_WAIT_S:-120}
  "${status[@]}" --run $sync --until synced --within "$within"
  # The change may be applied before the watcher looks: it counts from before the write.
  since=$(date +%s)
  date +%s.%N >"$m/drives/C/data/run-sh-change.txt"
  "${status[@]}" --until changed --since "$since" --within "$within"
  cmp -s "$m/drives/C/data/run-sh-change.txt" "$r/drives/C/copy/run-sh-change.txt" ||
    { echo "run.sh: the change did not reach the replica" >&2; exit 1; }
  echo "The change reached the replica."
  exit 0
fi
"${status[@]}" --run $sync &
watcher=$!
born[$watcher]=$(start_of "$watcher")
wait "$watcher" || true

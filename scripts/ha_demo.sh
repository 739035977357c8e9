# ./run.sh ha [kill-master | restart-master | switch-back]: a failover and a switch-back
# between two engines, each on a host that is a network namespace of this machine
# (master 10.50.0.1, replica 10.50.0.2, the DNS server 10.50.0.53 running named and
# the pair's witness ha_witness, a client 10.50.0.9, joined by a bridge in a namespace
# of its own). Sourced by run.sh
# (src, build, build_programs, seed_host). The commands after "ha" ask the running
# demonstration to act, as its keys do. HA_DEMO_ONCE=1 runs the whole story once,
# checks each step and exits 0; HA_DEMO_WAIT_S (default 120) bounds each wait.

demo=${HA_DEMO_ROOT:-$src/$build/demo-ha}
wait_s=${HA_DEMO_WAIT_S:-120}
m_ip=10.50.0.1 r_ip=10.50.0.2 dns_ip=10.50.0.53 client_ip=10.50.0.9 moved=10.50.0.100
mport=25001 rport=25002 wport=25100 fqdn=master.ha.test
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
m=$demo/master r=$demo/replica client=$demo/client dnsd=$demo/dns witness=$demo/witness
requests=$demo/requests
# The namespaces' names: one set per demonstration folder.
tag=hd$(printf '%s' "$demo" | cksum | cut -d' ' -f1)

usage() { echo "usage: ./run.sh ha [kill-master | restart-master | switch-back]" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || { echo "run.sh: network namespaces, named and the capture daemon need root: run ./run.sh ha as root" >&2; exit 1; }

# A request to the running demonstration: appended to its request file, read within a second.
if [ $# -gt 0 ]; then
  [ $# -eq 1 ] || usage
  case "$1" in kill-master | restart-master | switch-back) ;; *) usage ;; esac
  if [ ! -e "$demo/run.lock" ] || flock -n "$demo/run.lock" true; then
    echo "run.sh: no ./run.sh ha runs on $demo" >&2
    exit 1
  fi
  echo "$1" >>"$requests"
  echo "Asked: $1"
  exit 0
fi

# One demonstration a folder: a second says at once who holds it.
exec 8>>"$demo/run.lock"
if ! flock -n 8; then
  echo "run.sh: another ./run.sh ha runs on $demo (pid $(cat "$demo/run.pid" 2>/dev/null || echo unknown)): stop it with Ctrl+C in its terminal, or give this one another folder with HA_DEMO_ROOT" >&2
  exit 1
fi
echo $$ >"$demo/run.pid"

# What an earlier run that was killed left behind: its processes (by the host roots
# in their environment), its mounts and namespaces.
leftovers() {
  local p
  # One grep reads every process's environment (a pipeline a process costs seconds of CPU).
  for p in $(grep -lzxs -- "HA_HOST_ROOT=$demo/[a-z]*" /proc/[0-9]*/environ); do
    p=${p#/proc/} p=${p%/environ}
    [ "$p" = $$ ] || kill -KILL "$p" 2>/dev/null || true
  done
  awk -v d="$demo/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r point; do
    umount -l "$point" 2>/dev/null || true
  done
  ip netns list | awk -v t="$tag" 'index($1, t) == 1 && substr($1, length(t) + 1, 1) ~ /[a-z]/ {print $1}' |
    while read -r ns; do ip netns del "$ns" || true; done
}
leftovers
rm -rf "$m" "$r" "$client" "$dnsd" "$witness"
: >"$requests"

build_programs haengine vazed z_sender ha_status ha_witness

pids=() names=()
# The trace lines of each engine's notifications already shown.
seen_m=0 seen_r=0
ns_of() { echo "$tag$1"; }
in_ns() { local ns; ns=$(ns_of "$1"); shift; ip netns exec "$ns" "$@"; }
# A background program, in a session of its own (Ctrl+C reaches this script alone), without
# the lock: one left behind by a killed run holds nothing.
spawn() {
  local name=$1
  shift
  setsid "$@" 8>&- &
  pids+=($!) names+=("$name")
  born[$!]=$(start_of $!)
}
pid_of() { # the last started of that name
  local i p=
  for i in "${!names[@]}"; do if [ "${names[i]}" = "$1" ]; then p=${pids[i]}; fi; done
  echo "$p"
}
# start_of, born, gone, ended_within.
. "$src/scripts/lib/proc_gone.sh"

stop_all() {
  # Every step runs, whatever the one before met (a process that ended first, a mount
  # gone with its daemon), and a second Ctrl+C does not cut it short: each wait is bounded.
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  local i order=() want
  # The engines first (the master unloads its capture), then the daemons, then named.
  for want in "master engine" "replica engine" "master vazed" "replica vazed" witness named; do
    for i in "${!names[@]}"; do if [ "${names[i]}" = "$want" ]; then order+=("$i"); fi; done
  done
  for i in "${order[@]}"; do
    gone "${pids[i]}" && { wait "${pids[i]}" 2>/dev/null || true; continue; }
    kill -TERM "${pids[i]}" 2>/dev/null || continue
    if ! ended_within 20 "${pids[i]}"; then
      echo "run.sh: the ${names[i]} did not stop within 20 s: killed" >&2
      kill -KILL "${pids[i]}" 2>/dev/null
      ended_within 10 "${pids[i]}" || echo "run.sh: the ${names[i]} (pid ${pids[i]}) does not end" >&2
    fi
    wait "${pids[i]}" 2>/dev/null || true
  done
  local d
  for d in "$m/drives/C" "$r/drives/C"; do
    if findmnt -rn --mountpoint "$d" >/dev/null; then fusermount3 -u "$d" 2>/dev/null || umount -l "$d"; fi
  done
  ip netns list | awk -v t="$tag" 'index($1, t) == 1 && substr($1, length(t) + 1, 1) ~ /[a-z]/ {print $1}' |
    while read -r ns; do ip netns del "$ns"; done
  echo "Stopped: both engines, both capture daemons, the witness and named; the drives are unmounted and the namespaces removed."
}
trap stop_all EXIT
# A signal stops everything itself: one that comes while the stop run by the exit has not yet
# set its signals aside would otherwise end the shell with the stop cut short.
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
# A closed terminal too: without its own trap bash ends on SIGHUP without the EXIT trap.
trap 'stop_all; exit 129' HUP

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# The hosts: a bridge in a namespace of its own, each host a namespace with eth0 on it.
ip netns add "$(ns_of b)"
ip -n "$(ns_of b)" link add br0 type bridge
ip -n "$(ns_of b)" link set br0 up
i=0
for h in master=$m_ip replica=$r_ip dns=$dns_ip client=$client_ip; do
  ns=$(ns_of "${h%%=*}")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$(ns_of b)" link add "v$i" type veth peer name eth0 netns "$ns"
  ip -n "$(ns_of b)" link set "v$i" master br0 up
  ip -n "$ns" addr add "${h#*=}/24" dev eth0
  ip -n "$ns" link set eth0 up
  i=$((i + 1))
done
# The client takes every gratuitous ARP at once; the clients' address is the master's to begin with.
in_ns client sysctl -qw net.ipv4.neigh.eth0.locktime=0
ip -n "$(ns_of master)" addr add "$moved/24" dev eth0

# named on the DNS host: the zone ha.test, updated only with the TSIG key.
mkdir -p "$dnsd"
secret=$(head -c 32 /dev/urandom | base64)
key="key \"ha-key\" {
	algorithm hmac-sha256;
	secret \"$secret\";
};"
printf '%s\n' "$key" >"$dnsd/ha-key.conf"
chmod 600 "$dnsd/ha-key.conf"
cat >"$dnsd/ha.test.zone" <<ZONE
\$TTL 300
@ IN SOA ns1.ha.test. admin.ha.test. ( 1 3600 600 86400 300 )
@ IN NS ns1.ha.test.
ns1 IN A $dns_ip
master 300 IN A $m_ip
replica 300 IN A $r_ip
client 300 IN A $client_ip
ZONE
cat >"$dnsd/named.conf" <<CONF
options {
	directory "$dnsd";
	pid-file "$dnsd/named.pid";
	session-keyfile "$dnsd/session.key";
	managed-keys-directory "$dnsd";
	listen-on port 53 { $dns_ip; };
	listen-on-v6 { none; };
	recursion no; notify no; dnssec-validation no;
	allow-query { any; };
};
controls { };
$key
zone "ha.test" { type primary; file "$dnsd/ha.test.zone"; allow-update { key ha-key; }; };
CONF
HA_HOST_ROOT=$dnsd spawn named ip netns exec "$(ns_of dns)" /usr/sbin/named -g -4 -n 1 -c "$dnsd/named.conf" \
  2>"$dnsd/named.log" >/dev/null
dig_name() { in_ns client dig +short +time=1 +tries=1 "@$dns_ip" "$fqdn" A 2>/dev/null | head -1 || true; }
for _ in $(seq 100); do
  [ -n "$(dig_name)" ] && break
  gone "$(pid_of named)" && fail "named ended: $(tail -n 3 "$dnsd/named.log")"
  sleep 0.1
done
[ -n "$(dig_name)" ] || fail "named does not answer at $dns_ip (see $dnsd/named.log)"

# Each host root: the message texts, a trace that keeps the notifications, its namespace,
# the stand-in service manager (the file server's services are not the machine's), drive C
# with a volume name (both capture: the replica is the master of the reverse scenario).
seed_ha_host() {
  local root=$1 host=$2 guid=$3
  mkdir -p "$root/log" "$root/network" "$root/services" "$root/drives/C"
  printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$root" >"$root/haengine.tlog"
  seed_host "$root"
  echo "/run/netns/$(ns_of "$host")" >"$root/network/netns"
  echo standin >"$root/services/backend"
  printf 'C: = drives/C\nVolume{%s} = drives/C\n' "$guid" >"$root/volumes.cfg"
  printf '%s\n' 'SpoolDirectory = "C:/spool"' 'EnableMasterAuth = False' 'EnableAuth = False' \
    'EnableVSSForBookmark = False' 'VazeRotateJournalTimeout = 1' "HAWitness = \"$dns_ip:$wport\"" >"$root/haengine.cfg"
}
seed_ha_host "$m" master 01234567-89ab-cdef-0123-456789abcdef
seed_ha_host "$r" replica 01234567-89ab-cdef-0123-456789abcde2
mkdir -p "$m/drives/C/data" "$r/drives/C/copy" "$m/config_$mport" "$r/config_$rport" "$client"
sed "s|/etc/bind/ha-key.conf|$dnsd/ha-key.conf|" "$src/samples/ha_12_1.vkf" >"$m/config_$mport/12_1.vkf"

start_vazed() {
  local who=$1 root=$2 said=
  mkdir -p "$root/vazed"
  rm -f "$root/vazed/ready" && mkfifo -m 600 "$root/vazed/ready"
  # Opening the pipe waits for its reader: in the background.
  HA_HOST_ROOT=$root setsid "$bin/vazed" --ready-fd 3 3>"$root/vazed/ready" 2>>"$root/log/vazed.txt" 8>&- &
  pids+=($!) names+=("$who vazed")
  born[$!]=$(start_of $!)
  read -r -t 30 said <"$root/vazed/ready" || true
  rm -f "$root/vazed/ready"
  [ "$said" = ready ] || fail "the $who's capture daemon did not start: $(tail -n 3 "$root/log/vazed.txt")"
}
start_engine() {
  local who=$1 root port _
  if [ "$who" = master ]; then root=$m port=$mport; else root=$r port=$rport; fi
  HA_HOST_ROOT=$root spawn "$who engine" ip netns exec "$(ns_of "$who")" "$bin/haengine" -p "$port" \
    >>"$root/log/console.txt" 2>&1
  for _ in $(seq 600); do
    if in_ns "$who" ss -ltnH "sport = :$port" | grep -q .; then
      # An engine starts its trace afresh (the last one kept as haengine.log.1).
      if [ "$who" = master ]; then seen_m=0; else seen_r=0; fi
      return 0
    fi
    gone "$(pid_of "$who engine")" && fail "the $who engine ended: $(tail -n 3 "$root/log/console.txt")"
    sleep 0.1
  done
  fail "no $who engine on port $port after 60 s (see $root/log/console.txt)"
}
start_vazed master "$m"
start_vazed replica "$r"
start_engine master
# One deployment: the replica, the witness and the clients take the secret the master made.
for root in "$r" "$client" "$witness"; do
  mkdir -p -m 700 "$root/secrets"
  install -m 600 "$m/secrets/deployment.key" "$root/secrets/deployment.key"
done
start_engine replica
# The pair's witness beside named: the master keeps its lease there, and the replica
# takes over only with its grant.
mkdir -p "$witness"
HA_HOST_ROOT=$witness spawn witness ip netns exec "$(ns_of dns)" "$bin/ha_witness" -p "$wport" \
  >>"$witness/out.txt" 2>&1
for _ in $(seq 300); do
  in_ns dns ss -ltnH "sport = :$wport" | grep -q . && break
  gone "$(pid_of witness)" && fail "the witness ended: $(tail -n 3 "$witness/out.txt")"
  sleep 0.1
done
in_ns dns ss -ltnH "sport = :$wport" | grep -q . || fail "no witness on port $wport after 30 s (see $witness/out.txt)"

# A client command to scenario id at the engine of host (master or replica), from that host:
# the master is host 1 of scenario 12 and host 2 of its reverse 13, the replica the other way.
send() {
  local host=$1 command=$2 id=$3 ip port index
  shift 3
  if [ "$host" = master ]; then ip=$m_ip port=$mport index=1; else ip=$r_ip port=$rport index=2; fi
  [ "$id" = 13 ] && index=$((3 - index))
  # send_within=<s> gives up on an answer after that long (the client still takes Ctrl+C).
  HA_HOST_ROOT=$client ${send_within:+timeout --foreground "$send_within"} ip netns exec "$(ns_of "$host")" \
    "$bin/z_sender" "$ip" "$port" "$command" prod=1 "cfg=$id" "host=$index" "$@"
}

# The scenario, its first synchronisation, and a file written through the master's mount.
said=$(send master Run 12 CheckNetRes=True HATimestamp=5) || true
[[ $said == *'Result="True"'* ]] || fail "the scenario did not run: $said"
HA_HOST_ROOT=$client in_ns master "$bin/ha_status" "$m_ip" "$mport" --sync --until synced --within "$wait_s" |
  sed 's/^/  /' || fail "the first synchronisation did not end within $wait_s s"
file=before-failover.txt later=after-failover.txt
echo "written through the master's mount at $(date +%T)" >"$m/drives/C/data/$file"
for _ in $(seq $((wait_s * 5))); do cmp -s "$m/drives/C/data/$file" "$r/drives/C/copy/$file" && break; sleep 0.2; done
cmp -s "$m/drives/C/data/$file" "$r/drives/C/copy/$file" || fail "$file did not reach the replica within $wait_s s"

# What the screen shows, each read afresh.
state_of() { # <config dir> <scenario id>: its state in the engine's scenario list
  # The list is replaced whole as states change; a scenario between two states may be in none.
  local state
  state=$(grep -o "<[^>]* ScenarioID=\"$2\"[^>]*>" "$1/cfg_list.xml" 2>/dev/null | grep -o ' State="[A-Za-z]*"' |
    cut -d'"' -f2) || true
  echo "${state:-not in its list}"
}
m_mac=$(in_ns master cat /sys/class/net/eth0/address) r_mac=$(in_ns replica cat /sys/class/net/eth0/address)
owner() { # of the moved address, by the MAC that answers the client's ARP
  local mac
  mac=$(in_ns client arping -c1 -w1 -I eth0 "$moved" 2>/dev/null | grep -io '\[[0-9a-f:]*\]' | head -1 | tr -d '[]' | tr A-F a-f)
  case "$mac" in "$m_mac") echo "the master" ;; "$r_mac") echo "the replica" ;; "") echo nobody ;; *) echo "$mac" ;; esac
}
engine_state() { # master|replica: running, or killed
  local pid
  pid=$(pid_of "$1 engine")
  if [ -n "$pid" ] && ! gone "$pid"; then echo "running (pid $pid)"; else echo "not running"; fi
}
# Each engine's own list says which scenarios it runs; after a restart the old master's
# lists its scenario 12 running until the new master refuses it, while the replica is
# still the active host.
runs() { [ "$(engine_state "$1")" != "not running" ] && [ "$(state_of "$2" "$3")" = Running ]; }
active() {
  if runs replica "$r/config_$rport" 13; then
    if runs master "$m/config_$mport" 12; then
      echo "replica (scenario 13, replica -> master); the old master's engine still lists its older scenario 12"
    else
      echo "replica (scenario 13, replica -> master)"
    fi
  elif runs master "$m/config_$mport" 12; then echo "master (scenario 12, master -> replica)"
  else echo "none"; fi
}
# The last error an engine filed since it started (its trace is this start's), with its
# text: why a scenario does not run.
last_error() {
  local log=$demo/$1/log/haengine.log own sh rest found=
  [ -f "$log" ] || return 0
  if [ "$1" = master ]; then own='12:1 13:2'; else own='12:2 13:1'; fi
  while read -r sh rest; do
    case " $own " in *" $sh "*) found=$rest ;; esac
  done < <(tr -d '\r' <"$log" |
    sed -n 's/.*Notifying scenario \([0-9]*\), host \([0-9]*\); message id: \(ER[0-9]*\), message: \(.*\)$/\1:\2 \3 \4/p')
  echo "$found"
}
# The is-alive checks of the active scenario's replica, from its statistics (through its
# master), into heartbeat_line: scenario 12's replica checks the master, after a failover
# the old master, once it is the replica of 13, checks the new master. They change once a
# check, a heartbeat apart (3 s in the scenario): asked no more often.
last_good= heartbeat_line= heartbeat_asked=
heartbeat() {
  local stats= age asked= refused
  [ -n "$heartbeat_asked" ] && [ $((SECONDS - heartbeat_asked)) -lt 3 ] && [ "$(engine_state master)" != "not running" ] &&
    return 0
  heartbeat_asked=$SECONDS
  # An engine asked of a scenario it does not run as master leaves the question
  # unanswered for a minute: only the running pair is asked, within a few seconds.
  if runs replica "$r/config_$rport" 13; then
    if runs master "$m/config_$mport" 13; then
      asked="the new master's engine"
      stats=$(send_within=5 send replica GetScenarioState 13 to=2 2>/dev/null | grep -o '<HAStats [^>]*>') || true
    fi
  elif runs master "$m/config_$mport" 12; then
    asked="the master's engine"
    stats=$(send_within=5 send master GetScenarioState 12 to=2 2>/dev/null | grep -o '<HAStats [^>]*>') || true
  fi
  if [ -n "$stats" ]; then
    age=$(echo "$stats" | sed -E 's/.*LastOKTm="([0-9]*)".*/\1/')
    last_good=$(date -d "@$(($(date +%s) - age))" +%T)
    heartbeat_line=$(echo "$stats" |
      sed -E 's/.*IsAlive="([A-Za-z]*)".*LastCheckResult="([A-Za-z]*)".*/checks \1, last check \2/' |
      sed -E 's/checks True/checks on/; s/checks False/checks off/; s/check True/check good/; s/check False/check failed/' |
      sed "s/\$/, last good answer $last_good/")
    if [ "$asked" = "the new master's engine" ]; then heartbeat_line="scenario 13, the old master's $heartbeat_line"; fi
  elif [ -n "$asked" ]; then
    heartbeat_line="no answer from $asked within 5 s${last_good:+; the last good answer $last_good}"
  elif [ "$(engine_state master)" = "not running" ]; then
    heartbeat_line="no answer from the master's engine; its last good answer ${last_good:-none}"
  elif [ "$step" = "the switch-over was asked" ]; then
    # Both scenarios stop for a switch-over before one starts the other way.
    heartbeat_line="none: the switch-over runs, no scenario runs between the engines meanwhile"
  else
    # The master's engine runs, but no pair does: what it said last.
    refused=$(last_error master)
    heartbeat_line="none: the old master's engine runs no scenario with the replica yet${refused:+ (it said $refused)}"
  fi
}
# Each engine's own notifications filed since the last look (the master files its replica's
# too): the master is host 1 of scenario 12 and host 2 of 13, the replica the other way round.
notifications() {
  local who log n from own
  for who in master replica; do
    log=$demo/$who/log/haengine.log
    [ -f "$log" ] || continue
    n=$(wc -l <"$log")
    if [ "$who" = master ]; then from=$seen_m seen_m=$n own='12:1 13:2'; else from=$seen_r seen_r=$n own='12:2 13:1'; fi
    [ "$n" -gt "$from" ] || continue
    # The trace ends its lines with CR LF.
    sed -n "$((from + 1)),${n}p" "$log" | tr -d '\r' |
      sed -n "s/^(\([^)]*\)).*Notifying scenario \([0-9]*\), host \([0-9]*\); message id: \([A-Z0-9]*\), message: \(.*\)$/\2:\3 \1 $who: \4 \5/p" |
      while read -r sh day time rest; do
        case " $own " in *" $sh "*) echo "$time $rest (scenario ${sh%:*})" ;; esac
      done
  done
}
# The last step taken (the kill, the switch-over asked) and when: the lines after it count from it.
step_at= step=
since_step() { [ -z "$step_at" ] || echo "$(($(date +%s) - step_at)) s after $step"; }
screen() {
  local line lines=()
  notifications >"$demo/notes" || true
  while IFS= read -r line; do print_line "$line"; done <"$demo/notes"
  # One look each a screen: the block and its milestones then tell the same.
  local now_active now_owner now_name
  now_active=$(active) now_owner=$(owner) now_name=$(dig_name)
  lines+=("$(date +%T)  active host: $now_active")
  lines+=("  engines        master $(engine_state master); replica $(engine_state replica)")
  heartbeat
  lines+=("  heartbeat      $heartbeat_line")
  lines+=("  witness        $dns_ip:$wport $(witness_said)")
  lines+=("  $moved   answered by $now_owner (ARP from the client)")
  lines+=("  $fqdn $now_name (dig at $dns_ip)")
  lines+=("  master         scenario 12 $(state_of "$m/config_$mport" 12); scenario 13 $(state_of "$m/config_$mport" 13)$(said_last master)")
  lines+=("  replica        scenario 12 $(state_of "$r/config_$rport" 12); scenario 13 $(state_of "$r/config_$rport" 13)$(said_last replica)")
  draw "${lines[@]}"
  milestone "$moved is answered by $now_owner" "$fqdn is $now_name" "the active host: $now_active"
}
# The witness's last word on the pair's lease (who holds it), or that it is gone.
witness_said() {
  if gone "$(pid_of witness)"; then echo "not running"; return; fi
  local said
  said=$(grep -o 'pair 12: lease .*' "$witness/out.txt" 2>/dev/null | tail -n 1) || true
  echo "${said:-no lease yet}"
}
said_last() {
  local e
  e=$(last_error "$1")
  [ -z "$e" ] || echo "; its last error: $e"
}
# A change of the address's owner, the record or the active host, with the time since the last step.
seen=()
milestone() {
  local i all=("$@")
  for i in "${!all[@]}"; do
    if [ -n "${seen[i]:-}" ] && [ "${seen[i]}" != "${all[i]}" ]; then
      print_line "$(date +%T) Now ${all[i]}${step_at:+ ($(since_step))}"
    fi
    seen[i]=${all[i]}
  done
}
on_terminal=0
[ -t 1 ] && on_terminal=1
drawn=0 last=()
# A line as the screen shows it: what the engines and tools said, without a control
# character (a CR or an escape would move the cursor and break the block's redraw).
shown() {
  local t=${1//$'\t'/ }
  printf '%s' "${t//[[:cntrl:]]/}"
}
# The terminal rows a line takes: a long one wraps.
rows_of() {
  local cols
  cols=$(tput cols 2>/dev/null) || cols=80
  [ "${cols:-0}" -gt 0 ] 2>/dev/null || cols=80
  echo $(((${#1} + cols - 1) / cols > 0 ? (${#1} + cols - 1) / cols : 1))
}
erase_block() {
  if [ "$on_terminal" = 1 ] && [ "$drawn" -gt 0 ]; then printf '\033[%dA\033[J' "$drawn"; fi
  drawn=0
}
print_line() {
  erase_block
  printf '%s\n' "$(shown "$1")"
}
draw() { # on a terminal the block is redrawn in place; elsewhere a line is printed when it changes
  local i line key rows=0
  if [ "$on_terminal" = 1 ]; then
    erase_block
    for line in "$@"; do
      line=$(shown "$line")
      printf '%s\n' "$line"
      rows=$((rows + $(rows_of "$line")))
    done
    drawn=$rows
  else
    i=0
    for line in "$@"; do
      line=$(shown "$line")
      key=${line#[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  }
      [ "${last[i]:-}" = "$key" ] || printf '%s\n' "$line"
      last[i]=$key
      i=$((i + 1))
    done
  fi
}

# The steps, by key, by request or by the short run.
kill_master() {
  local pid
  pid=$(pid_of "master engine")
  [ -n "$pid" ] && ! gone "$pid" || { print_line "The master's engine is not running."; return; }
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  # A host that dies takes its addresses with it: the moved address leaves the master host too.
  ip -n "$(ns_of master)" addr del "$moved/24" dev eth0 2>/dev/null || true
  step_at=$(date +%s) step="the kill"
  print_line "$(date +%T) Killed the master's engine (SIGKILL, pid $pid) and took $moved off the master host. The replica fails over once its is-alive checks have failed for 10 s."
}
restart_master() {
  local pid
  pid=$(pid_of "master engine")
  [ -z "$pid" ] || gone "$pid" || { print_line "The master's engine runs already."; return; }
  start_engine master
  print_line "$(date +%T) Restarted the old master's engine: it is the replica of the reverse scenario 13."
}
switch_back() {
  local said reason
  if [ "$(state_of "$r/config_$rport" 13)" = Running ]; then
    said=$(send replica StartSwitchover 13 run_reverse_scenario=True 2>&1) || true
  else
    said=$(send master StartSwitchover 12 run_reverse_scenario=True 2>&1) || true
  fi
  step_at=$(date +%s) step="the switch-over was asked"
  # The answer's Result, and its Reason when it is refused.
  if [[ $said == *'Result="True"'* ]]; then
    print_line "$(date +%T) Switch-over asked: accepted."
  else
    reason=$(echo "$said" | grep -o 'Reason="[^"]*"' | head -1 | cut -d'"' -f2) || true
    print_line "$(date +%T) Switch-over asked: refused: ${reason:-$(echo "$said" | tail -n 1)}"
  fi
}

# Until a condition holds, with the screen every second; false after HA_DEMO_WAIT_S.
until_shown() {
  local what=$1 _
  shift
  for _ in $(seq "$wait_s"); do
    screen
    "$@" && { print_line "$(date +%T) Done: $what${step_at:+, $(since_step)}"; return 0; }
    sleep 1
  done
  print_line "run.sh: not within $wait_s s: $what"
  return 1
}
addr_on() { [ "$(owner)" = "the $1" ]; }
record_is() { [ "$(dig_name)" = "$1" ]; }
runs_on() { [ "$(state_of "$2" "$1")" = Running ]; }
filed() { grep -q "message id: $2," "$demo/$1/log/haengine.log" 2>/dev/null; }

if [ "${HA_DEMO_ONCE:-}" = 1 ]; then
  screen
  kill_master
  until_shown "the replica reported the master's loss (ER00341)" filed replica ER00341 || exit 1
  until_shown "the replica took over $moved" addr_on replica || exit 1
  until_shown "$fqdn points at the replica" record_is "$r_ip" || exit 1
  until_shown "the replica runs as the new master (scenario 13)" runs_on 13 "$r/config_$rport" || exit 1
  cmp -s "$m/drives/C/data/$file" "$r/drives/C/copy/$file" ||
    fail "$file written through the master's mount is not in the new master's $r/drives/C/copy"
  print_line "$file, written through the master's mount before the kill, reads back the same from the new master's $r/drives/C/copy."
  print_line "The failover took $(($(date +%s) - step_at)) s from the kill."
  # The old master comes back: its direction is the older one, so it gives way
  # and becomes the replica of the reverse scenario.
  echo "written on the new master" >"$r/drives/C/copy/$later"
  # Until its activation ends the new master tells a peer no timestamp at all.
  until_shown "the new master's activation ended (SR00314)" filed replica SR00314 || exit 1
  restart_master
  until_shown "the old master refused its older scenario 12 (ER00262)" filed master ER00262 || exit 1
  until_shown "the old master is the replica of scenario 13" runs_on 13 "$m/config_$mport" || exit 1
  until_shown "$later, written on the new master, reached the old master" \
    cmp -s "$r/drives/C/copy/$later" "$m/drives/C/data/$later" || exit 1
  switch_back
  until_shown "the master took $moved back" addr_on master || exit 1
  until_shown "$fqdn points at the master again" record_is "$m_ip" || exit 1
  until_shown "scenario 12 runs from the master again" runs_on 12 "$m/config_$mport" || exit 1
  print_line "Switched back: the first state again."
  exit 0
fi

cat <<TXT
Master  $m_ip:$mport (host root $m), writes go to $m/drives/C/data
Replica $r_ip:$rport (host root $r), the copy is in $r/drives/C/copy
The clients reach the pair at $moved and by the name $fqdn (DNS $dns_ip).
Keys: k kills the master's engine (also: ./run.sh ha kill-master)
      r restarts the old master's engine (./run.sh ha restart-master)
      s switches back by command (./run.sh ha switch-back)
      Ctrl+C or q stops everything, removes the namespaces and unmounts.
TXT
done_requests=0 key=
while :; do
  screen
  n=$(wc -l <"$requests")
  while [ "$done_requests" -lt "$n" ]; do
    done_requests=$((done_requests + 1))
    case "$(sed -n "${done_requests}p" "$requests")" in
      kill-master) kill_master ;; restart-master) restart_master ;; switch-back) switch_back ;;
    esac
  done
  key=
  if [ -t 0 ]; then read -r -s -n 1 -t 1 key || true; else sleep 1; fi
  case "$key" in k) kill_master ;; r) restart_master ;; s) switch_back ;; q) exit 0 ;; esac
done
